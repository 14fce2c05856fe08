#include <nanobind/nanobind.h>

#include "hdu_table_compressed/compressed_table_hdu.h"
#include "lib/binders.h"
#include "lib/placeholder.h"

namespace nb = nanobind;

void bind_hdu_table_compressed(nb::module_& m) {
    nb::class_<hdu_table_compressed::CompressedTableHDU, hdu_table::TableHDU>(m, "CompressedTableHDU");
    bind_placeholder<81>(m, "CompressedTableAppendContext");
    bind_placeholder<82>(m, "CompressedSingleColumnSubset");
    bind_placeholder<83>(m, "CompressedColumnSubset");
}
