/*
 * Carries an edit already prepared in memory to the file as one data-unit resize with two
 * callbacks. The first changes the cards, in the order PCOUNT, declared maxima, then the edit's
 * own cards; the second moves old bytes if asked and then writes the table and the heap bytes.
 * Both capture the arguments by reference, so they are valid only while commit_edit runs.
 */
#include "hdu_image_compressed/edit_commit.h"

#include <algorithm>
#include <string>

#include "common/keywords.h"
#include "hdu_table/row_writer.h"
#include "header/data_resize.h"

namespace hdu_image_compressed::edit {

namespace {

// Raises the maxima that TFORMn of COMPRESSED_DATA and GZIP_COMPRESSED_DATA
// declare (as in '1PB(1427)') to the largest element counts of the new
// descriptors, so readers that check them accept the longer blobs. A TFORM
// without a maximum stays as it is; no rows change nothing.
void raise_declared_maxima(common::Cards& cards, std::span<const write::TileRow> rows) {
    uint64_t primary = 0, fallback = 0;
    for (const auto& r : rows) {
        primary = std::max(primary, r.primary_count);
        fallback = std::max(fallback, r.fallback_count);
    }
    const int64_t tfields = common::parse_keyword(cards, "TFIELDS").value_or(0);
    for (int64_t n = 1; n <= tfields && n < 1000; ++n) {
        std::string name = common::parse_string_keyword(cards, "TTYPE" + std::to_string(n)).value_or("");
        while (!name.empty() && name.back() == ' ') name.pop_back();
        // Other columns get 0 and are skipped below, as is a descriptor column whose new counts
        // are all zero.
        const uint64_t most = name == "COMPRESSED_DATA" ? primary : name == "GZIP_COMPRESSED_DATA" ? fallback : 0;
        if (most == 0) continue;
        const std::string tform = common::parse_string_keyword(cards, "TFORM" + std::to_string(n)).value_or("");
        // In '1PB(1427)' the search stops at index 1, giving descriptor kind 'P' and element type
        // 'B'; a TFORM that ends at the P or Q has no element type and is passed over.
        const size_t at = tform.find_first_of("PQ");
        if (at == std::string::npos || at + 1 >= tform.size()) continue;
        hdu_table::write_fixed::raise_vla_tform_max_in_cards(cards, static_cast<uint64_t>(n), tform[at],
                                                             tform[at + 1], most, false);
    }
}

}  // namespace

void commit_edit(const CompressedImageHDU& hdu, const header::HeaderHandles& handles,
                 const header::MutationGuard& mutation, const EditState& st, const EditCommit& c) {
    header::DataResize resize;
    resize.old_size = st.meta.heap_end;
    resize.new_size = c.new_size;
    resize.edit_cards = [&](common::Cards& cs) {
        hdu_table::write_fixed::set_pcount_in_cards(cs, c.pcount);
        raise_declared_maxima(cs, c.new_rows);
        if (c.more_cards) c.more_cards(cs);
    };
    resize.write = [&](const common::SharedStorage& storage, uint64_t data_start) {
        // Must precede the table write: a longer table would overwrite the start of an old heap
        // that has not moved yet. It also runs before the lock below is taken, as it gets the
        // shared storage handle.
        if (c.before_writes) c.before_writes(storage, data_start);
        auto access = common::lock_file(storage);
        common::Storage& s = common::open_storage(access);
        s.write_all_at(data_start, c.table);
        s.write_all_at(data_start + c.heap_at, c.heap_bytes);
    };
    // In an extend, the table, the moved old heap and the added blobs together come to exactly
    // this size.
    resize.writes_cover = resize.new_size;
    header::resize_data_unit(handles, mutation, resize);
    hdu.tile_cache()->clear();
}

}  // namespace hdu_image_compressed::edit
