// The header and first data unit of a new tile-compressed table, and the
// rules that pick and check each column's algorithm.
//
// A new table with rows gets readable zero tiles: every (tile, column) holds
// a blob that decodes to the zero cells a new plain table holds (a
// variable-length column: a descriptor blob of empty cells), so that any
// reader decodes it; a table without rows has no tile at all.
//
// Pure C++: no locks, no I/O, no Python. Failures are ValueError, raised
// before anything is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hdu_table/columns.h"
#include "zimage/compression_config.h"
#include "zimage/tile_codec.h"

namespace hdu_table_compressed::write_setup {

using zimage::CompressionAlgorithm;
using zimage::compression_config::CompressionConfigKind;

// The default setting of a column by its letter (the inner letter of a
// variable-length column): D, E, I, K GZIP_2; J RICE_1; every other letter
// GZIP_1.
CompressionConfigKind default_config(const hdu_table::columns::Column& column);
std::vector<CompressionConfigKind> default_per_column_configs(const std::vector<hdu_table::columns::Column>& columns);

// Nothing, or ValueError: HCOMPRESS_1 and PLIO_1 are image-only; RICE_1 is
// for B, I and J only; GZIP_2 not for A, L and X.
void check_table_algorithm_allowed(const hdu_table::columns::Column& column, CompressionAlgorithm algorithm);

// Rows per tile when none is given: 10,000,000 / max(row width, 1), at
// least 1, at most nrows when nrows > 0.
uint64_t default_ztilelen(uint64_t row_width, uint64_t nrows);

// The tile count of `nrows` rows in tiles of `ztilelen` (>= 1) rows.
uint64_t tile_count(uint64_t nrows, uint64_t ztilelen);

struct CompressedHeader {
    std::vector<std::string> cards;  // 80 columns each, END last
    uint64_t tiles = 0;
    uint64_t descriptor_bytes = 0;   // tiles x 16 x columns
};

// The compressed header from the plain BINTABLE cards of the same table:
// NAXIS1, NAXIS2, PCOUNT and the columns' TFORMn replaced (descriptor
// rows of 1QB columns, one per tile), then ZTABLE, ZTILELEN, ZNAXIS1,
// ZNAXIS2, ZPCOUNT, every ZFORMn, every ZCTYPn and END. `ztilelen` >= 1.
// ValueError "internal: non-table algorithm in build_compressed_table_header".
CompressedHeader build_compressed_table_header(const std::vector<std::string>& plain_cards, uint64_t row_width,
                                               uint64_t nrows, uint64_t ztilelen,
                                               const std::vector<CompressionAlgorithm>& algorithms,
                                               const std::vector<hdu_table::columns::Column>& columns);

// The data unit of a new table of `nrows` rows (unpadded): its descriptor
// table, then one zero-tile blob per (tile, column) in tile-major order.
// Its heap size is data.size() - descriptor_bytes. Tiles of the same row
// count share their zero blob. ValueError when the descriptor table alone
// would not fit in the machine's memory.
std::vector<uint8_t> zero_tiles_data(const std::vector<hdu_table::columns::Column>& columns,
                                     const std::vector<CompressionConfigKind>& configs, uint64_t nrows,
                                     uint64_t ztilelen);

// `cards` with the PCOUNT card set to `value` (the heap size).
void set_pcount_in_cards(std::vector<std::string>& cards, uint64_t value);

}  // namespace hdu_table_compressed::write_setup
