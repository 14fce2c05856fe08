// TableHDU.write and TableHDU.append (tables with P/Q columns go on to
// vla_write_py.h).
//
// Validate, then change: the header is read from a fresh snapshot, the
// input is checked and prepared as a whole (every text cell included), and
// only then, under the file's mutation lock and with no Python, are rows
// written. The caller holds the HDU's borrow (shared for write, exclusive
// for append) and no engine lock.
//
// write overwrites every row in place: the header and the heap are not
// touched. append grows the data unit through the shared data-unit resize
// transaction: room is made (later HDUs move), the NAXIS2 card is
// rewritten, then the heap (if any) moves up past the new rows and the rows
// are written; every failure after the first changed byte taints the file.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

#include "hdu_table/table_hdu.h"

namespace hdu_table::write_fixed {

// Refusals before anything changes: the taint error, the schema errors of
// columns::parse_columns, the preparation's ValueErrors, the non-ASCII text
// refusal, NotImplementedError for tables with P/Q columns, RuntimeError
// when the header changed between the checks and the locked part without
// a new header generation. Then the row writer's OsErrors. A header change
// committed meanwhile makes the write start again. Large writes put their
// rows on disk with the interpreter lock released.
void write_rows(const TableHDU& hdu, nanobind::handle data, nanobind::handle names);

// As write_rows, plus before anything changes: ValueError "header missing
// NAXIS2", sizes that overflow 64 bits, a non-default THEAP with a heap,
// and a data unit the file does not hold whole (OsError). Zero new rows:
// the input is still checked, then nothing changes.
// A header change committed meanwhile makes it start again; the resize
// runs with the interpreter lock released when it is large
// (hdu::resize_worth_unlocking).
void append_rows(const TableHDU& hdu, nanobind::handle data, nanobind::handle names);

}  // namespace hdu_table::write_fixed
