// CompressedImageHDU item assignment (hdu[key] = value): the Python face of
// the region update (region_update.h).
//
// Python work first, with no engine lock held: the key normalised over the
// image's dims, the masked fill, the shape check (no broadcasting) and the
// conversion of the value to the stored pixels in big-endian order; a
// scalar is converted from physical to stored values as the plain image's
// item assignment converts it. Then the engine, which runs no Python.
#pragma once

#include <nanobind/nanobind.h>

#include "hdu_image_compressed/compressed_image_hdu.h"

namespace hdu_image_compressed {

// hdu[key] = value after the guard. A key selecting nothing returns before
// the value is looked at. ValueError "compressed __setitem__: value shape {}
// does not match selection shape {}", the dtype rule of integer images
// (normalize_compressed_input_dtype), the key's and the scalar
// conversion's errors, then those of region::update_region.
void setitem_compressed_image(const CompressedImageHDU& hdu, nanobind::handle key, nanobind::handle value);

}  // namespace hdu_image_compressed
