// The FITS class is bound in pieces: each adds its methods to the class.
#pragma once

#include <nanobind/nanobind.h>

#include "fits/fits_object_py.h"

namespace fits {

// create_image_hdu, create_table_hdu, create_ascii_table_hdu (bind_fits_create.cpp).
void bind_fits_create(nanobind::class_<FITS>& cls);
void bind_fits_create_ascii(nanobind::class_<FITS>& cls);
// write_image, write_table, write (bind_fits_writers.cpp).
void bind_fits_writers(nanobind::class_<FITS>& cls);

}  // namespace fits
