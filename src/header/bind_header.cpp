#include <nanobind/nanobind.h>

#include "lib/binders.h"
#include "lib/placeholder.h"

namespace nb = nanobind;

void bind_header(nb::module_& m) {
    bind_placeholder<21>(m, "FITSHeader");
    bind_placeholder<22>(m, "FITSHeaderEdit");
}
