// Float quantization for tile compression: the 10000-value dither table,
// the dither stream, the noise estimate, the quantizer, the fixed-scale
// requantizer and the dequantizer.
//
// Everything is pure computation on values in memory, with no lock and no
// Python, callable from any thread. The only state is the dither table,
// built once per process on first use (concurrent first users wait for it)
// and read-only afterwards.
//
// ZDITHER0 seeds follow the convention's 1..10000: a seed below 1 counts as
// 1, so seeds 0 and 1 both start at the first table entry, and every start
// index is taken modulo 10000 without overflow.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zimage::quantize {

// Stored by callers as a small code; the values are part of that contract.
enum class DitherMethod : uint8_t {
    NO_DITHER = 0,
    SUBTRACTIVE_DITHER_1 = 1,
    SUBTRACTIVE_DITHER_2 = 2,
    NONE = 3,  // the float tile is stored losslessly
};

inline constexpr size_t kDitherTableSize = 10000;
inline constexpr int32_t kNullValue = -2147483647;     // non-finite pixel (ZBLANK)
inline constexpr int32_t kZeroValue = -2147483646;     // exact zero under SUBTRACTIVE_DITHER_2
inline constexpr int32_t kMinStored = -2147483638;     // lowest regular quantized value

// The ZQUANTIZ text of a method ("NO_DITHER", ...).
std::string_view dither_method_name(DitherMethod method);

// An absent ZQUANTIZ gives NO_DITHER; otherwise the trimmed text must be
// NO_DITHER, SUBTRACTIVE_DITHER_1, SUBTRACTIVE_DITHER_2 or NONE (exact
// case), else ValueError "unsupported ZQUANTIZ '{}'".
DitherMethod parse_dither_method(std::optional<std::string_view> text);

// The dither table: value i is state i+1 of the Park-Miller generator
// (multiplier 16807, modulus 2^31 - 1, state 1 at the start) divided by the
// modulus, in single precision.
const std::array<float, kDitherTableSize>& random_table();

// Table index where the dither offsets of a tile start:
// (seed + tile_index - 1) mod 10000 with seeds below 1 counted as 1.
uint32_t dither_start_index(int64_t seed, uint64_t tile_index);

// A position in the dither table: seed index s and offset index k.
class DitherStream {
public:
    explicit DitherStream(uint32_t start_index);
    // The next offset in (0, 1); one per pixel.
    float next() {
        const float r = table_[k_];
        if (++k_ == kDitherTableSize) {
            s_ = (s_ + 1) % kDitherTableSize;
            k_ = first_k(s_);
        }
        return r;
    }
    uint32_t seed_index() const { return s_; }
    uint32_t offset_index() const { return k_; }

private:
    uint32_t first_k(uint32_t s) const;
    const std::array<float, kDitherTableSize>& table_;
    uint32_t s_;
    uint32_t k_;
};

struct QuantizedTile {
    std::vector<int32_t> values;
    double zscale;  // ZSCALE: the quantization step
    double zzero;   // ZZERO: the zero point
};

// Noise figures and value range of a tile of ny rows of nx values.
struct NoiseEstimate {
    uint64_t ngood = 0;  // finite values seen
    double minval = 0.0;
    double maxval = 0.0;
    double noise2 = 0.0;
    double noise3 = 0.0;
    double noise5 = 0.0;
};
NoiseEstimate noise5_f32(std::span<const float> values, size_t nx, size_t ny);
NoiseEstimate noise5_f64(std::span<const double> values, size_t nx, size_t ny);
// Only the finite count, minimum and maximum (noise figures 0).
NoiseEstimate min_max_f32(std::span<const float> values);
NoiseEstimate min_max_f64(std::span<const double> values);

// Quantizes a tile of nx x ny values (nx the row length: the last entry of
// the tile shape; ny = pixel count / nx). level > 0 divides the noise into
// level steps, 0 means 4 (noise / 4), a negative level fixes the step at
// -level. tile_number is the tile index + 1 (the tile's binary-table row);
// dither offsets are drawn for the subtractive methods only when it is not 0.
// Returns nothing when the tile cannot be quantized (fewer than 2 pixels, a
// step of 0, a range wider than 4294967284 steps, or a step so coarse that
// the restored values would leave the range of F, as a tiny level gives);
// the caller then stores it losslessly.
std::optional<QuantizedTile> quantize_float(std::span<const float> values, size_t nx, size_t ny, double level,
                                            DitherMethod method, int64_t seed, uint64_t tile_number);
std::optional<QuantizedTile> quantize_double(std::span<const double> values, size_t nx, size_t ny, double level,
                                             DitherMethod method, int64_t seed, uint64_t tile_number);

// Quantizes with a tile's stored ZSCALE and ZZERO (tile_index from 0).
// ValueError "requantize: invalid bscale {} (must be finite and non-zero)",
// or the long "requantize: pixel {} value {:.6} doesn't fit ..." message for
// a value outside the stored range; nothing is returned then.
std::vector<int32_t> requantize_float_fixed_scale(std::span<const float> values, double zscale, double zzero,
                                                  DitherMethod method, int64_t seed, uint64_t tile_index);
std::vector<int32_t> requantize_double_fixed_scale(std::span<const double> values, double zscale, double zzero,
                                                   DitherMethod method, int64_t seed, uint64_t tile_index);

// Restores a tile's floats as native-endian bytes. `row` is the tile's
// binary-table row (tile index + 1). -2147483647 becomes NaN; under
// SUBTRACTIVE_DITHER_2, -2147483646 becomes 0.0. Arithmetic in double; the
// f32 form rounds each result to single precision.
std::vector<uint8_t> dequantize_to_f32(std::span<const int32_t> values, DitherMethod method, uint64_t row,
                                       int64_t seed, double zscale, double zzero);
std::vector<uint8_t> dequantize_to_f64(std::span<const int32_t> values, DitherMethod method, uint64_t row,
                                       int64_t seed, double zscale, double zzero);

// Native-endian 4-byte values; ValueError "quantized-int byte count {} not
// divisible by 4" otherwise.
std::vector<int32_t> i32_bytes_to_values(std::span<const uint8_t> bytes);

// The element at position n / 2 of the ascending order of the first n
// values (1 <= n <= size), found by in-place selection (reorders them).
float quick_select_f32(std::span<float> values, size_t n);
double quick_select_f64(std::span<double> values, size_t n);

// Sorts the values and returns the mean of the elements at (n-1)/2 and n/2
// (0 for an empty list).
double median_pair_f64(std::span<double> values);

}  // namespace zimage::quantize
