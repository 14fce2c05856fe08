// Deferred column handles returned by TableHDU[name] and TableHDU[[names]].
// A handle holds its HDU object and the names exactly as they stood in the
// key, never the schema: each use resolves the names against the current
// header, so a handle stays valid across appends and header edits, and a
// name the table lacks fails only when the handle is used.
//
// Thread-safety: `borrow` is the handle's own borrow flag (shared for every
// method); the HDU is borrowed separately where a method reads the table.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "common/sync.h"

namespace hdu_table {

struct ColumnSubset {
    nanobind::object hdu;  // the owning TableHDU object
    std::vector<std::string> names;
    mutable common::BorrowFlag borrow;
};

struct SingleColumnSubset {
    nanobind::object hdu;
    std::string name;
    mutable common::BorrowFlag borrow;
};

// "<TableColumns [\"a\", \"b\"] of HDU #1>" with each name escaped (quote,
// backslash, control and unprintable characters); `label` replaces
// "TableColumns" (the ASCII table's handles say "AsciiTableColumns"). Calls
// Python only to test printability of non-ASCII characters.
std::string column_subset_repr(const std::vector<std::string>& names, uint64_t hdu_index,
                               const char* label = "TableColumns");

// "<TableColumn 'a' of HDU #1>" (`label` as above).
std::string single_column_subset_repr(const std::string& name, uint64_t hdu_index,
                                      const char* label = "TableColumn");

}  // namespace hdu_table
