#include <nanobind/nanobind.h>

#include "hdu_image/image_hdu.h"
#include "lib/binders.h"

namespace nb = nanobind;

void bind_hdu_image(nb::module_& m) {
    nb::class_<hdu_image::ImageHDU, hdu::HDU>(m, "ImageHDU");
}
