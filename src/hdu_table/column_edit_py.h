// TableHDU.insert_column and .delete_column: a column added to or removed
// from a binary table in place, fixed-width or variable-length.
//
// Every argument is checked, and every new cell encoded (fixed fields and
// heap cells with their descriptors, in memory) before anything changes;
// Python runs only in that phase. Then, under the file's mutation lock and
// with the header compared with the one the edit was prepared against
// (RuntimeError, nothing written, when it changed without a new header
// generation; a change committed by another thread makes the edit start
// again instead, and the locked part runs with the interpreter lock
// released when it rewrites or moves 64 KiB or more), one data-unit resize
// transaction rewrites the header (per-column cards renumbered, TFIELDS,
// NAXIS1, PCOUNT, a THEAP at the end of the rows kept there), grows or
// shrinks the data unit (later HDUs move), moves the heap with the rows and
// rewrites every row; the tail of the last block ends up zero. Any failure
// after the first changed byte taints the file.
//
// The caller holds the HDU's exclusive borrow and no engine lock.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>

#include "hdu_table/table_hdu.h"

namespace hdu_table::edit {

struct InsertArgs {
    std::string name;
    nanobind::handle data;
    std::optional<int64_t> position;
    nanobind::handle after;   // invalid or None: absent
    nanobind::handle before;  // invalid or None: absent
    std::optional<std::string> unit;
    std::optional<std::string> inner_dtype;
    std::optional<std::string> heap_format;
    bool bit_packed = false;
};

void insert_column_impl(const TableHDU& hdu, const InsertArgs& args);

void delete_column_impl(const TableHDU& hdu, nanobind::handle key);

}  // namespace hdu_table::edit
