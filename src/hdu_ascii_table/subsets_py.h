// The deferred column handles returned by AsciiTableHDU[name] and
// AsciiTableHDU[[names]] (see hdu_table/subsets_py.h for what a handle
// holds and how it is borrowed).
#pragma once

#include "hdu_table/subsets_py.h"

namespace hdu_ascii_table {

class AsciiTableHDU;

using AsciiColumnSubset = hdu_table::ColumnsHandle<AsciiTableHDU>;
using AsciiSingleColumnSubset = hdu_table::ColumnHandle<AsciiTableHDU>;

}  // namespace hdu_ascii_table
