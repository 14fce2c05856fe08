// ImageHDU.extend: grows the slow axis (numpy axis 0, the header's highest
// NAXISn) and writes new pixels into it.
//
// Every input check and conversion runs first (Python work, including the
// buffer view of the converted pixels). Then, under the file's mutation
// lock and with no Python: room is made (the later HDUs shift, or the file
// is extended when the image is last), the padding of the old last block
// is zeroed, the NAXISn card is rewritten in place through the header
// transaction, and the pixels are written, with the interpreter lock
// released when that is large (lib/interpreter_lock_py.h). When another
// thread committed a header change after the header was read, nothing is
// written and the call starts again from the new header. Any failure after
// the file first changed sets the taint flag. When the shape does not
// change the call is a plain write (no taint on failure).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "hdu_image/image_hdu.h"

namespace hdu_image {

// Errors before anything changes: the taint error, the header errors of
// parse_image_hdu_shape, the masked-fill and dtype errors, ValueError
// "data has {} axes, HDU has {}", "start has {} components, expected {}",
// "start[{}] must be >= 0, got {}", "axis {}: start ({}) + data shape ({})
// exceeds HDU dim ({}); extend only grows the slow axis (numpy axis 0)",
// "header missing NAXIS{n}", RuntimeError when the image's header changed
// between the checks and the locked part. Then OsError from the growth
// (the growth functions taint on a partial move), "header write failed
// mid-stream during extend: {}; the on-disk file may be inconsistent —
// close this FITS object and reopen the file to recover", or the pixel
// write's errors (tainted). The caller holds the HDU's exclusive borrow.
void extend_image(const ImageHDU& hdu, nanobind::handle data, const std::optional<std::vector<int64_t>>& start);

}  // namespace hdu_image
