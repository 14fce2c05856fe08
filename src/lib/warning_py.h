// Warnings and reports from places that cannot raise (destructors, the
// drop of an object): they must leave no exception set, and must not lose
// one that is already being raised (a drop during an unwinding).
//
// Each needs the interpreter lock (an attached thread state) and is called
// with no engine lock held: the warning filters and hooks run Python code.
#pragma once

#include <Python.h>

#include <string>

#include "lib/interpreter_lock_py.h"

namespace lib {

// Runs `report` with any exception that is already being raised set
// aside, and puts it back afterwards. Where nothing may unwind: the warning
// and the unraisable hook may run Python code (a logging handler), inside
// which the interpreter may stop this thread at its exit.
template <class Report>
void keeping_raised_exception(Report&& report) {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* saved = PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
#endif
    call_python_where_nothing_unwinds(report);
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(saved);
#else
    PyErr_Restore(type, value, tb);
#endif
}

// A UserWarning with `message`; a warning turned into an error (or any
// failure to warn) goes to sys.unraisablehook instead.
void warn_unraisable(const std::string& message) noexcept;

// Makes common::warn_user (common/user_warning.h) issue such warnings.
// Called once when the module loads.
void install_user_warning_hook() noexcept;

}  // namespace lib
