// Pixel types of uncompressed and compressed images: BITPIX <-> numpy
// codes, the scaling class of BSCALE/BZERO, and the fixed tables the write
// paths need. Pure: no locks, no I/O, no Python.
//
// The only BITPIX values any image path accepts are 8, 16, 32, 64, -32 and
// -64. Dtype codes carry no byte-order mark: arrays built from them have
// native order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hdu_image {

using Cards = std::vector<std::string>;

// How stored values become physical values.
//   None           stored values are the values
//   UnsignedTrick  BSCALE 1 and the BZERO that moves a signed type onto the
//                  unsigned range of its width (for BITPIX 8: the unsigned
//                  byte onto the signed byte); exact, no floating point
//   General        value = stored x BSCALE + BZERO in float64
enum class ImageScalingKind { None, UnsignedTrick, General };

// A numpy kind letter ('u', 'i', 'f') and item size in bytes.
struct NumpyKind {
    char kind;
    size_t size;
    bool operator==(const NumpyKind&) const = default;
};

// "u1", "i2", "i4", "i8", "f4", "f8". ValueError "unsupported BITPIX {}".
const char* bitpix_to_native_dtype(int32_t bitpix);
// ('u',1) ('i',2) ('i',4) ('i',8) ('f',4) ('f',8). ValueError "unsupported BITPIX {}".
NumpyKind bitpix_to_numpy_kind(int32_t bitpix);
// |BITPIX| / 8 for a supported BITPIX. ValueError "unsupported BITPIX {}".
size_t bitpix_element_size(int32_t bitpix);

// Scaled dtype of the unsigned convention: "i1", "u2", "u4", "u8".
// Integer BITPIX only: anything else is an InternalError.
const char* scaled_image_dtype(int32_t bitpix);
// ('i',1) ('u',2) ('u',4) ('u',8); integer BITPIX only (InternalError).
NumpyKind scaled_dtype_kind_size(int32_t bitpix);

// Stored range of an integer BITPIX, as floats for comparisons and as the
// texts messages print. The 64-bit high bound is 2^63 - 1024 (the largest
// double below 2^63) printed as 9223372036854775807. Integer BITPIX only
// (InternalError).
struct IntBounds {
    double low;
    double high;
    const char* low_text;
    const char* high_text;
};
IntBounds bitpix_int_bounds(int32_t bitpix);

// The BZERO of the unsigned convention for an integer BITPIX (-128, 2^15,
// 2^31, 2^63); absent for any other BITPIX.
std::optional<double> unsigned_trick_bzero(int32_t bitpix);

// Exact comparisons, no tolerance: General when bscale != 1.0 (NaN
// included); None when bzero == 0.0 (-0.0 included); UnsignedTrick for
// (8, -128), (16, 32768), (32, 2^31), (64, 2^63); General otherwise.
ImageScalingKind image_scaling_kind(int32_t bitpix, double bscale, double bzero);

// (BSCALE, BZERO): each through common::parse_keyword_float, 1.0 / 0.0
// when absent or unreadable.
std::pair<double, double> parse_bscale_bzero(const Cards& cards);

// Creation-side type map: numpy dtype string (leading '<', '>', '=', '|'
// removed, lower-cased) -> (BITPIX, BZERO of the unsigned convention when
// the code needs it). ValueError "unsupported numpy dtype '{}'. Supported:
// 'u1','i1','i2','u2','i4','u4','i8','u8','f4','f8'" naming `dtype_str` as
// given.
struct BitpixForDtype {
    int32_t bitpix;
    std::optional<double> bzero;  // exact: -128, 32768, 2^31 or 2^63
};
BitpixForDtype dtype_to_bitpix(std::string_view dtype_str);

}  // namespace hdu_image
