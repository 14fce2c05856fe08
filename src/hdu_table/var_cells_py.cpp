/*
 * Turns the heap bytes of variable-length cells into Python strings, bytes or numpy arrays.
 * fill_var_cells walks the cells a HeapReader holds, lets build_value make each value and stores
 * it at the cell's output row; build_var_cell_value does the same for one cell without storing it.
 * Both take the element dtype from cell_dtype, and that dtype must belong to the same scaling kind
 * that build_value is given, since the kind decides how the output buffer is filled.
 */
#include "hdu_table/var_cells_py.h"

#include <cstring>

#include "common/errors.h"
#include "common/raw_buffer_py.h"
#include "hdu_table/cell_convert.h"
#include "hdu_table/numpy_codes.h"
#include "hdu_table/numpy_types_py.h"

namespace nb = nanobind;

namespace hdu_table::read {

using columns::Column;
using columns::ScalingKind;

namespace {

// numpy.empty(n, dtype) through the vectorcall protocol (the hot path of a
// read of many small cells).
nb::object empty_array(uint64_t n, nb::handle dtype) {
    // numpy.empty leaves the memory uninitialised, so build_value has to fill every element before
    // it returns the array.
    nb::object count = nb::int_(n);
    PyObject* args[2] = {count.ptr(), dtype.ptr()};
    PyObject* r = PyObject_Vectorcall(numpy_api().empty.ptr(), args, 2, nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// None for A, whose values are made without numpy, and bool for X, whose bits are unpacked to one
// byte each.
nb::object cell_dtype(const Column& c, ScalingKind kind) {
    if (c.letter == 'A') return nb::none();
    if (c.letter == 'X') return numpy_dtype("?");
    // The copy is made to look like a fixed column of one element, so the code returned is that of
    // a single heap element and carries no repeat or dims.
    Column fixed = c;
    fixed.var_kind.reset();
    fixed.dims.reset();
    fixed.repeat = 1;
    return numpy_dtype(field_code_for_kind(fixed, kind).code);
}

std::string mismatch(uint64_t got, uint64_t expected, uint64_t n, uint64_t size) {
    return "variable cell heap read length mismatch: got " + std::to_string(got) + " bytes, expected " +
           std::to_string(expected) + " (" + std::to_string(n) + " elements \u00d7 " + std::to_string(size) + ")";
}

// For A the length is taken from `bytes` and `nelem` is not looked at. For the other letters
// `nelem` must not be negative, as it is cast to unsigned, and for X it counts bits.
nb::object build_value(const Column& c, std::span<const uint8_t> bytes, int64_t nelem, uint64_t position,
                       bool as_bytes, ScalingKind kind, nb::handle dtype) {
    const uint64_t n = static_cast<uint64_t>(nelem);
    const char* data = reinterpret_cast<const char*>(bytes.data());
    switch (c.letter) {
        case 'A': {
            if (as_bytes) return nb::steal(PyBytes_FromStringAndSize(bytes.empty() ? "" : data, static_cast<Py_ssize_t>(bytes.size())));
            // Checked byte by byte before decoding, so that the error can name the column, the
            // cell's position and the offending byte.
            for (size_t i = 0; i < bytes.size(); ++i)
                if (bytes[i] & 0x80) throw common::ValueError(non_ascii_message(c.name, position, bytes[i], i));
            PyObject* s = PyUnicode_FromStringAndSize(bytes.empty() ? "" : data, static_cast<Py_ssize_t>(bytes.size()));
            if (!s) throw nb::python_error();
            return nb::steal(s);
        }
        case 'X': {
            nb::object arr = empty_array(n, dtype);
            if (n == 0) return arr;
            // Bits are rounded up to whole bytes: 10 bits give 1 + 1 = 2.
            const uint64_t expected = n / 8 + (n % 8 != 0 ? 1 : 0);
            if (bytes.size() != expected)
                throw common::OsError("variable X cell heap read length mismatch: got " + std::to_string(bytes.size()) +
                                      " bytes, expected " + std::to_string(expected) + " (ceil(" + std::to_string(n) +
                                      " bits / 8))");
            auto buf = common::RawBuffer::acquire_writable(arr.ptr());
            uint8_t* out = buf.data();
            // The first bit is the most significant one of its byte. Bit 10 is read from byte 1,
            // shifted right by 7 - 2 = 5.
            for (uint64_t i = 0; i < n; ++i) out[i] = (bytes[i >> 3] >> (7 - (i & 7))) & 1;
            return arr;
        }
        case 'B': case 'I': case 'J': case 'K': case 'E': case 'D': case 'C': case 'M': case 'L': break;
        default:
            throw common::InternalError(
                std::string("internal error: entered unreachable code: unsupported variable inner letter '") + c.letter +
                "'");
    }
    nb::object arr = empty_array(n, dtype);
    if (n == 0) return arr;
    const uint64_t size = *columns::bytes_per_element(c.letter);
    const uint64_t expected = n * size;  // bounded: the heap reader checked the cell's length
    if (bytes.size() != expected) throw common::OsError(mismatch(bytes.size(), expected, n, size));
    auto buf = common::RawBuffer::acquire_writable(arr.ptr());
    uint8_t* out = buf.data();
    if (c.letter == 'L') {
        // Anything but 'T' reads as false, a zero byte included.
        for (uint64_t i = 0; i < n; ++i) out[i] = bytes[i] == 'T';
    } else if (kind == ScalingKind::UnsignedTrick) {
        convert_unsigned_trick_cell(c.letter, n, bytes.data(), out);
    } else if (kind == ScalingKind::GeneralScaling) {
        // The results are doubles whatever the stored letter, so the array must have been created
        // with the dtype for this kind.
        convert_general_scaling_cell(c.letter, n, bytes.data(), reinterpret_cast<double*>(out), c.tscal, c.tzero);
    } else {
        copy_with_byteswap(bytes, std::span<uint8_t>(out, buf.size()), columns::byteswap_unit(c.letter));
    }
    return arr;
}

}  // namespace

nb::object build_var_cell_value(const Column& c, std::span<const uint8_t> bytes, int64_t nelem, uint64_t position,
                                bool as_bytes, ScalingKind kind) {
    nb::object dtype = cell_dtype(c, kind);
    return build_value(c, bytes, nelem, position, as_bytes, kind, dtype);
}

std::vector<char> inner_letters(const std::vector<Column>& selected) {
    std::vector<char> letters;
    letters.reserve(selected.size());
    for (const auto& c : selected) letters.push_back(c.letter);
    return letters;
}

void fill_var_cells(nb::handle result, const std::vector<Column>& selected, const std::vector<ScalingKind>& kinds,
                    const HeapReader& heap, bool as_bytes, bool single_column) {
    // Per selected column: the element dtype and the array the values go to.
    std::vector<nb::object> dtypes(selected.size());
    std::vector<nb::object> targets(selected.size());
    for (size_t k = 0; k < heap.size(); ++k) {
        const VarCell& cell = heap.cell(k);
        const size_t col = static_cast<size_t>(cell.column);
        const Column& c = selected[col];
        // Dtype and target are looked up at a column's first cell and reused for its later ones; a
        // column without cells in the heap pass is not looked up at all.
        if (!targets[col].is_valid()) {
            dtypes[col] = cell_dtype(c, kinds[col]);
            targets[col] = single_column ? nb::borrow(result) : result[nb::str(c.name.c_str(), c.name.size())];
        }
        nb::object value = build_value(c, heap.bytes(k), cell.nelem, cell.out_row, as_bytes, kinds[col], dtypes[col]);
        nb::object index = nb::int_(cell.out_row);
        if (PyObject_SetItem(targets[col].ptr(), index.ptr(), value.ptr()) != 0) throw nb::python_error();
    }
}

}  // namespace hdu_table::read
