// The pieces every table item assignment starts with: what the key of
// table[key] = value means, row keys turned into row numbers, and a one-row
// value turned into a one-row structured array. Nothing here touches the
// file; everything inspects Python objects (call with no engine lock held)
// and refuses with ValueError or IndexError. Shared by the binary, ASCII
// and compressed tables; `cls` names the class in messages.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hdu_table::setitem {

struct SetItemKey {
    enum class Kind { Row, RowSlice, Column, RowList, Columns } kind = Kind::Row;
    int64_t row = 0;                 // Row: as given (not wrapped)
    std::string name;                // Column: as given
    std::vector<int64_t> rows;       // RowList: as given, order and repeats kept
    std::vector<std::string> names;  // Columns: as given, order and repeats kept
};

// The key of cls[key] = value. An iterable key is consumed once. ValueError
// "{cls}[key] = value: ..." for keys of no accepted form; errors of the
// key's own iteration propagate. A numpy bool array of `nrows` entries is a
// RowList of the rows where it is True; other boolean keys are refused
// naming the boolean-mask rule (row_mask_py.h).
SetItemKey classify_setitem_key(nanobind::handle key, uint64_t nrows, const char* cls);

// A negative index counts from the end (nrows added once); the result must
// lie in 0 .. nrows - 1, else IndexError "row index {} out of bounds for {}
// rows" naming the index as given.
uint64_t normalize_row_index(int64_t index, uint64_t nrows);

// Rows of a subset assignment key in key order (repeats kept) and whether
// the key was one integer. A slice follows Python's slice.indices; a numpy
// bool array of `nrows` entries gives the rows where it is True.
std::pair<std::vector<uint64_t>, bool> resolve_rows_key(nanobind::handle key, uint64_t nrows);

// A numpy.void record or a structured ndarray of one row, as a structured
// array of shape (1,). ValueError "TableHDU[i] = value: ..." with `cls` in
// place of TableHDU.
nanobind::object coerce_to_len1_record(nanobind::handle value, const char* cls);

// len(value), the interpreter's error passed on.
uint64_t value_length(nanobind::handle value);

// len(value), or nothing when len() fails (the error is cleared).
std::optional<uint64_t> try_value_length(nanobind::handle value);

// The checks of a column handle's multi-row assignment before any cell:
// ValueError "value must be indexable (ndarray, list, ...) for slice/fancy
// row writes" and "value has length {} but row selector picks {} rows".
void check_cells_length(nanobind::handle value, uint64_t nrows);

// The record value of a columns handle's assignment to `nrows` rows: one
// row (`single`) through coerce_to_len1_record, else a structured ndarray
// of nrows rows ("value must be a structured numpy ndarray for
// slice/fancy-row column-subset writes", the length message above). Then,
// per name, the value's field of the same name under full Unicode
// upper-casing (first in field order): ValueError "value dtype must be a
// structured dtype with named fields", "value is missing field '{}'".
std::pair<nanobind::object, std::vector<std::string>> subset_record_fields(nanobind::handle value, uint64_t nrows,
                                                                          bool single,
                                                                          const std::vector<std::string>& names,
                                                                          const char* cls);

// start + k * step for k = 0 .. n - 1 (slice.indices values).
std::vector<uint64_t> stepped_rows(int64_t start, int64_t step, uint64_t n);

// The 0-based index of the column a column edit names: a str key by full
// Unicode upper-casing of both sides (nothing trimmed, first match), else an
// integer index (negative from the end). ValueError "column '{}' not found
// in table", "column index {} out of range (table has {} columns)", "column
// key must be a string name or integer index".
uint64_t resolve_column_key(const std::vector<std::string>& names, nanobind::handle key);

// Full Unicode upper-casing (str.upper()).
std::string unicode_upper(const std::string& s);

// "[2]", "[1, 3]": a shape as messages print it.
std::string shape_text(nanobind::handle shape);

}  // namespace hdu_table::setitem
