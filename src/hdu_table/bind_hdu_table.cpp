#include <nanobind/nanobind.h>

#include "hdu_table/table_hdu.h"
#include "lib/binders.h"
#include "lib/placeholder.h"

namespace nb = nanobind;

void bind_hdu_table(nb::module_& m) {
    nb::class_<hdu_table::TableHDU, hdu::HDU>(m, "TableHDU");
    bind_placeholder<41>(m, "ColumnSubset");
    bind_placeholder<42>(m, "SingleColumnSubset");
    bind_placeholder<43>(m, "TableIter");
}
