// The header of a tile-compressed table (a BINTABLE with ZTABLE = T) and
// what readers make of it: the equivalent uncompressed header, the parsed
// metadata, and the one validator every data path runs before it reads a
// descriptor, decodes a blob or allocates anything sized by the header.
//
// Layout. The original rows are cut into tiles of ZTILELEN rows; the
// BINTABLE has one row per tile holding one heap descriptor per original
// column (1QB: 16 bytes, or 1PB: 8 bytes, as other writers use), and each
// descriptor points at that (tile, column)'s compressed blob in the heap.
//
// Pure C++: no locks, no I/O, no Python. Failures are ValueError with the
// message the caller raises. A CompressedTableMeta is immutable once parsed
// and shared read-only between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/keywords.h"
#include "hdu_table/columns.h"
#include "hdu_table/descriptor.h"
#include "zimage/tile_codec.h"

namespace hdu_table_compressed {

using common::Cards;

// True when the header carries ZTABLE with a value starting with T.
bool header_has_ztable(const Cards& cards);

// `text` cut or blank-padded to exactly 80 columns.
std::string pad_card(std::string text);

// The header the uncompressed table would have: NAXIS1, NAXIS2, PCOUNT and
// TFORMn from ZNAXIS1, ZNAXIS2, ZPCOUNT and ZFORMn, and without the
// reserved compression keywords (is_reserved_compression_keyword); every
// other card is kept in place, user keywords starting with Z included.
Cards synthesize_uncompressed_cards(const Cards& cards);

// ZTABLE, ZTILELEN, ZNAXISn, ZPCOUNT, ZFORMn, ZCTYPn, ZTHEAP, ZHECKSUM,
// ZDATASUM (n: one or more digits).
bool is_reserved_compression_keyword(std::string_view keyword);

// (column name, ZCTYPn text as stored or "UNKNOWN") for TFIELDS columns of
// the compressed header; names from TTYPEn or COL{n}.
std::vector<std::pair<std::string, std::string>> compression_algorithms(const Cards& cards);

// One descriptor column of the compressed rows.
struct DescriptorColumn {
    uint64_t offset = 0;  // byte offset in the descriptor row
    char kind = 'Q';      // 'P': two 32-bit fields, 'Q': two 64-bit fields
    uint64_t size() const { return hdu_table::descriptor::size(kind); }
};

struct CompressedTableMeta {
    Cards header_cards;                              // the compressed header
    std::vector<hdu_table::columns::Column> table_columns;  // the original columns
    std::vector<zimage::CompressionAlgorithm> zctyp_codes;  // one per column
    uint64_t row_count = 0;             // ZNAXIS2
    uint64_t tile_len = 0;              // ZTILELEN
    uint64_t tile_count = 0;            // NAXIS2
    uint64_t descriptor_row_bytes = 0;  // NAXIS1
    uint64_t heap_bytes = 0;            // PCOUNT
    uint64_t heap_start = 0;            // THEAP when positive, else NAXIS1 x NAXIS2 (saturating)
    // NAXIS1 x NAXIS2 + PCOUNT (saturating): no blob may end past it.
    uint64_t data_bytes = 0;
    // The compressed rows' own columns, one per original column; empty when
    // their TFORMs are not heap descriptors (validate_layout refuses that).
    std::vector<DescriptorColumn> descriptors;

    // Rows held by tile `t` (< tile_count) of a validated table.
    uint64_t rows_in_tile(uint64_t t) const {
        return t + 1 < tile_count ? tile_len : row_count - t * tile_len;
    }
};
using SharedMeta = std::shared_ptr<const CompressedTableMeta>;

// Parses what the getters need: the original schema (its ValueErrors), the
// integers (absent, unparsable or below 1 give 0), and one algorithm per
// column (ValueError "compressed table missing {} card", "unknown ZCMPTYPE
// '{}'"). Accepts every algorithm and every tile arithmetic.
CompressedTableMeta parse_compressed_table_meta(Cards cards);

// The validator of every read, before any descriptor read, decode or
// allocation: table algorithms only, ZTILELEN >= 1 when there are rows,
// NAXIS2 == ceil(ZNAXIS2 / ZTILELEN), descriptor columns 1PB/1QB whose
// widths add up to NAXIS1, and the descriptor table plus the heap inside a
// data unit of `data_bytes_available` bytes (what the file holds after the
// data start). ValueError naming the first fault.
void validate_layout(const CompressedTableMeta& meta, uint64_t data_bytes_available);

}  // namespace hdu_table_compressed
