// The text of repr(TableHDU). Pure C++: no locks, no I/O, no Python.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hdu_table/columns.h"

namespace hdu_table {

// "  file: ...\n  extension: ...\n  type: BINARY_TBL\n[  extname: ...\n]
//  rows: ...\n  column info:\n" then one line per column, each ended by a
// line feed. Never fails.
std::string table_repr_text(const std::string& filename, uint64_t index, const std::optional<std::string>& extname,
                            uint64_t nrows, const std::vector<columns::Column>& cols);

// The column lines of that text: four blanks, the name padded to the
// longest name plus 4, the type code, then "  array[...]" and "  (unit)"
// when present, each line ended by a line feed.
std::string table_column_lines(const std::vector<columns::Column>& cols);

}  // namespace hdu_table
