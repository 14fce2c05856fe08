// Variable-length cells as Python values, and the heap pass that fills them
// into a read's result. Calls Python: the storage lock is taken only inside
// HeapReader's span reads, never while a value is built or stored.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>
#include <vector>

#include "common/layout.h"
#include "common/storage.h"
#include "hdu_table/columns.h"
#include "hdu_table/run_pass.h"

namespace hdu_table::read {

// One cell's value from its heap bytes: A -> str (bytes with `as_bytes`;
// ValueError for a non-ASCII byte without it), X -> bool array of nelem
// bits, other letters -> a 1-D numpy array of the column's code for `kind`.
// OsError when the byte count does not match the element count.
nanobind::object build_var_cell_value(const columns::Column& column, std::span<const uint8_t> bytes, int64_t nelem,
                                      uint64_t position, bool as_bytes, columns::ScalingKind kind);

// Fills every queued cell into `result`: result[out_row] with
// `single_column`, else result[column name][out_row]. `theap` and
// `data_size` come from the TableMeta. Errors: those of HeapReader and
// build_var_cell_value; the result is then partly filled (callers drop it).
void heap_pass(nanobind::handle result, const common::SharedStorage& storage, const common::SharedOffsets& offsets,
               const std::vector<columns::Column>& selected, const std::vector<columns::ScalingKind>& kinds,
               uint64_t theap, uint64_t data_size, std::vector<VarCell> cells, bool as_bytes, bool single_column);

}  // namespace hdu_table::read
