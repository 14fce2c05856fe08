// An acquired buffer view of a Python object (numpy array), released when
// destroyed. Creating and destroying one calls Python: never do either while
// an engine lock is held. Using data()/size() in between needs no Python.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace common {

class RawBuffer {
public:
    // PyObject_GetBuffer(object, flags). On failure raises the pending Python
    // error (numpy's BufferError, ...) as nanobind::python_error, or
    // ValueError "buffer acquisition failed" when none is pending.
    static RawBuffer acquire_with_flags(PyObject* object, int flags);
    // Readers filling a fresh output array.
    static RawBuffer acquire_writable(PyObject* object) { return acquire_with_flags(object, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE); }
    // Writers reading the caller's input.
    static RawBuffer acquire_readonly(PyObject* object) { return acquire_with_flags(object, PyBUF_C_CONTIGUOUS); }

    RawBuffer(RawBuffer&& o) noexcept : view_(o.view_) { o.view_ = nullptr; }
    RawBuffer& operator=(RawBuffer&&) = delete;
    RawBuffer(const RawBuffer&) = delete;
    ~RawBuffer();

    uint8_t* data() const { return static_cast<uint8_t*>(view_->buf); }
    size_t size() const { return static_cast<size_t>(view_->len); }
    Py_buffer* view() const { return view_; }

private:
    explicit RawBuffer(Py_buffer* v) : view_(v) {}
    Py_buffer* view_;
};

}  // namespace common
