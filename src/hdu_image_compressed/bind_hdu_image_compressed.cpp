#include <nanobind/nanobind.h>

#include "hdu_image_compressed/compressed_image_hdu.h"
#include "lib/binders.h"
#include "lib/placeholder.h"

namespace nb = nanobind;

void bind_hdu_image_compressed(nb::module_& m) {
    nb::class_<hdu_image_compressed::CompressedImageHDU, hdu_image::ImageHDU>(m, "CompressedImageHDU");
    bind_placeholder<71>(m, "CompressedImageExtendContext");
}
