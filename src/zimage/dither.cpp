// The dither table, the dither stream and the ZQUANTIZ names.
#include <cmath>
#include <string>

#include "common/errors.h"
#include "zimage/quantize.h"
#include "zimage/text.h"

namespace zimage::quantize {

// The switch has no default, so a value outside the enum reaches the throw below instead of
// getting a wrong name.
std::string_view dither_method_name(DitherMethod method) {
    switch (method) {
        case DitherMethod::NO_DITHER: return "NO_DITHER";
        case DitherMethod::SUBTRACTIVE_DITHER_1: return "SUBTRACTIVE_DITHER_1";
        case DitherMethod::SUBTRACTIVE_DITHER_2: return "SUBTRACTIVE_DITHER_2";
        case DitherMethod::NONE: return "NONE";
    }
    throw common::InternalError("dither_method_name: invalid DitherMethod code");
}

// A missing keyword means NO_DITHER, which is distinct from the explicit text NONE. Matching is
// case-sensitive after trimming.
DitherMethod parse_dither_method(std::optional<std::string_view> text) {
    if (!text) return DitherMethod::NO_DITHER;
    const std::string_view t = text::trim(*text);
    if (t == "NO_DITHER") return DitherMethod::NO_DITHER;
    if (t == "SUBTRACTIVE_DITHER_1") return DitherMethod::SUBTRACTIVE_DITHER_1;
    if (t == "SUBTRACTIVE_DITHER_2") return DitherMethod::SUBTRACTIVE_DITHER_2;
    if (t == "NONE") return DitherMethod::NONE;
    throw common::ValueError("unsupported ZQUANTIZ '" + std::string(t) + "'");
}

const std::array<float, kDitherTableSize>& random_table() {
    // A function-local static: built once, concurrent first callers wait.
    static const std::array<float, kDitherTableSize> table = [] {
        std::array<float, kDitherTableSize> t{};
        constexpr double a = 16807.0;
        constexpr double m = 2147483647.0;
        double seed = 1.0;
        for (size_t i = 0; i < kDitherTableSize; ++i) {
            // Each step computes a * seed modulo m. The product stays below 2^53, so the double
            // holds it exactly. The first entry is 16807 / 2147483647, about 0.0000078.
            const double temp = a * seed;
            seed = temp - m * std::trunc(temp / m);
            t[i] = static_cast<float>(seed / m);
        }
        return t;
    }();
    return table;
}

uint32_t dither_start_index(int64_t seed, uint64_t tile_index) {
    // Seeds below 1 count as 1, so 0 and 1 start at the same place. Both terms are reduced before
    // the addition so that a large tile_index cannot overflow the sum.
    const uint64_t s = static_cast<uint64_t>(seed < 1 ? 1 : seed) - 1;
    return static_cast<uint32_t>((s % kDitherTableSize + tile_index % kDitherTableSize) % kDitherTableSize);
}

// Wrapping start_index keeps the table lookup in first_k within bounds. k_ is computed from table_
// and s_, so the class must declare both ahead of it.
DitherStream::DitherStream(uint32_t start_index)
    : table_(random_table()), s_(start_index % kDitherTableSize), k_(first_k(s_)) {}

// Scales the table entry at s to an integer; entry 0 gives about 0.0039, which truncates to 0.
uint32_t DitherStream::first_k(uint32_t s) const {
    // The product is taken in single precision, then truncated.
    return static_cast<uint32_t>(table_[s] * 500.0f);
}

}  // namespace zimage::quantize
