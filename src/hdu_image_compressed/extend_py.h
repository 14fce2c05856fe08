// CompressedImageHDU.extend(data): the Python face of extending along the
// slow axis (extend.h) and of buffering inside extending() (extending.h).
//
// The input is checked and converted with no engine lock held: the masked
// fill, numpy's contiguous copy, the axis checks, the dtype rule of
// integer images, and a copy of the stored big-endian pixels that the
// buffer or the engine owns (the caller may reuse its array at once).
#pragma once

#include <nanobind/nanobind.h>

#include "hdu_image_compressed/compressed_image_hdu.h"

namespace hdu_image_compressed {

// ValueErrors: "compressed HDU has ZNAXIS=0 (no image data)"; inside a
// context "compressed extending(): input must have at least 1 axis",
// "compressed extending(): data.shape[0] must be > 0"; "compressed extend:
// input has {} axes, HDU has {}", "compressed extend: data.shape[0] must be
// > 0", "compressed extend: data shape[{}]={} != image shape[{}]={} (only
// the slow axis (numpy axis 0) can grow)", the dtype rule; then the
// engine's or the buffer's errors.
void extend_compressed_image(const CompressedImageHDU& hdu, nanobind::handle data);

}  // namespace hdu_image_compressed
