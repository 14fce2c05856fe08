// Boolean row masks, the one rule every table row key follows: a numpy
// bool array with exactly one entry per row selects the rows where it is
// True, in file order. Any other key holding booleans (a bool, a list of
// bools, a bool array of another shape) is refused, never read as the rows
// 0 and 1. Shared by the reads, the subsets and the item assignments of the
// binary, ASCII and compressed tables.
//
// Calls Python (type tests, the buffer of the mask): call with no engine
// lock held. Touches no file.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hdu_table::read {

// The rule, as ending of the messages that refuse a boolean key.
inline constexpr const char* kRowMaskRule =
    "a boolean row mask must be a numpy bool array with one entry per row";

// True for a numpy ndarray (or subclass) whose dtype is bool.
bool is_bool_array(nanobind::handle key);

// The rows a numpy bool array selects, ascending; nothing when `key` is not
// a numpy bool array. ValueError "boolean row mask has shape {} but the
// table has {} rows; {kRowMaskRule}" when its shape is not (nrows,).
std::optional<std::vector<uint64_t>> mask_rows(nanobind::handle key, uint64_t nrows);

// ValueError "{message}; {kRowMaskRule}": the refusal of a key holding
// booleans that is no mask, the key's own refusal followed by the rule.
[[noreturn]] void refuse_bool_key(const std::string& message);

}  // namespace hdu_table::read
