// Conversion of Python arguments, shared by every binding: strict where the
// binding layer must not coerce (a bool that refuses 1, a str that refuses
// bytes). Conversion is done before a method's body runs; a failure raises
// TypeError, ValueError or OverflowError naming the argument (through the
// one translator, lib/bind_errors.cpp) and nothing is written.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"

namespace pyargs {

// True for a numpy boolean scalar (type "numpy.bool" since numpy 2,
// "numpy.bool_" before). Decided by the type's name, not by numpy: numpy
// 1.x still lets its bool act as an integer index, so callers test this
// before the integer protocol. No Python call.
inline bool is_numpy_bool(nanobind::handle h) {
    const char* n = Py_TYPE(h.ptr())->tp_name;
    return std::strcmp(n, "numpy.bool") == 0 || std::strcmp(n, "numpy.bool_") == 0;
}

// A Python bool or a numpy boolean scalar.
inline bool is_bool_like(nanobind::handle h) { return PyBool_Check(h.ptr()) || is_numpy_bool(h); }

// PyNumber_Index with a numpy bool taken as the Python bool of the same
// truth, and PyIndex_Check to match: numpy 1.x lets its bool act as an
// integer index (with a warning), numpy 2 refuses it, so without this the
// outcome would follow numpy's version. New reference, or null with the
// error set.
inline PyObject* number_index(PyObject* o) {
    if (is_numpy_bool(o)) return PyNumber_Index(PyObject_IsTrue(o) == 1 ? Py_True : Py_False);
    return PyNumber_Index(o);
}
inline bool index_check(PyObject* o) { return PyIndex_Check(o) || is_numpy_bool(o); }

// An integer key (anything with __index__, never a bool) as a signed
// 64-bit integer; nothing for any other object or a value out of range (the
// error is cleared). For keys whose other forms are tried next.
inline std::optional<int64_t> int64_key(nanobind::handle h) {
    if (is_bool_like(h)) return std::nullopt;
    PyObject* index = number_index(h.ptr());
    if (!index) {
        PyErr_Clear();
        return std::nullopt;
    }
    const long long v = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return static_cast<int64_t>(v);
}

// Every item of an iterable key, consumed once; nothing when iteration
// cannot start (a bool included; the error is cleared). An error raised
// while iterating propagates.
inline std::optional<std::vector<nanobind::object>> iterable_items(nanobind::handle h) {
    namespace nb = nanobind;
    if (is_bool_like(h)) return std::nullopt;
    nb::object iter = nb::steal(PyObject_GetIter(h.ptr()));
    if (!iter.is_valid()) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::vector<nb::object> items;
    for (;;) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        items.push_back(nb::steal(item));
    }
    return items;
}

// The name of the object's type as Python prints it in its own messages
// ("int", "float64", "NoneType").
inline std::string py_type_name(nanobind::handle h) {
    return nanobind::cast<std::string>(
        nanobind::handle(reinterpret_cast<PyObject*>(Py_TYPE(h.ptr()))).attr("__name__"));
}

// The value of a Python bool or a numpy boolean scalar; none for anything
// else.
inline std::optional<bool> bool_value(nanobind::handle h) {
    if (h.ptr() == Py_True) return true;
    if (h.ptr() == Py_False) return false;
    if (is_numpy_bool(h)) return PyObject_IsTrue(h.ptr()) == 1;
    return std::nullopt;
}

// A Python bool or a numpy boolean scalar; anything else is TypeError naming
// the argument.
inline bool bool_arg(nanobind::handle h, const char* name) {
    if (auto b = bool_value(h)) return *b;
    throw common::TypeError(std::string("argument '") + name + "' must be bool, not " + py_type_name(h));
}

inline std::string str_arg(nanobind::handle h, const char* name) {
    if (!PyUnicode_Check(h.ptr()))
        throw common::TypeError(std::string("argument '") + name + "' must be str, not " + py_type_name(h));
    return nanobind::cast<std::string>(h);
}

// columns= of the table reads: None, or a sequence of str (a single str is
// refused rather than taken as a sequence of characters).
inline std::optional<std::vector<std::string>> columns_arg(nanobind::handle h) {
    namespace nb = nanobind;
    if (h.is_none()) return std::nullopt;
    if (PyUnicode_Check(h.ptr()))
        throw common::TypeError("argument 'columns': expected a sequence of str, not str");
    nb::object iter = nb::steal(PyObject_GetIter(h.ptr()));
    if (!iter.is_valid()) {
        PyErr_Clear();
        throw common::TypeError("argument 'columns': expected a sequence of str, not " + py_type_name(h));
    }
    std::vector<std::string> names;
    for (;;) {
        nb::object item = nb::steal(PyIter_Next(iter.ptr()));
        if (!item.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        if (!PyUnicode_Check(item.ptr()))
            throw common::TypeError("argument 'columns': expected a sequence of str, found " + py_type_name(item));
        names.push_back(nb::cast<std::string>(item));
    }
    return names;
}

// chunksize= of the table iterators: None, or a non-negative integer.
inline std::optional<uint64_t> chunksize_arg(nanobind::handle h) {
    namespace nb = nanobind;
    if (h.is_none()) return std::nullopt;
    nb::object index = nb::steal(number_index(h.ptr()));
    if (!index.is_valid()) throw nb::python_error();
    unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
    return static_cast<uint64_t>(v);
}

// An iterator (a generator, iter(...), map(...)) read once into a list;
// any other object as it is. A call that may start again (when another
// thread changed the header meanwhile) takes its row keys through this, so
// that every attempt sees the same rows.
inline nanobind::object reusable(nanobind::handle h) {
    namespace nb = nanobind;
    if (!PyIter_Check(h.ptr())) return nb::borrow(h);
    PyObject* items = PySequence_List(h.ptr());
    if (!items) throw nb::python_error();
    return nb::steal(items);
}

// rows= of the table reads: None means every row. Keep the result alive
// for the whole read (pass it straight into the call).
inline std::optional<nanobind::object> optional_rows(nanobind::handle rows) {
    if (rows.is_none()) return std::nullopt;
    return reusable(rows);
}

// An unsigned 64-bit int: OverflowError for a negative int, TypeError for
// anything that is not an int.
inline uint64_t u64_arg(nanobind::handle h, const char* name) {
    if (!PyLong_Check(h.ptr()))
        throw common::TypeError(std::string("argument '") + name + "' must be int, not " + py_type_name(h));
    const unsigned long long v = PyLong_AsUnsignedLongLong(h.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        throw common::OverflowError(std::string("argument '") + name +
                                    "': value out of range for an unsigned 64-bit integer");
    }
    return v;
}

// An integer (anything with __index__) that fits a signed 64-bit integer.
inline int64_t int64_arg(nanobind::handle h, const char* name, const char* expected = "int") {
    if (!index_check(h.ptr()))
        throw common::TypeError(std::string("argument '") + name + "' must be " + expected + ", not " + py_type_name(h));
    PyObject* n = number_index(h.ptr());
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
        if (!index_check(item.ptr()))
            throw common::TypeError(std::string("argument '") + name + "' must be a sequence of int; item " +
                                    std::to_string(i) + " is " + py_type_name(item));
        out.push_back(int64_arg(item, name));
    }
    return out;
}

}  // namespace pyargs
