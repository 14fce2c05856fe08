/*
 * Compacts the heap in two phases. The first reads the rows, walks their descriptors and assigns
 * each live cell its new offset, all in memory. The second hands a plan to the resize transaction,
 * whose callback moves or writes the heap and then writes the rows with the new descriptors. The
 * mutation lock is held across both, so the offsets computed in the first still hold in the
 * second.
 */
#include "hdu_table/heap_repack.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/checked.h"
#include "common/errors.h"
#include "common/file_growth.h"
#include "common/keywords.h"
#include "hdu_table/columns.h"
#include "hdu_table/descriptor.h"
#include "hdu_table/row_writer.h"
#include "header/data_resize.h"
#include "header/transaction.h"

namespace hdu_table::write_vla {

namespace {

// One cell, or a run of merged cells, to copy. Both offsets count from the start of the heap, not
// of the file, and the length is in bytes.
struct MovePlan {
    uint64_t old_offset;
    uint64_t length;
    uint64_t new_offset;
};

// True when the moves, in old-offset order, never write over a source that
// a later move still has to read.
bool in_place_safe(const std::vector<MovePlan>& moves, uint64_t heap_size) {
    // Relies on the moves being sorted by old offset: sources after the next one start no earlier
    // than it, so checking against that one is enough. Two cells sharing bytes 0 to 10 fail here,
    // because the first copy ends at 10 while the next source starts at 0. The last move is
    // bounded by the old heap size instead.
    for (size_t i = 0; i < moves.size(); ++i) {
        const uint64_t end = moves[i].new_offset + moves[i].length;
        const uint64_t limit = i + 1 < moves.size() ? moves[i + 1].old_offset : heap_size;
        if (end > limit) return false;
    }
    return true;
}

}  // namespace

void repack_table_heap(const TableHDU& hdu, uint64_t memory_limit) {
    const hdu::FileHandles& files = hdu.files();
    common::check_not_tainted(files.taint);
    // Taken before the snapshot, so that the cards, the row bytes and the planned moves describe
    // the same table until the write is done.
    header::MutationGuard mutation = header::lock_mutation(files);
    const common::Cards cards = hdu.header_snapshot();
    const std::vector<columns::Column> cols = columns::parse_columns(cards);
    if (std::none_of(cols.begin(), cols.end(), [](const columns::Column& c) { return c.is_var(); })) return;
    const uint64_t rows = common::parse_count_keyword(cards, "NAXIS2");
    const uint64_t width = common::parse_count_keyword(cards, "NAXIS1");
    const uint64_t heap = common::parse_count_keyword(cards, "PCOUNT");
    if (rows == 0 || heap == 0) return;
    const uint64_t main = common::checked_mul(rows, width, "repack: table size");
    const auto theap = common::parse_keyword(cards, "THEAP");
    // The new heap is placed right after the rows, so a positive THEAP must equal their size. With
    // 100 rows of 24 bytes, 2400 passes and 2880 is refused.
    if (theap && *theap > 0 && static_cast<uint64_t>(*theap) != main)
        throw common::ValueError("repack: file has non-default THEAP=" + std::to_string(*theap) +
                                 " (main rows end at " + std::to_string(main) +
                                 "); repack would write the new heap at the default position and corrupt the file.  "
                                 "Workaround: rewrite the file through a fresh create_table_hdu + write");
    const uint64_t old_size = common::checked_add(main, heap, "repack: table size");

    std::vector<uint8_t> table;
    {
        auto access = common::lock_file(files.storage);
        common::Storage& st = common::open_storage(access);
        const uint64_t data_start = hdu.offsets()->ds();
        const uint64_t end = common::checked_add(data_start, old_size, "repack: data end");
        // Checked before the rows are allocated: a damaged header may
        // declare far more rows than the file holds.
        if (end > st.len())
            throw common::OsError("table data unit ends at byte " + std::to_string(end) +
                                  ", past the end of the file (" + std::to_string(st.len()) + " bytes)");
        table.resize(static_cast<size_t>(main));
        try {
            st.read_exact_at(data_start, table);
        } catch (const common::OsError& e) {
            throw common::OsError(std::string("repack: read main table failed: ") + e.what());
        }
    }

    // The VLA columns, with what the walk needs of each.
    struct VarColumn {
        const columns::Column* column;
        uint64_t elem;  // bytes per element; 0 for bit columns (sized in bits)
    };
    std::vector<VarColumn> var;
    for (const columns::Column& c : cols)
        if (c.is_var()) var.push_back({&c, c.letter == 'X' ? 0 : columns::bytes_per_element(c.letter).value_or(0)});

    // Row-major walk: each live cell gets the next place in the new heap.
    std::vector<MovePlan> moves;
    // The reservation is only a hint. Capping it at the heap size keeps a header with a huge row
    // count and a small heap from asking for a huge vector.
    moves.reserve(static_cast<size_t>(std::min<uint64_t>(common::sat_mul(rows, var.size()), heap)));
    uint64_t cursor = 0;
    for (uint64_t r = 0; r < rows; ++r) {
        uint8_t* row = table.data() + r * width;
        for (const VarColumn& v : var) {
            const columns::Column& c = *v.column;
            std::span<uint8_t> slot(row + c.offset, static_cast<size_t>(c.width));
            // Decoded before the encode below, which overwrites the same slot.
            const descriptor::Descriptor d = descriptor::decode(*c.var_kind, slot, "repack");
            uint64_t len;
            if (c.letter == 'X') {
                len = columns::bit_bytes(d.count);
            } else {
                auto l = common::mul_u64(d.count, v.elem);
                // An overflowing byte count is saturated so that the bounds check below refuses it
                // with the column and row named.
                len = l ? *l : UINT64_MAX;
            }
            auto end = common::add_u64(d.offset, len);
            if (!end || *end > heap)
                throw common::ValueError("repack: column '" + c.name + "' row " + std::to_string(r) +
                                         ": descriptor points past heap end (offset+bytes=" +
                                         (end ? std::to_string(*end) : std::string("overflow")) +
                                         " > PCOUNT=" + std::to_string(heap) + ")");
            // Only the copy of the rows in memory changes here, so a refusal at a later row leaves
            // the file as it was. Empty cells also get the cursor as their offset, which drops
            // stale offsets: cells of 8, 0 and 4 bytes land at 0, 8 and 8, and the cursor ends at
            // 12.
            descriptor::encode(*c.var_kind, d.count, cursor, slot);
            if (len > 0) {
                moves.push_back(MovePlan{d.offset, len, cursor});
                cursor = common::checked_add(cursor, len, "repack: new heap size");
            }
        }
    }
    // Equal sizes alone end the call, even if the cells are not in row order. The rewritten rows
    // are dropped, so the file keeps its old descriptors together with the heap they describe.
    if (cursor == heap) return;  // already compact
    const uint64_t new_size = common::checked_add(main, cursor, "repack: table size");

    // A heap that fits the memory bound is gathered in memory: one read and
    // one write of the heap instead of a copy per run. Larger ones move in
    // the file when no run overwrites a source still to be read.
    bool in_place = false;
    // Both heaps count towards the limit because the gathering path holds them in memory at the
    // same time.
    if (heap + cursor > memory_limit) {
        std::stable_sort(moves.begin(), moves.end(),
                         [](const MovePlan& a, const MovePlan& b) { return a.old_offset < b.old_offset; });
        // Cells that are neighbours both before and after move as one run.
        std::vector<MovePlan> runs;
        // The merge needs the sort above. Moves 100 to 0 of 8 bytes and 108 to 8 of 4 bytes become
        // one move of 12 bytes; cells that shift by different distances stay apart.
        for (const MovePlan& m : moves) {
            if (!runs.empty() && runs.back().old_offset + runs.back().length == m.old_offset &&
                runs.back().new_offset + runs.back().length == m.new_offset)
                runs.back().length += m.length;
            else
                runs.push_back(m);
        }
        moves.swap(runs);
        in_place = in_place_safe(moves, heap);
    }
    // The new heap, when gathered in memory (every byte of it is a copied
    // cell: no zeroing needed).
    std::unique_ptr<uint8_t[]> gathered;
    // Reached by small heaps and by large ones whose moves would collide. The copies read from a
    // separate image of the old heap, so neither their order nor shared source bytes matter.
    if (!in_place) {
        std::unique_ptr<uint8_t[]> old_heap(new uint8_t[static_cast<size_t>(heap)]);
        {
            auto access = common::lock_file(files.storage);
            try {
                common::open_storage(access).read_exact_at(hdu.offsets()->ds() + main,
                                                           std::span<uint8_t>(old_heap.get(), static_cast<size_t>(heap)));
            } catch (const common::OsError& e) {
                throw common::OsError(std::string("repack: read heap failed: ") + e.what());
            }
        }
        // The cursor is 0 when every cell is empty; the buffer then has one unused byte and the
        // heap write below has length 0.
        gathered.reset(new uint8_t[static_cast<size_t>(std::max<uint64_t>(cursor, 1))]);
        for (const MovePlan& m : moves) std::memcpy(gathered.get() + m.new_offset, old_heap.get() + m.old_offset, m.length);
    }

    // The callbacks capture locals by reference, so the moves, the rows and the cursor must stay
    // unchanged until the resize returns.
    header::DataResize plan;
    plan.old_size = old_size;
    plan.new_size = new_size;
    plan.writes_cover = new_size;
    plan.edit_cards = [&](common::Cards& c) { write_fixed::set_pcount_in_cards(c, cursor); };
    plan.write = [&](const common::SharedStorage& storage, uint64_t data_start) {
        const uint64_t heap_at = data_start + main;
        if (in_place) {
            std::vector<uint8_t> buffer;
            // The runs must be taken in this order, by old offset, since that is the order in
            // which they were checked for collisions.
            for (const MovePlan& m : moves) {
                if (m.new_offset == m.old_offset) continue;
                // The direction matters when a run overlaps its own destination. Moving 10 bytes
                // from 4 up to 6 front first would overwrite bytes 6 and 7 before they were read.
                if (m.new_offset < m.old_offset)
                    common::stream_copy_in_file(storage, heap_at + m.old_offset, heap_at + m.new_offset, m.length,
                                                buffer, common::kChunkSize, files.taint, "repack: in-place move");
                else  // up over its own old place: from its end
                    write_fixed::move_bytes_up(storage, heap_at + m.old_offset, heap_at + m.new_offset, m.length,
                                               "repack: in-place move");
            }
        }
        auto access = common::lock_file(storage);
        common::Storage& st = common::open_storage(access);
        try {
            // The rows go out after the in-file moves, since their new descriptors fit only the
            // repacked heap.
            st.write_all_at(data_start, table);
            if (!in_place) st.write_all_at(heap_at, std::span<const uint8_t>(gathered.get(), static_cast<size_t>(cursor)));
        } catch (const common::OsError& e) {
            throw common::OsError(std::string("repack: write main failed: ") + e.what() + "; close + reopen");
        }
    };
    header::resize_data_unit(header::HeaderHandles::of(hdu), mutation, plan);
}

}  // namespace hdu_table::write_vla
