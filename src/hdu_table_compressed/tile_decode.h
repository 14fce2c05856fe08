// Decoding one (tile, column) blob of a tile-compressed table.
//
// A fixed-width column's blob decodes to its slab: the column's cells of
// every row of the tile, big-endian, row after row, exactly as they lie in
// the uncompressed rows. A variable-length column's blob is the tile's
// gzipped dual-descriptor blob: per row the original descriptor (8 bytes
// for P, 16 for Q), then per row the stored length and heap offset of the
// row's own cell blob (two big-endian 64-bit values).
//
// Pure functions: no lock, no I/O, no Python; any thread. Every output is
// sized from its caller's row count, which the caller bounds first by the
// blob's length (max_decoded_bytes). Failures are ValueError.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "hdu_table/columns.h"
#include "zimage/tile_codec.h"

namespace hdu_table_compressed {

// Most bytes a blob of `blob_len` bytes can decode to with `code`
// (DEFLATE: 1032:1 plus 258; RICE_1: 32 elements of `elem_size` bytes per
// 3 bits of block code). Saturating.
uint64_t max_decoded_bytes(zimage::CompressionAlgorithm code, uint64_t blob_len, uint64_t elem_size);

// Element size and count of a fixed column's slab of `rows` rows
// (A B L: 1 x repeat; C M X: 1 x width; I 2, E J 4, D K 8 x repeat).
// ValueError for any other letter.
struct SlabShape {
    uint64_t elem_size;
    uint64_t count;
};
SlabShape slab_shape(const hdu_table::columns::Column& column, uint64_t rows);

// The big-endian slab of `rows` rows (rows x width bytes). RICE_1 only
// for B, I and J. `code` must be a table algorithm (InternalError else).
// `scratch`, when given, holds the codec's intermediate bytes (GZIP_2
// planes) and is kept by the caller for its next blob.
std::vector<uint8_t> decompress_column_slab(zimage::CompressionAlgorithm code, std::span<const uint8_t> blob,
                                            const hdu_table::columns::Column& column, uint64_t rows,
                                            std::vector<uint8_t>* scratch = nullptr);

// The big-endian bytes of one variable-length cell of `nelem` elements.
std::vector<uint8_t> decompress_vla_cell(zimage::CompressionAlgorithm code, std::span<const uint8_t> blob,
                                         const hdu_table::columns::Column& column, uint64_t nelem);

// Exactly `expected` bytes inflated from one gzip member (the
// dual-descriptor blob).
std::vector<uint8_t> gzip_decompress_bytes(std::span<const uint8_t> blob, uint64_t expected);

}  // namespace hdu_table_compressed
