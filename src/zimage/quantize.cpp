// Quantization of float tiles to 32-bit integers, requantization with a
// stored scale, and dequantization.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "common/errors.h"
#include "zimage/bytes.h"
#include "zimage/quantize.h"
#include "zimage/text.h"

namespace zimage::quantize {

namespace {

// Turns float pixels into 32-bit integers and back through a linear scale: a stored integer times
// zscale plus zzero gives the pixel. The quantizer picks the step from the tile's noise or a fixed
// level, picks a zero point, then converts pixel by pixel; the requantizer repeats that conversion
// with a scale chosen earlier, and the dequantizer reverses it. All three share two reserved
// codes, for non-finite pixels and exact zeros, and must walk the dither table from the same
// start, one offset per pixel, or the offsets would not cancel.
constexpr double kMaxSteps = 4294967284.0;        // 2 * 2147483647 - 10
// Placing the minimum this many steps below zero stores it near -2147483637, clear of both
// reserved codes, and a range of kMaxSteps then ends exactly at 2147483647.
constexpr double kZeroOffsetSteps = 2147483637.0;  // 2147483647 - 10

bool dithered(DitherMethod m) {
    return m == DitherMethod::SUBTRACTIVE_DITHER_1 || m == DitherMethod::SUBTRACTIVE_DITHER_2;
}

// Rounds half away from zero.
double round_half_away(double q) { return std::trunc(q >= 0.0 ? q + 0.5 : q - 0.5); }

// The limits are tested before the cast because converting an out-of-range double to int32_t is
// undefined behaviour.
int32_t saturate_i32(double r) {
    if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (r <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

// Start of the dither stream for binary-table row `row` (tile index + 1):
// (row + seed - 2) mod 10000, seeds below 1 counted as 1.
uint32_t start_for_row(int64_t seed, uint64_t row) {
    // Computes row - 1 modulo the table size without unsigned wrap-around: row 1 gives 0, row
    // 10001 gives 0 and row 0 gives 9999.
    const uint64_t index_mod = (row % kDitherTableSize + kDitherTableSize - 1) % kDitherTableSize;
    return dither_start_index(seed, index_mod);
}

// Works in three stages: choose the step, choose the zero point, convert. Every refusal comes
// before the output is allocated, so a caller gets a complete tile or nothing.
template <class F>
std::optional<QuantizedTile> quantize_values(std::span<const F> values, size_t nx, size_t ny, double level,
                                             DitherMethod method, int64_t seed, uint64_t tile_number) {
    const size_t n = values.size();
    if (n < 2) return std::nullopt;
    double minval, maxval, delta;
    uint64_t ngood;
    // A negative level fixes the step by itself, so the noise figures are skipped and just the
    // range and finite count are gathered.
    const NoiseEstimate e = [&] {
        if constexpr (sizeof(F) == 4) {
            return level >= 0.0 ? noise5_f32(values, nx, ny) : min_max_f32(values);
        } else {
            return level >= 0.0 ? noise5_f64(values, nx, ny) : min_max_f64(values);
        }
    }();
    ngood = e.ngood;
    minval = e.minval;
    maxval = e.maxval;
    double noise = 1.0;
    // With no finite pixel there is no range or noise to use; 0..1 and noise 1 still give a usable
    // scale, and each pixel is stored as kNullValue.
    if (ngood == 0) {
        minval = 0.0;
        maxval = 1.0;
    } else {
        // Takes the smallest non-zero figure, starting from noise3: noise2 = 3, noise3 = 2, noise5
        // = 0 gives 2. A noise3 of 0 stays, since no non-negative figure is below it, and leads to
        // the refusal of a zero step.
        noise = e.noise3;
        if (e.noise2 != 0.0 && e.noise2 < noise) noise = e.noise2;
        if (e.noise5 != 0.0 && e.noise5 < noise) noise = e.noise5;
    }
    if (level >= 0.0) {
        delta = level == 0.0 ? noise * 0.25 : noise / level;
        if (delta == 0.0) return std::nullopt;
    } else {
        delta = -level;
    }
    const double range_steps = (maxval - minval) / delta;
    // Also refuses a double tile whose maxval - minval overflows to infinity.
    if (range_steps > kMaxSteps) return std::nullopt;

    double zero;
    // Tiles that need a reserved code put their minimum at the low end of the regular codes, so no
    // finite pixel can land on one.
    if (ngood < n || method == DitherMethod::SUBTRACTIVE_DITHER_2) {
        zero = minval + kZeroOffsetSteps * delta;
    } else if (range_steps < kZeroOffsetSteps) {
        // Makes the zero point a whole multiple of the step near the minimum: minval 10.3 with
        // delta 0.5 gives trunc(21.1) = 21 and zero 10.5. Codes then start near 0, and the range
        // test above keeps the largest within int32_t.
        zero = std::trunc(minval / delta + 0.5) * delta;
    } else {
        // A range too wide to start near 0 is centred instead: 4000000000 steps become codes from
        // about -2000000000 to 2000000000.
        zero = (minval + maxval) * 0.5;
    }

    // The reader restores (q - r + 0.5) x delta + zero in double, r in
    // (0, 1): within a step of the pixel, so a step so coarse that this
    // leaves F's range (or the product leaves double's on the way) would
    // turn finite pixels into infinities. (The margin covers the rounding
    // of the reader's arithmetic.)
    if (!std::isfinite(delta) || !std::isfinite(zero)) return std::nullopt;
    constexpr double kMargin = 1.0 + 1e-9;
    // Bounds the reader's intermediate product, before zero is added back; the extra 1.5 steps
    // cover rounding and the dither offset.
    const double product = (std::max(std::abs(minval - zero), std::abs(maxval - zero)) / delta + 1.5) * delta;
    const double restored = std::max(std::abs(minval), std::abs(maxval)) + 1.5 * delta;
    // Written as negated <= tests so that a NaN bound is refused as well as one that is too large.
    if (!(product * kMargin <= std::numeric_limits<double>::max()) ||
        !(restored * kMargin <= static_cast<double>(std::numeric_limits<F>::max())))
        return std::nullopt;

    QuantizedTile out{std::vector<int32_t>(n), delta, zero};
    const bool dither = dithered(method) && tile_number > 0;
    const bool keep_zeros = method == DitherMethod::SUBTRACTIVE_DITHER_2;
    // The guard keeps tile_number - 1 from wrapping at 0. The start equals start_for_row(seed,
    // tile_number), which dequantize uses.
    DitherStream stream(dither ? dither_start_index(seed, tile_number - 1) : 0);
    for (size_t i = 0; i < n; ++i) {
        const F x = values[i];
        // An offset is drawn even for null and zero pixels, so pixel i keeps the same offset here
        // and in dequantize.
        const double r = dither ? static_cast<double>(stream.next()) : 0.0;
        if (!std::isfinite(x)) {
            out.values[i] = kNullValue;
        } else if (keep_zeros && x == F(0)) {
            // Negative zero compares equal too, so it comes back as plain 0.0.
            out.values[i] = kZeroValue;
        } else {
            double q = (static_cast<double>(x) - zero) / delta;
            // The reader undoes this shift: q = 7.3 with r = 0.9 becomes 7.7 and is stored as 8,
            // then restored as 8 - 0.9 + 0.5 = 7.6 steps.
            if (dither) q = q + r - 0.5;
            out.values[i] = saturate_i32(round_half_away(q));
        }
    }
    return out;
}

// Unlike quantize_values, which saturates, this throws on the first pixel that does not fit,
// because the scale cannot be adapted to it.
template <class F>
std::vector<int32_t> requantize(std::span<const F> values, double zscale, double zzero, DitherMethod method,
                                int64_t seed, uint64_t tile_index) {
    if (!std::isfinite(zscale) || zscale == 0.0) {
        throw common::ValueError("requantize: invalid bscale " + text::plain_double(zscale) +
                                 " (must be finite and non-zero)");
    }
    const bool dither = dithered(method);
    const bool keep_zeros = method == DitherMethod::SUBTRACTIVE_DITHER_2;
    DitherStream stream(dither ? dither_start_index(seed, tile_index) : 0);
    std::vector<int32_t> out(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const F x = values[i];
        // Drawn before the early continues below, which would otherwise shift the offsets of all
        // later pixels.
        const double r = dither ? static_cast<double>(stream.next()) : 0.0;
        if (!std::isfinite(x)) {
            out[i] = kNullValue;
            continue;
        }
        if (keep_zeros && x == F(0)) {
            out[i] = kZeroValue;
            continue;
        }
        double q = (static_cast<double>(x) - zzero) / zscale;
        if (dither) q = q + r - 0.5;
        const double rq = round_half_away(q);
        // The lower limit keeps regular pixels off the reserved codes: -2147483638 passes,
        // -2147483640 throws. The negated form also rejects NaN, as a NaN zzero would produce.
        if (!(rq >= kMinStored && rq <= 2147483647.0)) {
            // The cast to int64_t is made just for magnitudes it can hold; larger values and NaN
            // are printed as doubles.
            const std::string qtext = std::abs(rq) < 9.0e18 ? std::to_string(static_cast<int64_t>(rq))
                                                            : text::plain_double(rq);
            throw common::ValueError(
                "requantize: pixel " + std::to_string(i) + " value " + text::fixed6(static_cast<double>(x)) +
                " doesn't fit the tile's existing per-tile quantization scale (bscale=" + text::fixed6(zscale) +
                ", bzero=" + text::fixed6(zzero) + "; would quantize to " + qtext +
                " which is outside the legal stored range [" + std::to_string(kMinStored) + ", " +
                std::to_string(std::numeric_limits<int32_t>::max()) +
                "]).  The per-tile bscale was chosen when this tile was first written; modifying values "
                "outside that scale would require re-quantizing the entire tile, which would compound "
                "quantization noise on the unchanged pixels \xE2\x80\x94 so this is rejected.  To support wider "
                "value ranges you need to RECREATE the file (the schema can't be widened in place) with one "
                "of: (1) quantize=Quantize(level=N) for a smaller N (default level=4.0 ~ noise/4; try "
                "level=2.0 or 1.0 for coarser scales that admit wider ranges), (2) "
                "quantize=Quantize(level=-bscale_value) to pin bscale explicitly, or (3) quantize=None for "
                "lossless raw-float GZIP storage (larger files, no precision loss).");
        }
        out[i] = static_cast<int32_t>(rq);
    }
    return out;
}

// Without dithering no offset is removed and kZeroValue is an ordinary integer; the second loop
// reverses the dither shift.
template <class F>
std::vector<uint8_t> dequantize(std::span<const int32_t> values, DitherMethod method, uint64_t row, int64_t seed,
                                double zscale, double zzero) {
    std::vector<uint8_t> out(values.size() * sizeof(F));
    const F nan = std::numeric_limits<F>::quiet_NaN();
    if (!dithered(method)) {
        for (size_t i = 0; i < values.size(); ++i) {
            const int32_t v = values[i];
            // For example, v = 8 with zscale 0.5 and zzero 10 gives 14.
            const F f = v == kNullValue ? nan : static_cast<F>(static_cast<double>(v) * zscale + zzero);
            bytes::store_native<F>(out.data(), i, f);
        }
        return out;
    }
    const bool keep_zeros = method == DitherMethod::SUBTRACTIVE_DITHER_2;
    DitherStream stream(start_for_row(seed, row));
    for (size_t i = 0; i < values.size(); ++i) {
        const int32_t v = values[i];
        const double r = stream.next();
        F f;
        if (v == kNullValue) {
            f = nan;
        } else if (keep_zeros && v == kZeroValue) {
            f = F(0);
        } else {
            // With v = 8, r = 0.9, zscale 0.5 and zzero 10 this gives 7.6 * 0.5 + 10 = 13.8.
            f = static_cast<F>((static_cast<double>(v) - r + 0.5) * zscale + zzero);
        }
        bytes::store_native<F>(out.data(), i, f);
    }
    return out;
}

}  // namespace

// The float instance checks restored values against float's maximum, so it can refuse a step that
// quantize_double accepts.
std::optional<QuantizedTile> quantize_float(std::span<const float> values, size_t nx, size_t ny, double level,
                                            DitherMethod method, int64_t seed, uint64_t tile_number) {
    return quantize_values<float>(values, nx, ny, level, method, seed, tile_number);
}

std::optional<QuantizedTile> quantize_double(std::span<const double> values, size_t nx, size_t ny, double level,
                                             DitherMethod method, int64_t seed, uint64_t tile_number) {
    return quantize_values<double>(values, nx, ny, level, method, seed, tile_number);
}

std::vector<int32_t> requantize_float_fixed_scale(std::span<const float> values, double zscale, double zzero,
                                                  DitherMethod method, int64_t seed, uint64_t tile_index) {
    return requantize<float>(values, zscale, zzero, method, seed, tile_index);
}

std::vector<int32_t> requantize_double_fixed_scale(std::span<const double> values, double zscale, double zzero,
                                                   DitherMethod method, int64_t seed, uint64_t tile_index) {
    return requantize<double>(values, zscale, zzero, method, seed, tile_index);
}

std::vector<uint8_t> dequantize_to_f32(std::span<const int32_t> values, DitherMethod method, uint64_t row,
                                       int64_t seed, double zscale, double zzero) {
    return dequantize<float>(values, method, row, seed, zscale, zzero);
}

std::vector<uint8_t> dequantize_to_f64(std::span<const int32_t> values, DitherMethod method, uint64_t row,
                                       int64_t seed, double zscale, double zzero) {
    return dequantize<double>(values, method, row, seed, zscale, zzero);
}

std::vector<int32_t> i32_bytes_to_values(std::span<const uint8_t> bytes) {
    if (bytes.size() % 4 != 0) {
        throw common::ValueError("quantized-int byte count " + std::to_string(bytes.size()) +
                                 " not divisible by 4");
    }
    std::vector<int32_t> out(bytes.size() / 4);
    // Copying avoids any alignment demand on the input, and the empty case is skipped because
    // memcpy must not be given null pointers even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

}  // namespace zimage::quantize
