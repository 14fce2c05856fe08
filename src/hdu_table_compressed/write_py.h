// The Python face of the compressed-table writers: CompressedTableHDU.write
// and append/extend, and the rows buffered inside appending(). Each splits
// its input per column (a structured ndarray, a dict by column name, or a
// list/tuple with names=), checks and encodes every cell into owned bytes
// (EncodedRows) with no engine lock held, then hands them to the C++
// writers (table_write.h) or to the pending buffer (pending.h).
//
// Calls Python; holds no engine lock while it does. Every refusal raised
// here leaves the file and the buffer as they were.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

#include "hdu_table/columns.h"
#include "hdu_table_compressed/compressed_table_hdu.h"
#include "hdu_table_compressed/encoded_rows.h"

namespace hdu_table_compressed {

// isinstance(obj, numpy.ndarray).
bool is_numpy_array(nanobind::handle obj);

// One object per column checked as `nrows` rows and encoded: fixed-width
// inputs by the plain table's input rules (ndarray, first axis, cell
// shape, dtype kind and size, 7-bit text), variable-length inputs as
// numpy Object arrays of cells (the plain table's cell rules). `op` names
// the operation in the variable-length refusals. Every input is checked
// with the interpreter lock held; the fixed-width cells are then put into
// file order in blocks of rows on the worker threads, with the lock
// released when large. The refusal raised is the one a pass column by
// column, row by row, meets first.
EncodedRows encode_columns(const std::vector<nanobind::object>& inputs,
                           const std::vector<hdu_table::columns::Column>& columns, uint64_t nrows, const char* op);

// Whether a writer whose new rows hold `bytes` lets go of the interpreter
// lock for its byte work (lib/interpreter_lock_py.h): it encodes them and
// may decode and encode a tile more (one tile of `meta`'s rows), and it
// may move everything after the data start (hdu/resize_unlock_py.h). Takes
// the storage lock shared, briefly.
bool worth_unlocking(const CompressedTableHDU& hdu, const CompressedTableMeta& meta, uint64_t bytes);

// CompressedTableHDU.write(data, names=None). The encode and the write run
// with the interpreter lock released when large (worth_unlocking).
void write_compressed_table(const CompressedTableHDU& hdu, nanobind::handle data, nanobind::handle names);

// CompressedTableHDU.append(data, names=None): buffered inside an open
// appending() context, else appended at once. The append, or the drain the
// buffer's cap asks for, runs with the interpreter lock released when
// large.
void append_compressed_table(const CompressedTableHDU& hdu, nanobind::handle data, nanobind::handle names);

}  // namespace hdu_table_compressed
