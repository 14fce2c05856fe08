// Argument conversion shared by the FITS creation methods: done before the
// body runs; a failure raises TypeError or ValueError naming the argument
// and nothing is written.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "lib/pyargs_py.h"

namespace fits::args {

inline std::string py_type_name(nanobind::handle h) {
    return nanobind::cast<std::string>(nanobind::handle(reinterpret_cast<PyObject*>(Py_TYPE(h.ptr()))).attr("__name__"));
}

// An integer (anything with __index__) that fits a signed 64-bit integer.
inline int64_t int64_arg(nanobind::handle h, const char* name, const char* expected = "int") {
    if (!pyargs::index_check(h.ptr()))
        throw common::TypeError(std::string("argument '") + name + "' must be " + expected + ", not " + py_type_name(h));
    PyObject* n = pyargs::number_index(h.ptr());
    if (!n) throw nanobind::python_error();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n, &overflow);
    Py_DECREF(n);
    if (v == -1 && PyErr_Occurred()) throw nanobind::python_error();
    if (overflow)
        throw common::ValueError(std::string("argument '") + name + "' does not fit in a signed 64-bit integer");
    return v;
}

inline std::optional<int64_t> opt_int64_arg(nanobind::handle h, const char* name) {
    if (h.is_none()) return std::nullopt;
    return int64_arg(h, name, "int or None");
}

inline std::optional<std::string> opt_str_arg(nanobind::handle h, const char* name) {
    if (h.is_none()) return std::nullopt;
    if (!PyUnicode_Check(h.ptr()))
        throw common::TypeError(std::string("argument '") + name + "' must be str or None, not " + py_type_name(h));
    return nanobind::cast<std::string>(h);
}

// A dict (subclasses included) or None; anything else is a TypeError.
inline nanobind::handle opt_dict_arg(nanobind::handle h, const char* name) {
    if (h.is_none() || PyDict_Check(h.ptr())) return h;
    throw common::TypeError(std::string("argument '") + name + "' must be dict or None, not " + py_type_name(h));
}

// A sequence of integers; a str is refused.
inline std::vector<int64_t> int64_list_arg(nanobind::handle h, const char* name) {
    if (PyUnicode_Check(h.ptr()) || !PySequence_Check(h.ptr()))
        throw common::TypeError(std::string("argument '") + name + "' must be a sequence of int, not " + py_type_name(h));
    std::vector<int64_t> out;
    nanobind::object seq = nanobind::steal(PySequence_Fast(h.ptr(), "not a sequence"));
    if (!seq.is_valid()) throw nanobind::python_error();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nanobind::handle item = PySequence_Fast_GET_ITEM(seq.ptr(), i);
        if (!pyargs::index_check(item.ptr()))
            throw common::TypeError(std::string("argument '") + name + "' must be a sequence of int; item " +
                                    std::to_string(i) + " is " + py_type_name(item));
        out.push_back(int64_arg(item, name));
    }
    return out;
}

}  // namespace fits::args
