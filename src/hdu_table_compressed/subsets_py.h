// The deferred column handles returned by CompressedTableHDU[name] and
// CompressedTableHDU[[names]] (see hdu_table/subsets_py.h for what a handle
// holds and how it is borrowed).
#pragma once

#include "hdu_table/subsets_py.h"

namespace hdu_table_compressed {

class CompressedTableHDU;

using CompressedColumnSubset = hdu_table::ColumnsHandle<CompressedTableHDU>;
using CompressedSingleColumnSubset = hdu_table::ColumnHandle<CompressedTableHDU>;

}  // namespace hdu_table_compressed
