// Item assignment of ASCII tables: hdu[key] = value, hdu['name'][rows] =
// value and hdu[['a', 'b']][rows] = value. Values become field text through
// the shared cell encoder and overwrite rows that exist; the header never
// changes.
//
// Every key and value is checked and every cell encoded before anything is
// written (Python, no engine lock); then the file's mutation lock is taken,
// the layout re-checked under it and the fields written
// (hdu_table/field_writes.h). So a refused assignment, a late bad cell
// included, leaves the file unchanged. The locked part is plain C++ and
// runs with the interpreter lock released when the text is large (64 KiB
// or more); a header change committed meanwhile (a row appended, a column
// inserted) makes the assignment start again against the new header, its
// keys resolved anew.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "hdu_ascii_table/ascii_table_hdu.h"

namespace hdu_ascii_table::setitem {

// hdu[key] = value: a row, a slice of rows, a list of rows, a column or a
// list of columns.
void assign(const AsciiTableHDU& hdu, nanobind::handle key, nanobind::handle value);

// hdu[name][key] = value.
void assign_column_rows(const AsciiTableHDU& hdu, const std::string& name, nanobind::handle key,
                        nanobind::handle value);

// hdu[[names]][key] = value.
void assign_columns_rows(const AsciiTableHDU& hdu, const std::vector<std::string>& names, nanobind::handle key,
                         nanobind::handle value);

}  // namespace hdu_ascii_table::setitem
