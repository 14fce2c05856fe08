// The text of repr(AsciiTableHDU). Pure C++: no locks, no I/O, no Python.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hdu_ascii_table/columns.h"

namespace hdu_ascii_table {

// "  file: ...\n  extension: ...\n  type: ASCII_TBL\n[  extname: ...\n]
//  rows: ...\n", then, when `columns` holds any, "  column info:\n" and one
// line per column (name padded to 4 + the longest name, numpy type, unit in
// parentheses), each ended by a line feed. Never fails.
std::string ascii_table_repr_text(const std::string& filename, uint64_t index,
                                  const std::optional<std::string>& extname, uint64_t nrows,
                                  const std::vector<columns::AsciiColumn>& columns);

}  // namespace hdu_ascii_table
