// Bulk write input preparation: the rows of TableHDU.write / append as a
// structured ndarray, a dict {column name: ndarray} or a list/tuple of
// ndarrays with names=, checked against the table's columns and turned,
// before anything is written, into per-column transforms and the places
// their input cells lie in (read-only buffer views of the caller's arrays).
//
// Input in non-native byte order (checked recursively through fields and
// subarrays) is replaced by a native-order copy here, before any check, so
// every path encodes from native elements and none swaps twice.
//
// Calls Python (attribute access, buffer views): no engine lock may be held.
// Nothing is written; every refusal is a ValueError with the exact message
// (numpy's and the interpreter's own errors pass through). Column names
// match exactly (case-sensitive).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

#include "common/raw_buffer_py.h"
#include "hdu_table/columns.h"
#include "hdu_table/row_writer.h"
#include "hdu_table/write_transform.h"

namespace hdu_table::write_fixed {

// Where a column's input cells lie, by index into the buffer list.
struct ColumnSourceMeta {
    size_t buffer_index = 0;
    uint64_t base_offset = 0;
    uint64_t row_stride = 0;
    uint64_t cell_bytes = 0;
};

struct PreparedInput {
    std::vector<WriteTransform> transforms;  // one per table column, on-disk order
    std::vector<ColumnSourceMeta> sources;
    bool layout_matches = false;
};

// The acquired views, owned by the writer until its last byte is written.
// Releasing them calls Python: drop the list with no engine lock held.
using BufferList = std::vector<common::RawBuffer>;

// Validates `data` (with `names`, a null handle or None when absent) as
// exactly `nrows` rows of the table and prepares it.
PreparedInput dispatch_write_input(nanobind::handle data, nanobind::handle names,
                                   const std::vector<columns::Column>& columns, uint64_t nrows, uint64_t row_width,
                                   BufferList& buffers);

// Whether every element of `dtype` is stored in native byte order, looking
// through fields and subarrays (input that is not gets a native copy).
bool native_byte_order(nanobind::handle dtype);

// The structured-ndarray path (also for item assignment of whole rows).
PreparedInput prepare_structured_input(nanobind::handle array, const std::vector<columns::Column>& columns,
                                       uint64_t nrows, uint64_t row_width, BufferList& buffers);

// One column's array: its transform, cell bytes, the bytes from one row's
// cell to the next (cell_bytes unless the rows are strided) and the index
// of the view appended to `buffers`.
struct ColumnArray {
    WriteTransform transform;
    uint64_t cell_bytes = 0;
    size_t buffer_index = 0;
    uint64_t row_stride = 0;
};
// `strided_rows`: an array that is not C-contiguous is taken as it lies
// when its rows are a fixed positive stride apart and each cell is
// contiguous (a field of a structured array: no copy), else through a
// contiguous copy; without it such an array is refused.
ColumnArray acquire_per_column_array(nanobind::handle value, const columns::Column& column, uint64_t nrows,
                                     BufferList& buffers, bool strided_rows = false);

// The first text an A field may not hold among the cells of `array` meant
// for the table rows `rows` (cell k for row rows[k]): ValueError
// non_ascii_message naming that table row. Columns other than fixed A
// columns, and arrays this column cannot take at all (their writer refuses
// them later with its own message), pass.
void refuse_bad_text_cells(nanobind::handle array, const columns::Column& column, const std::vector<uint64_t>& rows);

// TypeError "{what} must be {accepted}; got {type name}" unless `value` is
// a numpy ndarray (or a subclass): for writers that read an input's dtype
// or shape before anything else.
void refuse_non_ndarray(nanobind::handle value, const std::string& what, const char* accepted);

// One input object per table column, in column order, for tables with
// variable-length columns: a dict's values, a list's items by names=, or a
// 1-D structured array's fields (made C-contiguous unless `field_views`,
// then the fields' own strided views; fields that name no column are
// ignored). The name refusals of the dict and list paths.
std::vector<nanobind::object> extract_per_column_inputs(nanobind::handle data, nanobind::handle names,
                                                        const std::vector<columns::Column>& columns,
                                                        bool field_views = false);

// The row count of an append input: shape[0] of the first dict value or
// list item, or len() of a structured ndarray (refused unless 1-D).
// Values that are not arrays count 0 rows here and are refused by the
// preparation, which every append runs, also for 0 rows.
uint64_t determine_input_nrows(nanobind::handle data, nanobind::handle names);

// The prepared input resolved against the views, for the row writers.
RowInput build_sources(const PreparedInput& prepared, const BufferList& buffers,
                       const std::vector<columns::Column>& columns);

}  // namespace hdu_table::write_fixed
