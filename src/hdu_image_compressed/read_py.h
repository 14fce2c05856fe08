// CompressedImageHDU reads: the whole image and numpy-style selections.
//
// Python work first (metadata, numpy.empty, the buffer views), then the
// tile reads with no Python (each tile takes the cache and storage locks
// briefly, never both at once and never across a Python call), then, with
// no lock held, the mask and the scaling through numpy.
#pragma once

#include <nanobind/nanobind.h>

#include "hdu_image_compressed/compressed_image_hdu.h"

namespace hdu_image_compressed {

// CompressedImageHDU.read(scale=, mask_blank=). Errors: the metadata's
// (OsError "meta cache poisoned", parse ValueErrors, the taint OsError);
// the taint OsError; ValueError "mask_blank=True is not valid on float
// ZBITPIX ({}); ..."; "unsupported ZBITPIX {}"; tile errors (OsError for
// I/O and "file is closed", ValueError for damaged data and codecs).
nanobind::object read_compressed_image(const CompressedImageHDU& hdu, bool scale, bool mask_blank);

// CompressedImageHDU[key]: always scaled, no mask; a numpy scalar when
// every axis is indexed by an integer; decodes only the tiles the key
// takes pixels from. Errors as read plus those of normalize_slice_key.
nanobind::object slice_compressed_image(const CompressedImageHDU& hdu, nanobind::handle key);

}  // namespace hdu_image_compressed
