// CompressedImageHDU.write(data): the Python face of the whole-image write.
//
// Python work first (masked input, numpy conversion to one contiguous
// big-endian array of the stored type, shape and dtype checks), then the
// encoding of every tile with no Python, then the data-unit replacement
// (write.h) and the clearing of the tile cache. Any refusal before the
// replacement leaves the file byte-identical.
#pragma once

#include <nanobind/nanobind.h>

#include "hdu_image_compressed/compressed_image_hdu.h"
#include "hdu_image_compressed/write.h"

namespace hdu_image_compressed {

// The input as one C-contiguous numpy array of the stored pixels in the
// machine's order ("=u1", "=i2", "=i4", "=i8", "=f4", "=f8"; the encoder
// takes it with PixelOrder::Native), after the
// masked-array fill (NaN, or ZBLANK for integer images), the shape check
// (ValueError "compressed image write: input shape {} != image shape {}")
// and, for integer images, the dtype rule (the stored type, or the scaled
// unsigned type under the unsigned convention; ValueError "compressed image
// write: input dtype '{}{}' does not match the HDU's ZBITPIX={} (expected
// '{}{}'{})"). Calls numpy.
nanobind::object prepare_compressed_input(nanobind::handle data, const common::Cards& cards,
                                          const CompressedImageMeta& meta);

// The big-endian numpy type code of the stored pixels (">u1" ... ">f8").
const char* be_type(int32_t zbitpix);

// An integer image's input in its stored type: the array itself when it
// has that type, the reverse of the unsigned convention for the scaled
// unsigned type; ValueError "compressed image write: input dtype ..."
// otherwise. Calls numpy.
nanobind::object normalize_compressed_input_dtype(nanobind::handle array, const CompressedImageMeta& meta);

// The settings kept from creation (gzip level, quantize level); OsError
// "compress config lock poisoned" / "quantize config lock poisoned".
write::KeptSettings kept_settings(const CompressedImageHDU& hdu);

// CompressedImageHDU.write(data) after the argument checks and the guard.
void write_compressed_image(const CompressedImageHDU& hdu, nanobind::handle data);

}  // namespace hdu_image_compressed
