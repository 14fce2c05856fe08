// The one place where engine errors become Python exceptions.
#include <nanobind/nanobind.h>

#include <cstring>
#include <exception>

#include "common/errors.h"
#include "lib/binders.h"
#include "lib/interpreter_lock_py.h"

namespace nb = nanobind;

namespace {

// Messages may quote card text, which comes from files and need not be
// valid UTF-8: undecodable bytes become U+FFFD instead of a second error.
void raise(PyObject* type, const char* what) {
    PyObject* msg = PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "replace");
    if (!msg) return;  // MemoryError is pending
    PyErr_SetObject(type, msg);
    Py_DECREF(msg);
}

// OSError(errno, strerror[, filename]), of the subclass Python picks for
// the errno, as the interpreter's own file errors are.
void raise_with_errno(const common::OsError& e) {
    PyObject* text = PyUnicode_DecodeUTF8(e.what(), static_cast<Py_ssize_t>(std::strlen(e.what())), "replace");
    PyObject* name = nullptr;
    if (text && *e.filename())
        name = PyUnicode_DecodeUTF8(e.filename(), static_cast<Py_ssize_t>(std::strlen(e.filename())), "replace");
    PyObject* args = nullptr;  // null with a MemoryError pending
    if (name) args = Py_BuildValue("(iOO)", e.error_number(), text, name);
    else if (text && !*e.filename()) args = Py_BuildValue("(iO)", e.error_number(), text);
    PyObject* error = args ? PyObject_Call(PyExc_OSError, args, nullptr) : nullptr;
    if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    Py_XDECREF(error);
    Py_XDECREF(args);
    Py_XDECREF(name);
    Py_XDECREF(text);
}

}  // namespace

void bind_errors(nb::module_&) {
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        if (!p) {  // no C++ exception
            lib::stop_if_stopped_by_interpreter();
            throw std::bad_exception();
        }
        try {
            std::rethrow_exception(p);
        } catch (const common::OsError& e) {
            if (e.error_number() != 0) raise_with_errno(e);
            else raise(PyExc_OSError, e.what());
        } catch (const common::ValueError& e) {
            raise(PyExc_ValueError, e.what());
        } catch (const common::TypeError& e) {
            raise(PyExc_TypeError, e.what());
        } catch (const common::KeyError& e) {
            raise(PyExc_KeyError, e.what());
        } catch (const common::IndexError& e) {
            raise(PyExc_IndexError, e.what());
        } catch (const common::NotImplementedError& e) {
            raise(PyExc_NotImplementedError, e.what());
        } catch (const common::RuntimeError& e) {
            raise(PyExc_RuntimeError, e.what());
        } catch (const common::BufferError& e) {
            raise(PyExc_BufferError, e.what());
        } catch (const common::OverflowError& e) {
            raise(PyExc_OverflowError, e.what());
        } catch (const common::InternalError& e) {
            raise(PyExc_SystemError, e.what());
        }
    });
}
