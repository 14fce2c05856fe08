// Restoring the floats of a quantized tile with the null value the file
// declares.
//
// The codec's own dequantizer knows one null value (-2147483647); files
// declare theirs in ZBLANK (a keyword, or a column with one value per tile)
// and other writers use -2147483648 as well. This is the same arithmetic,
// dither walk included, with the null value as an argument.
// Pure: no lock, no file, no Python.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "hdu_image_compressed/meta.h"

namespace hdu_image_compressed {

// Null value of quantized tiles when the file declares none.
inline constexpr int64_t kDefaultQuantNull = zimage::quantize::kNullValue;

// `ints` holds the tile's quantized values as native 4-byte integers (a
// length that is not a multiple of 4 is ValueError "quantized-int byte
// count {} not divisible by 4"). Returns one native float of
// q.output_zbitpix per value: `null_value` gives NaN; under
// SUBTRACTIVE_DITHER_2, -2147483646 gives 0.0; with dithering v gives
// (v - r + 0.5) x zscale + zzero, r the dither value of the pixel in the
// stream that starts at tile `tile_index` (from 0); without, v x zscale +
// zzero. ValueError "ZimageQuantContext.output_zbitpix={} not in {-32,-64}".
// Float32 results are written over `ints` in place.
std::vector<uint8_t> dequantize_tile(std::vector<uint8_t> ints, const ZimageQuantContext& q, uint64_t tile_index,
                                     double zscale, double zzero, int64_t null_value);

}  // namespace hdu_image_compressed
