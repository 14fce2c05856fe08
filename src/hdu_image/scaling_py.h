// Read-side value functions shared by the image and compressed-image
// readers: BSCALE/BZERO scaling, the BLANK mask and the masked-array
// wrapper. They take plain values and arrays, never an HDU. All of them
// call numpy through the interpreter: never call them with an engine lock
// held. numpy's errors propagate as nanobind::python_error.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>

#include "hdu_image/types.h"

namespace hdu_image {

// Physical values from stored ones. Takes ownership of `array` (a fresh
// array of the BITPIX-native dtype that nobody else references): a
// writable one is transformed in place where the result type allows.
//   None           the array itself
//   UnsignedTrick  sign bit flipped, viewed as the scaled dtype ("i1",
//                  "u2", "u4", "u8"): exact, no floating point; a float
//                  BITPIX is an InternalError
//   General        float64: stored x bscale + bzero
nanobind::object apply_image_scaling(nanobind::object array, int32_t bitpix, ImageScalingKind kind, double bscale,
                                     double bzero);

// array == blank (on stored values, before scaling) when a BLANK is given;
// nothing otherwise.
std::optional<nanobind::object> compute_blank_mask_from_value(std::optional<int64_t> blank, nanobind::handle array);

// numpy.ma.MaskedArray(array, mask), with numpy.ma.nomask when no mask is
// given, so callers that asked for masking always get a masked array.
nanobind::object wrap_in_masked_array(nanobind::object array, const std::optional<nanobind::object>& mask);

}  // namespace hdu_image
