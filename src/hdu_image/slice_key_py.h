// Normalisation of a numpy-style index key against an image shape; shared
// by image reads, item assignment and the compressed image. Calls Python
// (reads the key's items); holds no lock.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

#include "hdu_image/selection.h"

namespace hdu_image {

// One AxisSlice per axis of `shape` (numpy order). The key is an int (or
// any object with __index__), a slice with a positive step, Ellipsis, or a
// tuple of these; missing trailing axes and the Ellipsis select whole axes;
// a negative int counts from the end once. The first bad entry ends the
// call with ValueError "an index can only have a single ellipsis", "too
// many indices for array: HDU has {} axes, got {} explicit", "negative or
// zero step is not supported", "unsupported index type (expected int,
// slice, or Ellipsis)", or IndexError "index {} out of bounds for axis of
// size {}". Errors of a slice's own attributes propagate.
std::vector<AxisSlice> normalize_slice_key(nanobind::handle key, const std::vector<uint64_t>& shape);

}  // namespace hdu_image
