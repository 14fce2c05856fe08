#include "hdu_image_compressed/dequantize.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "common/errors.h"

namespace hdu_image_compressed {

namespace {

constexpr uint32_t kTable = static_cast<uint32_t>(zimage::quantize::kDitherTableSize);

// First offset index of seed index s (the product in single precision,
// then truncated), as the codec's dither stream takes it.
uint32_t first_k(const std::array<float, zimage::quantize::kDitherTableSize>& table, uint32_t s) {
    return static_cast<uint32_t>(table[s] * 500.0f);
}

// Writes n restored values; `dst` may alias `src` when F is 4 bytes wide
// (each value is read before its slot is written).
template <class F>
void restore(const uint8_t* src, uint8_t* dst, size_t n, const ZimageQuantContext& q, uint64_t tile_index,
             double zscale, double zzero, int64_t null_value) {
    const F nan = std::numeric_limits<F>::quiet_NaN();
    const bool dithered = q.method == DitherMethod::SUBTRACTIVE_DITHER_1 ||
                          q.method == DitherMethod::SUBTRACTIVE_DITHER_2;
    if (!dithered) {
        for (size_t i = 0; i < n; ++i) {
            int32_t v;
            std::memcpy(&v, src + 4 * i, 4);
            const F f = v == null_value ? nan : static_cast<F>(static_cast<double>(v) * zscale + zzero);
            std::memcpy(dst + sizeof(F) * i, &f, sizeof(F));
        }
        return;
    }
    const bool keep_zeros = q.method == DitherMethod::SUBTRACTIVE_DITHER_2;
    const int64_t zero_value = keep_zeros ? zimage::quantize::kZeroValue : INT64_MIN;
    const auto& table = zimage::quantize::random_table();
    // The dither walk: offsets table[k], table[k+1], ... up to the table's
    // end, then the next seed index picks a new k. Each stretch is one
    // branch-free loop.
    uint32_t s = zimage::quantize::dither_start_index(q.seed, tile_index);
    uint32_t k = first_k(table, s);
    size_t i = 0;
    while (i < n) {
        const size_t run = std::min<size_t>(n - i, kTable - k);
        const float* r = table.data() + k;
        for (size_t j = 0; j < run; ++j) {
            int32_t v;
            std::memcpy(&v, src + 4 * (i + j), 4);
            F f = static_cast<F>((static_cast<double>(v) - static_cast<double>(r[j]) + 0.5) * zscale + zzero);
            f = v == zero_value ? F(0) : f;
            f = v == null_value ? nan : f;
            std::memcpy(dst + sizeof(F) * (i + j), &f, sizeof(F));
        }
        i += run;
        k += static_cast<uint32_t>(run);
        if (k == kTable) {
            s = (s + 1) % kTable;
            k = first_k(table, s);
        }
    }
}

}  // namespace

std::vector<uint8_t> dequantize_tile(std::vector<uint8_t> ints, const ZimageQuantContext& q, uint64_t tile_index,
                                     double zscale, double zzero, int64_t null_value) {
    if (ints.size() % 4 != 0) {
        throw common::ValueError("quantized-int byte count " + std::to_string(ints.size()) + " not divisible by 4");
    }
    const size_t n = ints.size() / 4;
    if (q.output_zbitpix == -32) {
        restore<float>(ints.data(), ints.data(), n, q, tile_index, zscale, zzero, null_value);
        return ints;
    }
    if (q.output_zbitpix == -64) {
        std::vector<uint8_t> out(n * 8);
        restore<double>(ints.data(), out.data(), n, q, tile_index, zscale, zzero, null_value);
        return out;
    }
    throw common::ValueError("ZimageQuantContext.output_zbitpix=" + std::to_string(q.output_zbitpix) +
                             " not in {-32,-64}");
}

}  // namespace hdu_image_compressed
