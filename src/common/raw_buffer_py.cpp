/*
 * Acquires a Python buffer view into a heap-allocated Py_buffer and hands it to a RawBuffer, whose
 * destructor releases the view before freeing the struct.
 */
#include "common/raw_buffer_py.h"

#include <nanobind/nanobind.h>

#include <cstdlib>

#include "common/errors.h"

namespace common {

RawBuffer RawBuffer::acquire_with_flags(PyObject* object, int flags) {
    auto* view = static_cast<Py_buffer*>(std::calloc(1, sizeof(Py_buffer)));
    if (!view) throw std::bad_alloc();
    if (PyObject_GetBuffer(object, view, flags) != 0) {
        std::free(view);
        if (PyErr_Occurred()) throw nanobind::python_error();
        throw ValueError("buffer acquisition failed");
    }
    return RawBuffer(view);
}

// view_ is null after a move, so one holder alone releases.
RawBuffer::~RawBuffer() {
    if (view_) {
        PyBuffer_Release(view_);
        std::free(view_);
    }
}

}  // namespace common
