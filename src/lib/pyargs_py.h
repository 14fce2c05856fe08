// Strict conversion of Python arguments that the binding layer must not
// coerce (a bool that refuses 1, a str that refuses bytes).
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "common/errors.h"

namespace pyargs {

// A Python bool or a numpy boolean scalar; anything else is TypeError naming
// the argument.
inline bool bool_arg(nanobind::handle h, const char* name) {
    if (h.ptr() == Py_True) return true;
    if (h.ptr() == Py_False) return false;
    nanobind::handle tp = reinterpret_cast<PyObject*>(Py_TYPE(h.ptr()));
    std::string tname = nanobind::cast<std::string>(nanobind::str(tp.attr("__name__")));
    nanobind::object mod = nanobind::getattr(tp, "__module__", nanobind::none());
    if ((tname == "bool_" || tname == "bool") && !mod.is_none() && nanobind::cast<std::string>(nanobind::str(mod)) == "numpy")
        return PyObject_IsTrue(h.ptr()) == 1;
    throw common::TypeError(std::string("argument '") + name + "' must be bool, not " + tname);
}

inline std::string str_arg(nanobind::handle h, const char* name) {
    if (!PyUnicode_Check(h.ptr())) {
        std::string tname = nanobind::cast<std::string>(nanobind::handle(reinterpret_cast<PyObject*>(Py_TYPE(h.ptr()))).attr("__name__"));
        throw common::TypeError(std::string("argument '") + name + "' must be str, not " + tname);
    }
    return nanobind::cast<std::string>(h);
}

}  // namespace pyargs
