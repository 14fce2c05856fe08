// The one place where engine errors become Python exceptions.
#include <nanobind/nanobind.h>

#include "common/errors.h"
#include "lib/binders.h"

namespace nb = nanobind;

void bind_errors(nb::module_&) {
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const common::OsError& e) {
            PyErr_SetString(PyExc_OSError, e.what());
        } catch (const common::ValueError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const common::TypeError& e) {
            PyErr_SetString(PyExc_TypeError, e.what());
        } catch (const common::KeyError& e) {
            PyErr_SetObject(PyExc_KeyError, nb::str(e.what()).ptr());
        } catch (const common::IndexError& e) {
            PyErr_SetString(PyExc_IndexError, e.what());
        } catch (const common::NotImplementedError& e) {
            PyErr_SetString(PyExc_NotImplementedError, e.what());
        } catch (const common::RuntimeError& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        } catch (const common::BufferError& e) {
            PyErr_SetString(PyExc_BufferError, e.what());
        } catch (const common::InternalError& e) {
            PyErr_SetString(PyExc_SystemError, e.what());
        }
    });
}
