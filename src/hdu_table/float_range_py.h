// Finite values that a float32 field cannot hold. numpy turns them into
// infinities when it narrows float64 (or wider) values to float32, so a
// writer that narrows checks first, as it checks integers against their
// column's range. NaN and infinities given as such stay allowed: they are
// stored as what they are.
//
// Calls Python (numpy): call with no engine lock held. Touches no file.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace hdu_table::write_setup {

// When `target_code` is "f4" or "c8" (complex parts): ValueError "{prefix}value
// {} is out of range for the column (float32: -3.4028235e+38 ..
// 3.4028235e+38)" naming the first finite value of `values` (any array-like
// numpy takes) whose magnitude would round to infinity in float32. Other
// targets and other kinds of value pass unchecked.
void refuse_float32_overflow(nanobind::handle values, const std::string& target_code, const std::string& prefix);

}  // namespace hdu_table::write_setup
