// Python-facing conversions of the compression settings, for binding code
// (bind_*.cpp / *_py.cpp) only: `compress=` values into CompressionConfigKind
// and `quantize=` objects into Quantize.
//
// The five algorithm classes and Quantize are bound directly on the records
// of compression_config.h (see bind_zimage.cpp), so nanobind::cast(record)
// makes the matching Python object and these functions read one back.
// Both call Python: call them with no engine lock held.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "common/errors.h"
#include "zimage/compression_config.h"

namespace zimage::compression_config {

template <class PyHandle>
CompressionConfigKind CompressionConfigKind::from_pyany(const PyHandle& value) {
    namespace nb = nanobind;
    const nb::handle obj(value);
    if (PyUnicode_Check(obj.ptr())) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
        if (text == nullptr) throw nb::python_error();
        return from_str(std::string_view(text, static_cast<size_t>(size)));
    }
    if (nb::isinstance<Gzip1>(obj)) return nb::cast<const Gzip1&>(obj);
    if (nb::isinstance<Gzip2>(obj)) return nb::cast<const Gzip2&>(obj);
    if (nb::isinstance<Rice1>(obj)) return nb::cast<const Rice1&>(obj);
    if (nb::isinstance<Hcompress1>(obj)) return nb::cast<const Hcompress1&>(obj);
    if (nb::isinstance<Plio1>(obj)) return nb::cast<const Plio1&>(obj);
    throw common::TypeError(
        "compress= must be a compression-config object (e.g. skyloom.Gzip1(...), skyloom.Gzip2(...), "
        "skyloom.Rice1(...), skyloom.Hcompress1(...), skyloom.Plio1(...)) or an algorithm name string (e.g. "
        "\"GZIP_1\", \"GZIP_2\", \"RICE_1\")");
}

template <class PyHandle>
Quantize Quantize::extract(const PyHandle& value) {
    namespace nb = nanobind;
    const nb::handle obj(value);
    if (!nb::isinstance<Quantize>(obj)) {
        throw common::TypeError("quantize= must be a skyloom.Quantize object or None, got '" +
                                std::string(nb::type_name(obj.type()).c_str()) + "'");
    }
    return nb::cast<const Quantize&>(obj);
}

}  // namespace zimage::compression_config
