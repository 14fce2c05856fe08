// Small text helpers shared by the zimage area: white-space trimming (from
// common/text.h) and the plain decimal form of a double used in messages
// and reprs. Pure; no locks, no Python.
#pragma once

#include <string>
#include <string_view>

#include "common/text.h"

namespace zimage::text {

// White-space trimming and ASCII case: the shared rules of common/text.h.
using common::ascii_lower;
using common::ascii_upper;
using common::trim;

// The shortest plain decimal text (no exponent) that reads back as `v`;
// whole numbers have no fractional part (4.0 -> "4", -0.0 -> "-0").
// Non-finite values give "NaN", "inf" and "-inf".
std::string plain_double(double v);

// `v` with exactly six digits after the decimal point (printf "%.6f").
std::string fixed6(double v);

}  // namespace zimage::text
