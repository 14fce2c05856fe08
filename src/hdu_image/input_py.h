// Write-side conversion of user input into stored pixels: masked arrays,
// the dtype rules and the reverse scaling transforms. Shared by the image
// writes, item assignment, extend and the compressed image. All of them
// call numpy: never call them with an engine lock held. numpy's errors
// (and an AttributeError for an object without `dtype`) propagate as
// nanobind::python_error.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

#include "hdu_image/types.h"

namespace hdu_image {

// A masked input turned into a plain array. When the HDU scales with
// general BSCALE/BZERO and the input holds physical float64 values, the
// masked positions are filled with a placeholder that converts cleanly
// (BZERO, stored 0) and `stored_mask` keeps them, so that
// apply_stored_blank can put BLANK into the stored array after the
// conversion, exactly (a 64-bit BLANK beyond 2^53 survives).
// `filled_blank` tells item assignment that a masked scalar is BLANK.
struct UnwrappedInput {
    nanobind::object array;
    nanobind::object stored_mask;  // None unless BLANK goes in after the conversion
    bool filled_blank = false;     // an integer image's masked positions were filled: `blank` holds BLANK
    int64_t blank = 0;
};

// Whether BLANK fits the stored type of an integer BITPIX.
bool blank_in_stored_range(int64_t blank, int32_t bitpix);

// A non-masked input is returned as it is; a masked array with no set
// mask element as its .data; otherwise filled: NaN for a float BITPIX,
// else BLANK expressed in the input's value space (the stored BLANK for
// native-dtype input or an unscaled HDU; BLANK + BZERO exactly in the
// unsigned type for the scaled unsigned dtype; the placeholder above for
// general scaling with float64 input; BLANK for anything else, which the
// dtype rules then refuse). `compressed` reads ZBITPIX and ZBLANK instead
// of BITPIX and BLANK. ValueError "header missing {}" (the BITPIX key),
// "MaskedArray input requires {} to be set in the header so masked
// positions can be filled with the sentinel value.  Set it at create time
// with `create_image_hdu(..., blank=<sentinel>)`, or fill the masked
// positions yourself before write." (the BLANK key), and the overflow
// message of reverse_general_scaling for a BLANK outside the stored range
// under general scaling.
UnwrappedInput unwrap_masked_input(nanobind::handle data, const Cards& cards, bool compressed);

// After the conversion: BLANK at the kept masked positions of `converted`
// (a fresh array the conversion made); `converted` unchanged otherwise.
nanobind::object apply_stored_blank(const UnwrappedInput& input, nanobind::object converted);

// The input as an array of the BITPIX-native dtype, tested in this order:
// float64 input under general scaling -> reverse_general_scaling (also on a
// float BITPIX, so physical values read back from a scaled float image are
// written back unchanged); the native kind and size -> the input object
// itself; the scaled unsigned dtype under the unsigned convention ->
// reverse_unsigned_trick; anything else -> ValueError "data dtype ({}{})
// does not match HDU BITPIX={} (expected '{}{}'{})" with the hint "", " or
// scaled '{}'" or " or scaled 'f8'". Byte order plays no part.
// ValueError "unsupported BITPIX {}".
nanobind::object normalize_input_dtype_for(nanobind::handle array, int32_t bitpix, double bscale, double bzero);
// The same with BITPIX from parse_image_hdu_shape and BSCALE/BZERO from
// parse_bscale_bzero (so the strict header errors apply).
nanobind::object normalize_input_dtype(const Cards& cards, nanobind::handle array);

// Stored integers from the scaled unsigned dtype (the sign bit flipped,
// viewed as u1, i2, i4, i8). A float BITPIX is an InternalError.
nanobind::object reverse_unsigned_trick(nanobind::handle array, int32_t bitpix);

// (a - bzero) / bscale in float64; a float BITPIX casts to f4/f8 with no
// checks; an integer BITPIX refuses non-finite results (ValueError "cannot
// write non-finite values (NaN/Inf) to integer BITPIX={} HDU with
// BSCALE/BZERO scaling: reverse transform produced non-finite stored
// values"), rounds half to even and refuses values outside the stored
// range (ValueError "values overflow BITPIX={} stored range [{}, {}] after
// reverse BSCALE/BZERO transform (rounded half-to-even)").
nanobind::object reverse_general_scaling(nanobind::handle array, int32_t bitpix, double bscale, double bzero);

// unwrap_masked_input, normalize_input_dtype and apply_stored_blank in one:
// the stored pixels of an uncompressed image write.
nanobind::object prepare_input_pixels(nanobind::handle data, const Cards& cards);

}  // namespace hdu_image
