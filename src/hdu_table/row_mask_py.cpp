/*
 * Tells whether a row key is a numpy bool array and turns one into ascending row numbers, testing
 * type, then shape, before it reads a byte of the mask.
 */
#include "hdu_table/row_mask_py.h"

#include <nanobind/stl/string.h>

#include "common/errors.h"
#include "common/raw_buffer_py.h"

namespace nb = nanobind;

namespace hdu_table::read {

namespace {

// Written as Python prints a tuple: (5,) for one dimension, with the comma kept, (2, 3) for two,
// () for none.
std::string shape_text(nb::handle shape) {
    std::string s = "(";
    const size_t n = nb::len(shape);
    for (size_t i = 0; i < n; ++i) {
        s += std::to_string(nb::cast<int64_t>(shape[i]));
        if (i + 1 < n || n == 1) s += ",";
        if (i + 1 < n) s += " ";
    }
    return s + ")";
}

}  // namespace

bool is_bool_array(nb::handle key) {
    // The reference is released on purpose, so nothing is dropped at process exit, when the
    // interpreter may be gone.
    static nb::handle ndarray = nb::object(nb::module_::import_("numpy").attr("ndarray")).release();
    if (!nb::isinstance(key, ndarray)) return false;
    nb::object kind = key.attr("dtype").attr("kind");
    return nb::cast<std::string>(kind) == "b";
}

std::optional<std::vector<uint64_t>> mask_rows(nb::handle key, uint64_t nrows) {
    if (!is_bool_array(key)) return std::nullopt;
    nb::object shape = key.attr("shape");
    // The number of dimensions is tested first, so shape[0] is not read for a zero-dimensional
    // array.
    if (nb::len(shape) != 1 || nb::cast<uint64_t>(shape[0]) != nrows)
        throw common::ValueError("boolean row mask has shape " + shape_text(shape) + " but the table has " +
                                 std::to_string(nrows) + " rows; " + kRowMaskRule);
    // A masked array's own data: its mask says nothing about the rows.
    nb::object plain = nb::module_::import_("numpy").attr("ascontiguousarray")(key, "bool");
    // The contiguous copy or view has one byte per row, so p[r] belongs to row r even when the key
    // was a strided slice.
    const common::RawBuffer buf = common::RawBuffer::acquire_readonly(plain.ptr());
    std::vector<uint64_t> rows;
    const uint8_t* p = buf.data();
    for (uint64_t r = 0; r < nrows; ++r)
        if (p[r]) rows.push_back(r);
    return rows;
}

void refuse_bool_key(const std::string& message) { throw common::ValueError(message + "; " + kRowMaskRule); }

}  // namespace hdu_table::read
