// ZDATASUM and ZHECKSUM of a tile-compressed table: the DATASUM and
// CHECKSUM that the equivalent uncompressed table (its rows as an
// uncompressed BINTABLE stores them, its variable-length cells in a heap at
// their original offsets, zero elsewhere) would carry, its header being the
// one an unpacker restores (checksum::restored_table_header).
// add_checksum also refreshes the compressed table's own DATASUM and
// CHECKSUM when its header holds them, as fpack's files do.
//
// The data is rebuilt from the file on every call, tile by tile (the tile
// cache is neither read nor filled), after the reader's validator. The add
// functions take the file's mutation lock for the whole call and rewrite
// the header through the header transaction; the verify functions change
// nothing. Pure C++: no Python. Nothing is refreshed by the writers.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "hdu_table_compressed/compressed_table_hdu.h"

namespace hdu_table_compressed {

struct UncompressedData {
    uint32_t sum;  // ones'-complement sum of the data unit, padded to 2880 bytes
    // Per column: the most elements of any of its cells for a
    // variable-length column (0 when all are empty), nothing for the others.
    std::vector<std::optional<uint64_t>> longest_cell;
};

// The equivalent uncompressed data unit of the table with header `cards`.
UncompressedData uncompressed_data(const CompressedTableHDU& hdu, const common::Cards& cards);

void compressed_table_add_datasum(const CompressedTableHDU& hdu);
void compressed_table_add_checksum(const CompressedTableHDU& hdu);
std::optional<bool> compressed_table_verify_datasum(const CompressedTableHDU& hdu);
std::optional<bool> compressed_table_verify_checksum(const CompressedTableHDU& hdu);

}  // namespace hdu_table_compressed
