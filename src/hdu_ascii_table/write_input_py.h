// The caller's data for an ASCII-table write or append: one array per table
// column (from a structured array, a dict or a list with names=), and the
// text of every input row encoded from them.
//
// Calls Python (numpy, item access): no engine lock may be held. Every
// refusal is raised before anything is written.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

#include "hdu_ascii_table/columns.h"

namespace hdu_ascii_table::write_input {

// The number of input rows (the length of the first column given).
// ValueError for the refusals of the input forms.
uint64_t determine_input_nrows(nanobind::handle data, nanobind::handle names);

// One array per column in column order, each of exactly `nrows` rows.
// Column names match ignoring ASCII case. ValueError otherwise.
std::vector<nanobind::object> extract_per_column_arrays(nanobind::handle data, nanobind::handle names,
                                                        const std::vector<columns::AsciiColumn>& columns,
                                                        uint64_t nrows);

// The stored text of `nrows` rows of `row_width` bytes from the arrays:
// numeric and text arrays are converted as a whole, anything else cell by
// cell through the interpreter (whose TypeError / OverflowError then
// propagate). The field codec's ValueErrors name the cell's input row.
// The formatting itself runs with the interpreter lock released when the
// text is 64 KiB or more (the caller holds no engine lock here).
std::vector<uint8_t> encode_input_rows(const std::vector<columns::AsciiColumn>& columns,
                                       const std::vector<nanobind::object>& arrays, uint64_t nrows,
                                       uint64_t row_width);

// The field text of `nrows` cells of one column (nrows x width bytes), by
// the same conversions as encode_input_rows.
std::vector<uint8_t> encode_column_cells(const columns::AsciiColumn& column, nanobind::handle array,
                                         uint64_t nrows);

}  // namespace hdu_ascii_table::write_input
