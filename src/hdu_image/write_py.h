// ImageHDU writes: an array stored whole or as a box at a per-axis start,
// inside the shape NAXISn already declares. The header is never changed.
//
// Validate, then write: every check and conversion (Python work) runs
// before the storage lock is taken; the strips then go out big-endian
// under one hold of that lock. A failure part-way leaves the earlier
// strips written and does NOT set the taint flag (callers that need the
// flag, such as extend, arm their own guard).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/raw_buffer_py.h"
#include "common/layout.h"
#include "common/storage.h"
#include "hdu/header_pin.h"
#include "hdu_image/selection.h"
#include "hdu_image/types.h"

namespace hdu_image {

// The `start=` argument: None -> absent; a str -> TypeError "Can't extract
// `str` to `Vec`"; any other sequence -> its items as signed 64-bit
// integers (the interpreter's conversion errors propagate).
std::optional<std::vector<int64_t>> extract_start(nanobind::handle start);

// The stored pixels of one box write, checked and ready: the buffer view
// of the converted array is held here (acquiring and releasing it calls
// Python: build and drop this object with no engine lock held).
struct PreparedWrite {
    std::optional<common::RawBuffer> view;  // empty: nothing to write
    std::vector<uint64_t> hdu_shape;
    std::vector<uint64_t> data_shape;
    std::vector<uint64_t> start;
    StripLayout layout;
    size_t elem = 0;
    bool swap = false;
};

// Checks a converted array (BITPIX-native kind and size) against the HDU:
// ValueError "data has {} axes, HDU has {}", "start has {} components,
// expected {}", "start[{}] must be >= 0, got {}", "axis {}: start ({}) +
// data shape ({}) exceeds HDU dim ({})"; an input with no elements gives an
// empty PreparedWrite before the byte-order check. Then "unrecognized
// dtype byteorder in '{}'", "data must be a C-contiguous numpy array (try
// np.ascontiguousarray): {type}: {message}", "buffer itemsize disagrees
// with dtype.itemsize", "buffer length disagrees with data shape", and
// ValueError when the HDU's size overflows 64 bits. Calls Python.
PreparedWrite prepare_stored_write(int32_t bitpix, std::vector<uint64_t> hdu_shape, nanobind::handle stored,
                                   const std::optional<std::vector<int64_t>>& start, uint64_t data_start);

// Writes the prepared strips under one hold of the storage lock, at the
// data start read under that lock (an earlier HDU's growth may have moved
// it since the write was prepared): OsError "file lock poisoned", "file is
// closed", or the system's text (strips written before a failure stay
// written; the taint flag is not touched). No Python.
void execute_stored_write(const PreparedWrite& w, const common::SharedStorage& storage,
                          const common::HduOffsets& offsets);

// The whole write of ImageHDU.write: header parse (parse_image_hdu_shape),
// masked input and dtype conversion (prepare_input_pixels), then
// prepare_stored_write and execute_stored_write, the last with the
// interpreter lock released (when the data is large) under a shared hold of
// the file's mutation lock. Calls Python; takes the storage lock once, with
// no Python inside it. False, with nothing written, when the header changed
// since `pin` was taken (hdu/header_pin.h): the caller starts again with a
// fresh snapshot.
bool write_image_data(const Cards& cards, const common::HduOffsets& offsets, const common::SharedStorage& storage,
                      nanobind::handle data, const std::optional<std::vector<int64_t>>& start,
                      const hdu::HeaderPin& pin);


}  // namespace hdu_image
