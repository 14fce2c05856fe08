// FITS.create_table_hdu and FITS.write_table: a new BINTABLE at the end of
// the file, from a numpy dtype (create) or from data (write_table, which
// derives the dtype from it).
//
// Every argument is checked and the complete header built before anything
// is written; write_table also checks and encodes its whole input against
// the new table's columns (every text cell, every variable-length cell,
// every compressed tile) before it creates the HDU, and then appends the
// header with its rows and heap as one change (run_creation): a refused,
// failed or interrupted call leaves no HDU behind. The input is converted
// and its buffers acquired with the interpreter lock; the text check, the
// heap encode and the row encode (as the rows are written) run without it
// when they are large. Calls Python (numpy); the caller holds the FITS
// object's exclusive borrow and no engine lock.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>

#include "fits/fits_object_py.h"
#include "hdu_table/new_table_header.h"

namespace fits {

// The create_table_hdu arguments after the binding's type conversion;
// null handles and None both mean absent.
struct TableCreateArgs {
    int64_t nrows = 0;
    std::optional<std::string> extname;
    std::optional<int64_t> extver;
    nanobind::handle units;
    nanobind::handle var_dtypes;
    nanobind::handle bit_columns;
    std::optional<std::string> heap_format;
    nanobind::handle compress;
    std::optional<int64_t> ztilelen;
};

// The keyword arguments create_table_hdu and write_table share, converted
// in their signature's order (the first bad one is the one reported);
// nrows stays 0. TypeError / ValueError of the argument conversions.
TableCreateArgs table_create_args(nanobind::handle extname, nanobind::handle extver, nanobind::handle units,
                                  nanobind::handle var_dtypes, nanobind::handle bit_columns,
                                  nanobind::handle heap_format, nanobind::handle compress,
                                  nanobind::handle ztilelen);

// bit_columns=: None -> none; True/False -> every bool column / none; a
// list or tuple of str -> those names upper-cased. ValueError "bit_columns:
// list entries must be strings" / "bit_columns: must be None, a bool, or a
// list/tuple of str column names".
hdu_table::write_setup::BitColumnsSpec parse_bit_columns_arg(nanobind::handle bit_columns);

// The body of FITS.create_table_hdu.
void create_table_hdu(FITS& f, nanobind::handle dtype, const TableCreateArgs& args);

// The body of FITS.write_table after argument conversion: returns the new
// HDU object. `header` (None: absent) is copied into the new header before
// it is appended.
nanobind::object write_table(FITS& f, nanobind::handle data, nanobind::handle names, const TableCreateArgs& args,
                             nanobind::handle header);

}  // namespace fits
