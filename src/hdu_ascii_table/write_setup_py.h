// The numpy side of a new ASCII table's schema: reading the caller's dtype,
// units= and formats= into AsciiWriteColumns, and the whole header of a new
// table. Calls Python (numpy): no engine lock may be held.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hdu_ascii_table/write_setup.h"

namespace hdu_ascii_table::write_setup {

// One column per dtype field, laid out contiguously from offset 0. `units`
// and `formats` are dicts or invalid handles. ValueError for a plain or
// empty dtype, subarray fields, unsupported types, bad overrides, a
// formats= key that names no field, and names or units that are not
// printable ASCII or do not fit one card.
std::vector<AsciiWriteColumn> dtype_to_ascii_write_columns(nanobind::handle dtype, nanobind::handle units,
                                                           nanobind::handle formats);

struct NewAsciiTable {
    std::vector<std::string> cards;  // 80 columns each, END last
    uint64_t row_width = 0;          // NAXIS1
    std::vector<AsciiWriteColumn> columns;
};

// numpy.dtype(dtype), its columns and the TABLE header declaring `nrows`
// rows. numpy's errors propagate.
NewAsciiTable normalize_and_build_ascii_table_header(nanobind::handle dtype, uint64_t nrows,
                                                     const std::optional<std::string>& extname,
                                                     std::optional<int64_t> extver, nanobind::handle units,
                                                     nanobind::handle formats);

}  // namespace hdu_ascii_table::write_setup
