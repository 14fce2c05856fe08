#include <nanobind/nanobind.h>

#include "lib/binders.h"
#include "lib/placeholder.h"

namespace nb = nanobind;

void bind_zimage(nb::module_& m) {
    bind_placeholder<61>(m, "Gzip1");
    bind_placeholder<62>(m, "Gzip2");
    bind_placeholder<63>(m, "Rice1");
    bind_placeholder<64>(m, "Hcompress1");
    bind_placeholder<65>(m, "Plio1");
    bind_placeholder<66>(m, "Quantize");
}
