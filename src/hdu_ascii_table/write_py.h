// AsciiTableHDU.write and .append: the caller's data is checked and every
// row encoded (Python, no engine lock), then the file's mutation lock is
// taken, the header re-read under it, and the rows written. The locked part
// is plain C++ and runs with the interpreter lock released when its bytes
// are many (64 KiB or more); a header change another thread committed in
// between makes the call start again from the new header.
//
// Errors: the taint error first; the input refusals (write_input_py.h) and
// the field codec's ValueErrors before anything is written; RuntimeError
// when the table's layout changed while the input was encoded and no change
// was committed (nothing written); then the writers' OsErrors
// (write_rows.h).
#pragma once

#include <nanobind/nanobind.h>

#include "hdu_ascii_table/ascii_table_hdu.h"

namespace hdu_ascii_table {

// Overwrites every row: the data must have exactly NAXIS2 rows.
void write_ascii_table_full(const AsciiTableHDU& hdu, nanobind::handle data, nanobind::handle names);

// Appends the data's rows after the current last row (nothing for 0 rows).
void append_ascii_table(const AsciiTableHDU& hdu, nanobind::handle data, nanobind::handle names);

}  // namespace hdu_ascii_table
