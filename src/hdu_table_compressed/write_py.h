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
// the operation in the variable-length refusals.
EncodedRows encode_columns(const std::vector<nanobind::object>& inputs,
                           const std::vector<hdu_table::columns::Column>& columns, uint64_t nrows, const char* op);

// CompressedTableHDU.write(data, names=None).
void write_compressed_table(const CompressedTableHDU& hdu, nanobind::handle data, nanobind::handle names);

// CompressedTableHDU.append(data, names=None): buffered inside an open
// appending() context, else appended at once.
void append_compressed_table(const CompressedTableHDU& hdu, nanobind::handle data, nanobind::handle names);

}  // namespace hdu_table_compressed
