#include <nanobind/nanobind.h>

#include "checksum/bind_checksum_py.h"
#include "hdu_ascii_table/ascii_table_hdu.h"
#include "lib/binders.h"
#include "lib/placeholder.h"

namespace nb = nanobind;

void bind_hdu_ascii_table(nb::module_& m) {
    nb::class_<hdu_ascii_table::AsciiTableHDU, hdu::HDU>(m, "AsciiTableHDU");
    checksum::bind_checksum_methods_on<hdu_ascii_table::AsciiTableHDU>(m.attr("AsciiTableHDU"));
    bind_placeholder<51>(m, "AsciiSingleColumnSubset");
    bind_placeholder<52>(m, "AsciiColumnSubset");
}
