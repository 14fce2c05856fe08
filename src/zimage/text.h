// Small text helpers shared by the zimage area: white-space trimming and the
// plain decimal form of a double used in messages and reprs. Pure; no locks,
// no Python.
#pragma once

#include <string>
#include <string_view>

namespace zimage::text {

// `s` without leading and trailing Unicode white space (UTF-8; the
// White_Space property: ASCII blanks and controls 9-13, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim(std::string_view s);

// `s` with ASCII letters upper-cased (lower-cased); other bytes unchanged.
std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);

// The shortest plain decimal text (no exponent) that reads back as `v`;
// whole numbers have no fractional part (4.0 -> "4", -0.0 -> "-0").
// Non-finite values give "NaN", "inf" and "-inf".
std::string plain_double(double v);

// `v` with exactly six digits after the decimal point (printf "%.6f").
std::string fixed6(double v);

}  // namespace zimage::text
