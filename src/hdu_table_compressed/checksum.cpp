/*
 * Rebuilds, piece by piece, the data unit an uncompressed table would hold and sums it, then
 * stores that sum in header cards or compares it with them. uncompressed_data feeds one stream in
 * on-disk order: the rows of each tile, the variable-length cells sorted by original offset with
 * zeros in the gaps, then zero padding to a full block. The add functions take the mutation lock
 * before computing, so that the sum and the header edit belong to the same state of the file. The
 * verify functions work from a single header snapshot and write nothing.
 */
#include "hdu_table_compressed/checksum.h"

#include <algorithm>
#include <string>

#include "checksum/cards.h"
#include "checksum/checksum_hdu.h"
#include "checksum/encoding.h"
#include "checksum/restored_header.h"
#include "checksum/stream.h"
#include "common/checked.h"
#include "common/endian.h"
#include "common/errors.h"
#include "common/keywords.h"
#include "hdu_table/descriptor.h"
#include "hdu_table_compressed/meta.h"
#include "hdu_table_compressed/tile_decode.h"
#include "hdu_table_compressed/tile_encode.h"
#include "hdu_table_compressed/tile_fetch.h"
#include "header/builders.h"
#include "header/rewrite.h"
#include "header/transaction.h"

namespace hdu_table_compressed {

namespace {

using common::ValueError;
using hdu_table::columns::Column;
namespace desc = hdu_table::descriptor;
constexpr const char* kPre = "compressed table checksum: ";

// One non-empty variable-length cell, noted while the rows are rebuilt and read only after all
// tiles are done. orig_offset is the cell's place in the uncompressed heap, while stored_start
// counts from the compressed table's own heap start. count is in elements, stored_len in bytes.
struct HeapEntry {
    uint64_t orig_offset;
    uint64_t count;
    uint64_t stored_len;
    uint64_t stored_start;
    size_t column;
};

constexpr const char* kZhecksumComment = "checksum of equivalent uncompressed HDU";

}  // namespace

// Works in two passes, because heap cells may lie in any order relative to the rows: the first
// rebuilds rows and collects cell positions, the second reads the cells by ascending original
// offset. Memory holds one tile of rows, the list of cells and one cell at a time, not the whole
// table.
UncompressedData uncompressed_data(const CompressedTableHDU& hdu, const common::Cards& cards) {
    common::check_not_tainted(hdu.files().taint);
    const CompressedTableMeta m = parse_compressed_table_meta(cards);
    validate_layout(m, data_bytes_after_start(hdu));
    const auto& cols = m.table_columns;
    const uint64_t row_bytes = common::parse_count_keyword(cards, "ZNAXIS1");
    const uint64_t zpcount = common::parse_count_keyword(cards, "ZPCOUNT");
    // The copies below write at r * row_bytes + offset with no further test, so each column has to
    // end inside the row before any tile is rebuilt. sat_add keeps a huge offset from wrapping
    // round to a small one.
    for (const Column& c : cols)
        if (common::sat_add(c.offset, c.width) > row_bytes)
            throw ValueError(std::string(kPre) + "column '" + c.name + "' lies past ZNAXIS1 = " +
                             std::to_string(row_bytes));
    // Asked once per process; a result of 0 turns the tile size limit off.
    static const uint64_t memory = common::physical_memory_bytes();
    checksum::ChecksumStream stream;
    std::vector<HeapEntry> heap;
    // A variable-length column starts at 0 so that it still reports a length when all its cells
    // are empty; fixed-width columns keep nullopt.
    std::vector<std::optional<uint64_t>> longest(cols.size());
    for (size_t c = 0; c < cols.size(); ++c)
        if (cols[c].is_var()) longest[c] = 0;
    for (uint64_t t = 0; t < m.tile_count; ++t) {
        const uint64_t n = m.rows_in_tile(t);
        const uint64_t tile_bytes = common::checked_mul(n, row_bytes, "tile size");
        if (memory != 0 && tile_bytes > memory)
            throw ValueError(std::string(kPre) + "a tile of " + std::to_string(tile_bytes) +
                             " bytes is larger than this machine's memory");
        // Starts zeroed, so bytes of a row that no column covers enter the sum as zeros.
        std::vector<uint8_t> rows(static_cast<size_t>(tile_bytes));
        const std::vector<uint8_t> drow = read_descriptor_rows(hdu.files().storage, *hdu.offsets(), m, t, 1);
        for (size_t c = 0; c < cols.size(); ++c) {
            const Column& col = cols[c];
            const BlobRef ref = checked_blob(m, drow, t, c);
            const std::vector<uint8_t> blob = read_blob(hdu.files().storage, *hdu.offsets(), ref, t, col.name);
            if (!col.is_var()) {
                const std::vector<uint8_t> slab = decompress_column_slab(m.zctyp_codes[c], blob, col, n);
                // The slab holds one column's values back to back; this spreads them over the
                // rows. With width 4, offset 10 and row_bytes 50, row 2 takes slab bytes 8 to 11
                // and puts them at 110 to 113.
                for (uint64_t r = 0; r < n; ++r)
                    std::copy_n(slab.begin() + static_cast<std::ptrdiff_t>(r * col.width), col.width,
                                rows.begin() + static_cast<std::ptrdiff_t>(r * row_bytes + col.offset));
                continue;
            }
            const uint64_t d = desc::size(*col.var_kind);
            // The blob unpacks to two arrays: n original descriptors of d bytes, then n pairs of
            // 16 bytes giving each cell's compressed length and start. With n = 3 and d = 8 that
            // is 24 + 48 = 72 bytes, and the pair of row 2 begins at 24 + 32 = 56.
            const std::vector<uint8_t> dual =
                gzip_decompress_bytes(blob, common::checked_mul(n, d + 16, "VLA descriptor blob size"));
            for (uint64_t r = 0; r < n; ++r) {
                const auto od = std::span(dual).subspan(r * d, d);
                // The original descriptor goes into the row unchanged, since the uncompressed
                // table holds those very bytes.
                std::copy(od.begin(), od.end(), rows.begin() + static_cast<std::ptrdiff_t>(r * row_bytes + col.offset));
                const desc::Descriptor o = desc::decode(*col.var_kind, od);
                longest[c] = std::max(*longest[c], o.count);
                // An empty cell adds nothing to the heap, so its pair is neither read nor checked.
                if (o.count == 0) continue;
                const uint8_t* pair = dual.data() + n * d + 16 * r;
                const uint64_t len = common::load_be64(pair);
                const uint64_t start = common::load_be64(pair + 8);
                // Descriptor fields are signed 64-bit numbers, so a set top bit means a negative
                // length or start.
                if (len > static_cast<uint64_t>(INT64_MAX) || start > static_cast<uint64_t>(INT64_MAX))
                    throw ValueError(std::string(kPre) + "tile " + std::to_string(t) + " col '" + col.name +
                                     "' row " + std::to_string(r) + " compressed descriptor has negative field");
                heap.push_back(HeapEntry{o.offset, o.count, len, start, c});
            }
        }
        stream.feed(rows);
    }
    // After the sort one forward pass can feed the heap, whatever order the cells were written in.
    std::stable_sort(heap.begin(), heap.end(),
                     [](const HeapEntry& a, const HeapEntry& b) { return a.orig_offset < b.orig_offset; });
    // The uncompressed heap bytes fed so far. If a 12-byte cell at 0 is followed by one at 16, pos
    // is 12 and 4 zeros go in between; a next cell at 8 is refused, as is a second one at offset
    // 0.
    uint64_t pos = 0;
    for (const HeapEntry& e : heap) {
        const Column& col = cols[e.column];
        if (e.orig_offset < pos)
            throw ValueError(std::string(kPre) + "VLA cell at orig_offset " + std::to_string(e.orig_offset) +
                             " overlaps a previous cell (current_pos=" + std::to_string(pos) + ")");
        // Tested before the gap is fed, so a wild offset fails at once instead of summing a vast
        // run of zeros.
        if (e.orig_offset > zpcount)
            throw ValueError(std::string(kPre) + "VLA cells exceed ZPCOUNT (sum=" + std::to_string(e.orig_offset) +
                             ", ZPCOUNT=" + std::to_string(zpcount) + ")");
        stream.feed_zeros(e.orig_offset - pos);
        if (common::sat_add(e.stored_start, e.stored_len) > m.heap_bytes)
            throw ValueError(std::string(kPre) + "col '" + col.name + "': cell blob reaches past the heap");
        const uint64_t elem = var_element_size(col);
        const uint64_t raw = common::sat_mul(e.count, elem);
        // Equal sizes mean the cell was stored as it is. Otherwise the claimed element count must
        // be within what the stored bytes could decode to, which is settled before anything is
        // read or decoded.
        if (raw != e.stored_len && raw > max_decoded_bytes(m.zctyp_codes[e.column], e.stored_len, elem))
            throw ValueError(std::string(kPre) + "col '" + col.name + "': " + std::to_string(e.stored_len) +
                             " compressed bytes cannot hold " + std::to_string(e.count) + " elements");
        std::vector<uint8_t> bytes = read_blob(hdu.files().storage, *hdu.offsets(),
                                               BlobRef{m.heap_start + e.stored_start, e.stored_len}, 0, col.name);
        if (bytes.size() != raw) bytes = decompress_vla_cell(m.zctyp_codes[e.column], bytes, col, e.count);
        stream.feed(bytes);
        pos = e.orig_offset + bytes.size();
    }
    // Catches a last cell that starts inside the heap but ends past it, and keeps the subtraction
    // below from going under zero.
    if (pos > zpcount)
        throw ValueError(std::string(kPre) + "VLA cells exceed ZPCOUNT (sum=" + std::to_string(pos) +
                         ", ZPCOUNT=" + std::to_string(zpcount) + ")");
    stream.feed_zeros(zpcount - pos);
    // The data unit is summed up to a multiple of 2880 bytes: 30 rows of 100 bytes with no heap
    // make 3000, so 2760 zeros follow to reach 5760.
    const uint64_t size = common::sat_add(common::sat_mul(row_bytes, m.row_count), zpcount);
    stream.feed_zeros(common::sat_padded_to_block(size) - size);
    return UncompressedData{stream.finish(), std::move(longest)};
}

void compressed_table_add_datasum(const CompressedTableHDU& hdu) {
    const auto h = header::HeaderHandles::of(hdu);
    header::MutationGuard mutation = header::lock_mutation(h.files);
    const uint32_t s = uncompressed_data(hdu, hdu.header_snapshot()).sum;
    header::HeaderTransaction tx(h, mutation);
    tx.write_and_commit(header::edit_with_reserved_room(
        tx.cards(), [&](common::Cards& c) { c = checksum::cards_with_datasum(c, s, "ZDATASUM"); }));
}

// The order matters, as each sum covers cards set before it: ZDATASUM goes in before ZHECKSUM, and
// the table's own DATASUM before its CHECKSUM.
void compressed_table_add_checksum(const CompressedTableHDU& hdu) {
    const auto h = header::HeaderHandles::of(hdu);
    header::MutationGuard mutation = header::lock_mutation(h.files);
    const common::Cards cards = hdu.header_snapshot();
    const UncompressedData data = uncompressed_data(hdu, cards);
    const uint32_t s = data.sum;
    const std::string d = std::to_string(s);
    // fpack writes DATASUM and CHECKSUM on the compressed table itself: keep
    // those true as well.
    const bool table_datasum = common::parse_string_keyword(cards, "DATASUM").has_value();
    const bool table_checksum = common::parse_string_keyword(cards, "CHECKSUM").has_value();
    // The compressed data is read only when a card needs its sum. Only the header is rewritten
    // afterwards, so the value stays true for both cards.
    const uint32_t table_sum = (table_datasum || table_checksum) ? checksum::stream_data_section_checksum(hdu, 0) : 0;
    header::HeaderTransaction tx(h, mutation);
    common::Cards next = header::edit_with_reserved_room(tx.cards(), [&](common::Cards& c) {
        checksum::set_or_insert_string_card(c, "ZDATASUM", d, "checksum of uncompressed data");
        // Summed over the restored header, which holds this card as CHECKSUM:
        // a placeholder of the same width first, then the text.
        checksum::set_or_insert_string_card(c, "ZHECKSUM", "0000000000000000", kZhecksumComment);
        // longest_cell is passed on because the restored header depends on the longest cell of
        // each variable-length column.
        const uint32_t total = checksum::ones_complement_add(checksum::header_sum(checksum::restored_table_header(c, data.longest_cell)), s);
        checksum::set_or_insert_string_card(c, "ZHECKSUM", checksum::encode_checksum_ascii(total, true),
                                            kZhecksumComment);
        if (table_datasum) c = checksum::cards_with_datasum(c, table_sum, "DATASUM");
        if (table_checksum) c = checksum::cards_with_checksum(c, table_sum, "CHECKSUM");
    });
    if (table_checksum) {
        // The table's CHECKSUM covers the header exactly as it goes to disk.
        next = header::fit_cards_to_blocks(std::move(next), tx.reserved_blocks());
        // Computed again because the number of header blocks affects the sum: blank fill is made
        // of ASCII spaces, which are not zero.
        next = checksum::cards_with_checksum(next, table_sum, "CHECKSUM");
    }
    tx.write_and_commit(std::move(next));
}

// Returns nullopt when ZDATASUM is absent or its text does not parse, and otherwise whether the
// rebuilt data gives the stored sum.
std::optional<bool> compressed_table_verify_datasum(const CompressedTableHDU& hdu) {
    const common::Cards cards = hdu.header_snapshot();
    const auto text = common::parse_string_keyword(cards, "ZDATASUM");
    if (!text) return std::nullopt;
    const auto stored = checksum::parse_datasum(*text);
    if (!stored) return std::nullopt;
    return uncompressed_data(hdu, cards).sum == *stored;
}

// No ZHECKSUM gives nullopt, but ZHECKSUM without ZDATASUM counts as a failed check.
std::optional<bool> compressed_table_verify_checksum(const CompressedTableHDU& hdu) {
    const common::Cards cards = hdu.header_snapshot();
    if (!common::parse_string_keyword(cards, "ZHECKSUM")) return std::nullopt;
    if (!common::parse_string_keyword(cards, "ZDATASUM")) return false;
    const UncompressedData data = uncompressed_data(hdu, cards);
    const uint32_t hs = checksum::header_sum(checksum::restored_table_header(cards, data.longest_cell));
    // A valid checksum card brings header and data together to all ones, which is zero in
    // ones'-complement arithmetic.
    return checksum::ones_complement_add(hs, data.sum) == 0xFFFFFFFFu;
}

}  // namespace hdu_table_compressed
