/*
 * Turns a Python index key into one AxisSlice per image axis, the form the selection planner
 * takes. normalize_slice_key flattens the key into entries and refuses a second ellipsis or too
 * many indices before it resolves anything. It then walks the entries with a running axis number,
 * giving slices to resolve_slice and the rest to resolve_int. Those two see one axis length each,
 * so the walk alone keeps entries and axes in step.
 */
#include "hdu_image/slice_key_py.h"

#include <string>

#include "common/errors.h"
#include "lib/pyargs_py.h"

namespace nb = nanobind;

namespace hdu_image {

namespace {

AxisSlice resolve_slice(PyObject* s, uint64_t length) {
    constexpr const char* kBadStep = "negative or zero step is not supported";
    // A zero step would fail inside PySlice_Unpack with the interpreter's own message.
    PyObject* st = reinterpret_cast<PySliceObject*>(s)->step;
    if (st != Py_None) {
        if (PyObject* idx = pyargs::number_index(st)) {
            int zero = PyObject_Not(idx);
            Py_DECREF(idx);
            if (zero == 1) throw common::ValueError(kBadStep);
        } else {
            // A step that is no integer is left to PySlice_Unpack below, which raises its own
            // error for it.
            PyErr_Clear();
        }
    }
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(s, &start, &stop, &step) < 0) throw nb::python_error();
    if (step <= 0) throw common::ValueError(kBadStep);
    // Clips both ends to the axis and counts the indices: [-3::2] on length 10 becomes start 7,
    // step 2, count 2 (7 and 9). An empty slice such as [8:3] gives count 0.
    Py_ssize_t count = PySlice_AdjustIndices(static_cast<Py_ssize_t>(length), &start, &stop, step);
    AxisSlice a;
    a.start = start < 0 ? 0 : static_cast<uint64_t>(start);
    a.step = static_cast<uint64_t>(step);
    a.count = count < 0 ? 0 : static_cast<uint64_t>(count);
    return a;
}

AxisSlice resolve_int(PyObject* item, uint64_t length) {
    long long v = -1;
    PyObject* idx = pyargs::number_index(item);
    if (idx) {
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(idx, &overflow);
        Py_DECREF(idx);
        // The reference is already gone; idx now serves as a success flag, so an integer beyond 64
        // bits ends in the same error as a non-integer.
        if (overflow != 0 || (v == -1 && PyErr_Occurred())) idx = nullptr;
    }
    if (!idx) {
        PyErr_Clear();
        throw common::ValueError("unsupported index type (expected int, slice, or Ellipsis)");
    }
    const int64_t len = static_cast<int64_t>(length);
    // On length 5, -1 becomes 4, while -6 becomes -1 and is refused; the message prints the index
    // as given.
    int64_t adj = v < 0 ? static_cast<int64_t>(v) + len : static_cast<int64_t>(v);
    if (adj < 0 || adj >= len)
        throw common::IndexError("index " + std::to_string(v) + " out of bounds for axis of size " +
                                 std::to_string(length));
    return AxisSlice{static_cast<uint64_t>(adj), 1, 1, true};
}

}  // namespace

std::vector<AxisSlice> normalize_slice_key(nb::handle key, const std::vector<uint64_t>& shape) {
    const size_t n = shape.size();
    std::vector<nb::handle> entries;
    if (PyTuple_Check(key.ptr())) {
        Py_ssize_t m = PyTuple_GET_SIZE(key.ptr());
        for (Py_ssize_t i = 0; i < m; ++i) entries.push_back(PyTuple_GET_ITEM(key.ptr(), i));
    } else {
        entries.push_back(key);
    }
    size_t ellipses = 0;
    for (auto e : entries)
        if (e.ptr() == Py_Ellipsis && ++ellipses > 1)
            throw common::ValueError("an index can only have a single ellipsis");
    const size_t explicit_count = entries.size() - ellipses;
    if (explicit_count > n)
        throw common::ValueError("too many indices for array: HDU has " + std::to_string(n) + " axes, got " +
                                 std::to_string(explicit_count) + " explicit");

    std::vector<AxisSlice> out;
    out.reserve(n);
    size_t axis = 0;
    for (auto e : entries) {
        if (e.ptr() == Py_Ellipsis) {
            // The check above keeps this difference from wrapping; with every axis named, the
            // ellipsis stands for no axis.
            for (size_t k = 0; k < n - explicit_count; ++k, ++axis) out.push_back({0, 1, shape[axis], false});
        } else if (PySlice_Check(e.ptr())) {
            out.push_back(resolve_slice(e.ptr(), shape[axis]));
            ++axis;
        } else {
            out.push_back(resolve_int(e.ptr(), shape[axis]));
            ++axis;
        }
    }
    for (; axis < n; ++axis) out.push_back({0, 1, shape[axis], false});
    return out;
}

}  // namespace hdu_image
