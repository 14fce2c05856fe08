/*
 * Formats doubles without an exponent, handling NaN and infinities before the library call so that
 * their spelling is fixed here.
 */
#include "zimage/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace zimage::text {

std::string plain_double(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[400];  // fixed form of the largest double needs 309 digits
    // Tiny values run longest: 5e-324 takes 326 characters, which still fits.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::string fixed6(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[400];
    const int n = std::snprintf(buf, sizeof buf, "%.6f", v);
    // snprintf returns the length without the terminating null, or a negative value on failure,
    // which gives an empty string.
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace zimage::text
