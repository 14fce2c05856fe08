// Variable-length cells as Python values, and the last step of the heap
// pass: the cells a HeapReader fetched (heap_spans.h) built and stored into
// a read's result. Calls Python; takes no engine lock (the bytes are in
// memory by then).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>
#include <vector>

#include "hdu_table/columns.h"
#include "hdu_table/heap_spans.h"
#include "hdu_table/run_pass.h"

namespace hdu_table::read {

// One cell's value from its heap bytes: A -> str (bytes with `as_bytes`;
// ValueError for a non-ASCII byte without it), X -> bool array of nelem
// bits, other letters -> a 1-D numpy array of the column's code for `kind`.
// OsError when the byte count does not match the element count.
nanobind::object build_var_cell_value(const columns::Column& column, std::span<const uint8_t> bytes, int64_t nelem,
                                      uint64_t position, bool as_bytes, columns::ScalingKind kind);

// The inner letter of each selected column (HeapReader's `letters`).
std::vector<char> inner_letters(const std::vector<columns::Column>& selected);

// Builds every cell `heap` fetched, in heap order, into `result`:
// result[out_row] with `single_column`, else result[column name][out_row].
// Errors: those of build_var_cell_value (the first in heap order); the
// result is then partly filled (callers drop it).
void fill_var_cells(nanobind::handle result, const std::vector<columns::Column>& selected,
                    const std::vector<columns::ScalingKind>& kinds, const HeapReader& heap, bool as_bytes,
                    bool single_column);

}  // namespace hdu_table::read
