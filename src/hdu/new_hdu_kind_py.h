// What a new HDU becomes once a creation has appended it: its kind, and the
// maker of its Python object when that object keeps creation settings.
// Creators of every area hand one to the appender (fits/create_hdu_py.h),
// a compressed table's among them.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/layout.h"
#include "hdu/hdu.h"
#include "hdu/kind.h"

namespace hdu {

// `build` is set by creators whose HDU object keeps creation settings (a
// compressed image its configuration and quantization, a compressed table
// one configuration per column); when empty the object is made by
// make_hdu_object(kind, ...). `build` runs with no engine lock held and may
// call Python.
struct NewHduKind {
    HduKind kind = HduKind::Image;
    std::function<nanobind::object(Cards cards, uint64_t index, const std::string& filename,
                                   common::SharedOffsets offsets, const FileHandles& files)>
        build;
};

}  // namespace hdu
