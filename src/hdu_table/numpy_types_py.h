// The numpy side of table reads: the numpy functions the readers call, the
// structured dtype of a list of columns, the byte layout of its fields, the
// null-mask record and the masked-array wrapper.
//
// Every function here calls Python: call them only with no engine lock held.
// Errors raised by numpy propagate as nanobind::python_error.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/raw_buffer_py.h"
#include "hdu_table/columns.h"
#include "hdu_table/numpy_codes.h"

namespace hdu_table::read {

// Borrowed handles to numpy objects, imported once and kept for the life of
// the process.
struct NumpyApi {
    nanobind::handle numpy;
    nanobind::handle empty;
    nanobind::handle zeros;
    nanobind::handle dtype;
    nanobind::handle masked_array;  // numpy.ma.MaskedArray
    nanobind::handle nomask;        // numpy.ma.nomask
};
const NumpyApi& numpy_api();

// numpy.dtype(code) for a simple code.
nanobind::object numpy_dtype(const std::string& code);

// numpy.dtype([(name, code[, shape]), ...]) of the columns, with scaling when
// `scale` (the complex-scaling ValueError propagates).
nanobind::object build_numpy_dtype(const std::vector<columns::Column>& columns, bool scale);

// Same, from codes already chosen, one per column.
nanobind::object build_numpy_dtype_from_codes(const std::vector<columns::Column>& columns,
                                              const std::vector<FieldCode>& codes);

// numpy.<func>(shape, dtype) with `shape` a tuple of ints.
nanobind::object new_array(nanobind::handle func, const std::vector<uint64_t>& shape, nanobind::handle dtype);

// (byte offset, byte size) of each column's field in one record of `dtype`
// (dtype.fields[name]).
std::vector<std::pair<uint64_t, uint64_t>> numpy_field_layout(nanobind::handle dtype,
                                                              const std::vector<columns::Column>& columns);
std::vector<std::pair<uint64_t, uint64_t>> numpy_field_layout(nanobind::handle dtype,
                                                              const std::vector<std::string>& names);

// The null mask of one read_table call.
struct MaskArray {
    std::vector<std::pair<uint64_t, uint64_t>> field_layout;
    nanobind::object mask;
    uint64_t itemsize = 0;
};

// numpy.ma.MaskedArray(array, mask or numpy.ma.nomask).
nanobind::object wrap_masked(nanobind::handle array, std::optional<nanobind::handle> mask);

// A writable C-contiguous view of a fresh result array, checked to hold
// exactly `expected` bytes (ValueError "numpy buffer size {} != expected {}").
common::RawBuffer acquire_exact(nanobind::handle array, uint64_t expected);

// dtype.itemsize as an integer.
uint64_t dtype_itemsize(nanobind::handle dtype);

}  // namespace hdu_table::read
