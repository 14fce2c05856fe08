// Encoding the (tile, column) blobs of a tile-compressed table in memory.
//
// A fixed-width column's blob is its slab (the tile's big-endian cells, row
// after row) compressed as one stream with the column's algorithm: RICE_1
// with block size 32, GZIP_1, or GZIP_2 byte planes, in the element size of
// the column's letter. A variable-length column stores each non-empty cell
// as its own blob (compressed only when that is strictly shorter than the
// raw bytes), then the tile's dual-descriptor blob, always GZIP_1 at level
// 6: per row the original descriptor (P or Q), then per row the stored
// length and heap offset of the cell's blob.
//
// Pure C++: no locks, no I/O, no Python. Failures are the codecs'
// ValueError / NotImplementedError and are raised before any byte of the
// file changes (every blob of a call is built before the first write).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "hdu_table/columns.h"
#include "zimage/tile_codec.h"

namespace hdu_table_compressed {

// The compressed form of `count` big-endian elements of `elem` bytes.
// HCOMPRESS_1 / PLIO_1: ValueError "internal: non-table algorithm reached
// encode_table_column_slab".
std::vector<uint8_t> encode_table_column_slab(zimage::CompressionAlgorithm algorithm, std::span<const uint8_t> bytes,
                                              uint64_t count, uint64_t elem, std::optional<uint32_t> level);

// New heap content placed from a starting offset, in order, back to back.
struct HeapBuilder {
    struct Piece {
        uint64_t offset;
        std::vector<uint8_t> bytes;
    };
    uint64_t cursor = 0;  // heap offset of the next piece
    std::vector<Piece> pieces;

    // Places `bytes` at the cursor; returns its offset. ValueError "heap
    // size overflow" past 2^63.
    uint64_t place(std::vector<uint8_t> bytes);
};

// Where a (tile, column) blob lies: stored bytes, heap offset.
struct BlobPlace {
    uint64_t length = 0;
    uint64_t offset = 0;
};

// Encodes and places one fixed-width column's slab of `rows` rows.
BlobPlace place_fixed_tile(const hdu_table::columns::Column& column, zimage::CompressionAlgorithm algorithm,
                           std::optional<uint32_t> level, std::span<const uint8_t> slab, uint64_t rows,
                           HeapBuilder& heap);

// One row of a variable-length tile: the cell's bytes and how they are
// stored. `stored` bytes (a cell kept from an earlier write) are placed as
// they are; raw bytes (`count` elements) are compressed first.
struct VarCell {
    std::span<const uint8_t> bytes;
    uint64_t count = 0;
    bool stored = false;
};

// Places one non-empty cell (compressed only when strictly shorter);
// nothing for an empty one: (0, 0).
BlobPlace place_var_cell(const hdu_table::columns::Column& column, zimage::CompressionAlgorithm algorithm,
                         std::optional<uint32_t> level, const VarCell& cell, HeapBuilder& heap);

// Compresses and places a dual-descriptor blob (GZIP_1, level 6).
BlobPlace place_dual_blob(std::span<const uint8_t> dual, HeapBuilder& heap);

// Places every non-empty cell, then the dual-descriptor blob whose front
// is `original_descriptors` (one P or Q descriptor per row, already
// encoded); returns where the dual-descriptor blob lies. ValueError
// "VLA column '{}': unsupported inner letter '{}'".
BlobPlace place_var_tile(const hdu_table::columns::Column& column, zimage::CompressionAlgorithm algorithm,
                         std::optional<uint32_t> level, std::span<const uint8_t> original_descriptors,
                         std::span<const VarCell> cells, HeapBuilder& heap);

// Element size of a variable-length column's inner letter (A B L 1, I 2,
// E J 4, C D K 8, M 16); ValueError for any other letter.
uint64_t var_element_size(const hdu_table::columns::Column& column);

}  // namespace hdu_table_compressed
