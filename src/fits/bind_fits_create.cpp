#include "fits/bind_fits_parts_py.h"

namespace fits {

void bind_fits_create(nanobind::class_<FITS>&) {}

}  // namespace fits
