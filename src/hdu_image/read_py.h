// ImageHDU reads: the whole image and numpy-style selections.
//
// Python work first (metadata, numpy.empty, the buffer view), then the
// storage lock for the I/O only (pread straight into the array's memory),
// then, with no lock held, the in-place byte swap and the scaling through
// numpy. Every size is computed with checked arithmetic and the bytes to
// read are bounded by the file length before the array is allocated.
#pragma once

#include <nanobind/nanobind.h>

#include "hdu_image/image_hdu.h"

namespace hdu_image {

// ImageHDU.read(scale=, mask_blank=). Metadata from the cache (taint error
// only on a miss); ValueError "HDU has NAXIS=0 (no data section)", the
// mask_blank refusal on a float BITPIX, "unsupported BITPIX {}"; OsError
// "file is closed", "file lock poisoned", the cut-short message of
// hdu::require_readable (the HDU, the bytes wanted, the file's length) for
// a data unit cut short, or the system's text. An image with no bytes
// never touches the file.
nanobind::object read_image(const ImageHDU& hdu, bool scale, bool mask_blank);

// ImageHDU[key]: one read per contiguous run, always scaled, no mask; a
// numpy scalar when every axis is indexed by an integer; an empty
// selection returns an empty array of the native dtype without I/O.
// Errors as read_image plus those of normalize_slice_key.
nanobind::object read_image_selection(const ImageHDU& hdu, nanobind::handle key);

}  // namespace hdu_image
