// Deferred column handles returned by hdu[name] and hdu[[names]] on every
// table class (TableHDU, AsciiTableHDU, CompressedTableHDU): one handle
// template per kind, instantiated once per table class so that each class
// binds its own Python handle types.
//
// A handle holds its HDU object and the names exactly as they stood in the
// key, never the schema: each use resolves the names against the current
// header, so a handle stays valid across appends and header edits, and a
// name the table lacks fails only when the handle is used.
//
// Thread-safety: `borrow` is the handle's own borrow flag (shared for every
// method); the HDU is borrowed separately where a method touches the table.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/sync.h"

namespace hdu_table {

class TableHDU;

// A handle on several columns of a table object of class `HDU`.
template <class HDU>
struct ColumnsHandle {
    using Table = HDU;
    nanobind::object hdu;  // the owning table object
    std::vector<std::string> names;
    mutable common::BorrowFlag borrow{common::BorrowRank::kHandle};

    const HDU& table() const { return *nanobind::inst_ptr<HDU>(hdu); }
};

// A handle on one column of a table object of class `HDU`.
template <class HDU>
struct ColumnHandle {
    using Table = HDU;
    nanobind::object hdu;  // the owning table object
    std::string name;
    mutable common::BorrowFlag borrow{common::BorrowRank::kHandle};

    const HDU& table() const { return *nanobind::inst_ptr<HDU>(hdu); }
};

using ColumnSubset = ColumnsHandle<TableHDU>;
using SingleColumnSubset = ColumnHandle<TableHDU>;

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
