// Tile codec dispatch: the five algorithms of the FITS tile-compression
// convention, their ZCMPTYPE names, and the routing of one tile's encoding
// and decoding to its codec.
//
// Every function here is pure: no state, no lock, no file, no Python; any
// thread may call any of them at any time. Encoders take the tile's pixels as
// big-endian bytes in storage order; decoders return native-endian pixels.
// Failures throw common::ValueError (the RICE_1 encoder's refusal of 8-byte
// pixels is common::NotImplementedError) whose message starts with the
// algorithm's name; nothing is left behind.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zimage {

// Stored as one small code per compressed image or table column; the values
// are part of that contract.
enum class CompressionAlgorithm : uint8_t {
    RICE_1 = 0,
    GZIP_1 = 1,
    GZIP_2 = 2,
    HCOMPRESS_1 = 3,
    PLIO_1 = 4,
};

// The canonical ZCMPTYPE text ("RICE_1", "GZIP_1", ...).
std::string_view algorithm_name(CompressionAlgorithm algorithm);

// A ZCMPTYPE or ZCTYPn value: trimmed of white space, then matched exactly
// (case-sensitive) against RICE_1, RICE_ONE, GZIP_1, GZIP, GZIP_2,
// HCOMPRESS_1, HCOMPRESS, PLIO_1. ValueError "unknown ZCMPTYPE '{}'" (the
// trimmed text) otherwise.
CompressionAlgorithm parse_algorithm(std::string_view text);

// Encoding parameters; each codec reads only its own fields.
struct TileEncodeParams {
    std::optional<uint32_t> level;     // GZIP_1/GZIP_2 DEFLATE level; absent = 6
    std::vector<uint64_t> tile_shape;  // numpy order (slowest first); HCOMPRESS_1 needs 2 entries
    uint32_t blocksize = 32;           // RICE_1
    int32_t scale = 0;                 // HCOMPRESS_1
};

// Decodes one compressed tile into native-endian pixels:
//   GZIP_1, GZIP_2, PLIO_1: n_pixels x bytepix bytes;
//   RICE_1: n_pixels x zbitpix/8 bytes (blocksize as stored in the header);
//   HCOMPRESS_1: tile_shape[0] x tile_shape[1] samples of bytepix bytes, with
//   smoothing when `smooth` (tile_shape must have exactly 2 entries, else
//   ValueError "HCOMPRESS_1 only supports 2-D tiles; got tile shape of {}
//   dimensions").
// The output is allocated once at the size the caller asks for: callers bound
// n_pixels (and the tile shape) before calling.
std::vector<uint8_t> decode_tile_to_bytes(CompressionAlgorithm algorithm, std::span<const uint8_t> data,
                                          uint64_t n_pixels, uint32_t bytepix, uint32_t blocksize,
                                          int32_t zbitpix, std::span<const uint64_t> tile_shape, bool smooth);

// Encodes one tile of n_pixels big-endian pixels of bytepix bytes. GZIP_1 and
// GZIP_2 ignore n_pixels and zbitpix (so a lossless float tile passes its
// negative ZBITPIX). HCOMPRESS_1 needs a 2-entry params.tile_shape, else
// ValueError "HCOMPRESS_1 encode: tile shape must be 2-D; got {} dimensions".
std::vector<uint8_t> encode_tile_from_bytes(CompressionAlgorithm algorithm, std::span<const uint8_t> data,
                                            uint32_t bytepix, uint64_t n_pixels, int32_t zbitpix,
                                            const TileEncodeParams& params);

}  // namespace zimage
