// Turning a rows= object into file rows: a slice (exactly the slice type),
// a numpy bool array of one entry per row (the rows where it is True, see
// row_mask_py.h), or any iterable of integers (negative ones count from the
// end), with repeats dropped. Calls Python (slice unpacking, iteration, integer
// conversion): call with no engine lock held.
//
// Errors: ValueError "rows= must be a slice or an iterable of integers",
// the boolean-mask refusals of row_mask_py.h (a single bool: "rows= must
// be a slice or an iterable of integers; {rule}", "rows= entries are
// bools; {rule}", a mask of the wrong shape),
// "rows= entries must be integers", "rows= selected zero rows; pass None for
// all rows" (an empty list or range; a mask matching no row selects none), the interpreter's ValueError for a zero slice step; IndexError
// "row index {} out of range for table with {} rows"; an error raised by
// the caller's own iterable propagates unchanged.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "hdu_table/selection.h"

namespace hdu_table::read {

// A resolved rows= argument. A slice stays (start, step, count) until it is
// materialised, so a reader can bound its extent by the file before it
// allocates anything proportional to it.
struct RowSelection {
    enum class Kind { All, Slice, List } kind = Kind::All;
    uint64_t count = 0;              // rows selected
    int64_t start = 0, step = 1;     // Slice
    std::vector<uint64_t> rows;      // List: distinct rows in result order

    // The largest selected row + 1 (0 when nothing is selected).
    uint64_t rows_end() const;
    // The selected rows in result order.
    std::vector<uint64_t> materialize() const;
};

// rows absent (or None): every row, no error even for 0 rows.
RowSelection select_rows(std::optional<nanobind::handle> rows, uint64_t nrows);

// Distinct 0-based rows in first-occurrence order.
// `rows` must not be None. A slice is materialised: bound `nrows` first.
std::vector<uint64_t> resolve_rows(nanobind::handle rows, uint64_t nrows);

// The run plan of a selection.
Plan plan_selection(const RowSelection& sel);

// resolve + plan in one step (`rows` absent or None: all rows).
Plan plan_runs(std::optional<nanobind::handle> rows, uint64_t nrows);

}  // namespace hdu_table::read
