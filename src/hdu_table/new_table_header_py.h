// The numpy side of a new table's schema: a structured dtype (with the
// caller's units, var_dtypes and bit_columns) into WriteColumns and the
// header card list. Calls Python (numpy dtype attributes): use with no
// engine lock held. Nothing is written; every refusal is a ValueError
// (numpy's own errors pass through).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hdu_table/new_table_header.h"

namespace hdu_table::write_setup {

// One WriteColumn per field of `dtype` (a numpy dtype object) in
// dtype.names order. `units` and `var_dtypes` are dicts or null handles.
std::vector<WriteColumn> dtype_to_write_columns(nanobind::handle dtype, nanobind::handle units,
                                                nanobind::handle var_dtypes, const BitColumnsSpec& bit_columns,
                                                char heap_format);

// numpy.dtype(dtype), dtype_to_write_columns, then the header cards.
TableHeader normalize_and_build_table_header(nanobind::handle dtype, uint64_t nrows,
                                             const std::optional<std::string>& extname,
                                             std::optional<int64_t> extver, nanobind::handle units,
                                             nanobind::handle var_dtypes, const BitColumnsSpec& bit_columns,
                                             char heap_format);

}  // namespace hdu_table::write_setup
