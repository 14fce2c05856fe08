// HCOMPRESS_1 tile codec: a two-dimensional H-transform of the tile whose
// coefficients are divided by a scale (lossy above 1) and coded bit plane by
// bit plane with a quadtree code. The stream is the published HCOMPRESS_1
// format.
//
// A tile is nx rows by ny columns: nx is its first (slowest) dimension in
// numpy order, ny the row length. ZBITPIX 8 and 16 work in 32-bit
// coefficients, ZBITPIX 32 in 64-bit ones; coefficient arithmetic wraps.
//
// Pure functions: no state, no lock, no Python; any thread. Failures throw
// common::ValueError and drop the partial tile.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zimage::hcompress {

// Decodes one tile into nx x ny native-endian samples of bytepix bytes
// ((bytepix, zbitpix) = (1, 8), (2, 16) or (4, 32)), row-major. The scale is
// the stream's own; `smooth` applies the smoothing pass when that scale is
// 2 or more. Values outside the pixel type's range (0..255 for 8-bit pixels,
// the signed range otherwise) are clipped to it. The stream's header is read
// and checked against the tile before the coefficients are allocated.
std::vector<uint8_t> decode_hcompress(std::span<const uint8_t> data, uint64_t nx, uint64_t ny, uint32_t bytepix,
                                      int32_t zbitpix, bool smooth);

// Encodes nx x ny big-endian pixels (8-bit pixels unsigned) at `scale`
// (0 or 1 lossless).
std::vector<uint8_t> encode_hcompress(std::span<const uint8_t> data, uint64_t nx, uint64_t ny, uint32_t bytepix,
                                      int32_t zbitpix, int32_t scale);

}  // namespace zimage::hcompress
