// Item assignment of binary tables: hdu[key] = value (a row, a slice of
// rows, a list of rows, a column, a list of columns), hdu[name][rows] =
// value and hdu[[names]][rows] = value, on fixed-width and variable-length
// (P/Q) columns, in place.
//
// Every key and value is checked and every byte encoded first (Python, no
// engine lock): fixed fields into their FITS bytes, variable-length cells
// into new heap bytes with their descriptors. Then assign_commit.h applies
// it under the file's mutation lock, on a table without variable-length
// columns with the interpreter lock released when the rows written hold
// 64 KiB or more; a change of the column layout committed meanwhile by
// another thread makes it encode again. So a refused assignment, a bad last
// cell included, leaves the file unchanged. Values are never converted in a
// way that changes them: text longer than its field, a float into an
// integer column and an integer out of the column's range are refused.
//
// New variable-length cells go to the heap end; the cells they replace
// stay until TableHDU.repack. PCOUNT (and a declared maximum in a VLA
// TFORM that a longer cell exceeds) is the only header change. A table
// whose THEAP is not the end of its rows is refused for any assignment
// that writes variable-length cells.
//
// The caller holds the HDU's shared borrow and no engine lock.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "hdu_table/table_hdu.h"

namespace hdu_table::setitem {

// hdu[key] = value. The taint error comes before the key is classified.
void assign(const TableHDU& hdu, nanobind::handle key, nanobind::handle value);

// hdu[name][key] = value: one cell per selected row.
void assign_column_rows(const TableHDU& hdu, const std::string& name, nanobind::handle key, nanobind::handle value);

// hdu[[names]][key] = value: for each name the value's field of the same
// name (case-insensitive; other fields ignored).
void assign_columns_rows(const TableHDU& hdu, const std::vector<std::string>& names, nanobind::handle key,
                         nanobind::handle value);

}  // namespace hdu_table::setitem
