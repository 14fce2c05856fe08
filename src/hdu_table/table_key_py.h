// Subscripts of a table HDU: the column-name test shared by indexing and
// item assignment, and the classification of a TableHDU[key] read key.
// Calls Python (type tests, iteration): call with no engine lock held.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hdu_table::setitem {

// A str (or subclass) gives its text; a bytes (or subclass) whose bytes are
// all below 0x80 gives its text; other bytes raise ValueError "bytes-like
// column name contains non-ASCII bytes"; anything else (a bool included)
// is no name.
std::optional<std::string> try_extract_column_name(nanobind::handle key);

}  // namespace hdu_table::setitem

namespace hdu_table {

struct TableKey {
    enum class Kind { Rows, Row, Column, Columns } kind;
    nanobind::object rows;           // Rows: the rows object for the read engine
    int64_t row = 0;                 // Row
    std::string name;                // Column
    std::vector<std::string> names;  // Columns
};

// Classifies a TableHDU[key] key (also used by the compressed and the ASCII
// table, whose messages name their own class through `cls`). ValueError for
// an unusable key, an empty sequence, a sequence mixing names and other
// elements, or elements neither names nor integers; a bool, or a sequence
// of bools, is refused naming the boolean-mask rule (row_mask_py.h). A numpy
// bool array is a Rows key carried as given (the read checks its length).
// An iterable key is consumed once: a Rows key carries the collected
// elements.
TableKey classify_table_key(nanobind::handle key, const char* cls = "TableHDU");

}  // namespace hdu_table
