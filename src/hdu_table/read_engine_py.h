// The binary-table read engine: rows and columns of a BINTABLE into numpy.
//
// Order of work in every call: validate (columns, masks, scaling, rows,
// dtype) with Python and no lock; bound the selected rows by the file
// length (storage lock taken briefly); allocate the numpy result; acquire its
// buffer; run the row pass under the storage lock (no Python inside); for
// variable-length cells, check every queued descriptor and fetch the heap
// bytes they name (heap_spans.h: storage lock per span read); release the
// buffers; then build the cells' values from those bytes (Python, no engine
// lock). The file is never written. The data start is read from the HDU's
// offsets under the storage lock of each burst.
//
// With a header pin (hdu/header_pin.h) the row pass and the heap fetch run
// under a shared hold of the file's mutation lock, and when the header
// changed since the pin was taken the call reads nothing and returns a null
// object: the caller starts again with fresh metadata. The byte work lets
// go of the interpreter lock when it is large: the row pass and the heap
// fetch together when the rows are many, else the heap fetch alone, in a
// second hold of the pin, when its bytes are many (a header changed between
// the two holds starts the call again, as above). Without a pin the call
// keeps the interpreter lock throughout.
//
// Errors: ValueError / IndexError for bad selections (row_select_py.h,
// selection.h), OsError "file is closed" and I/O errors (short reads
// included), ValueError for a non-ASCII text cell; numpy's own errors as
// nanobind::python_error.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/layout.h"
#include "common/storage.h"
#include "hdu/header_pin.h"
#include "hdu_table/columns.h"

namespace hdu_table::read {

// A structured array of the selected rows and columns (numpy.ma.MaskedArray
// with `mask_null`). `columns` absent: all columns. `hdu_index` names the
// HDU in the message of a data unit cut short.
nanobind::object read_table(const columns::TableMeta& meta, const common::SharedOffsets& offsets,
                            const common::SharedStorage& storage, uint64_t hdu_index,
                            std::optional<nanobind::handle> rows,
                            const std::optional<std::vector<std::string>>& columns, bool scale, bool mask_null,
                            const hdu::HeaderPin* pin = nullptr);

// A plain array of one column: shape (rows,) + cell shape.
nanobind::object read_one_column(const columns::TableMeta& meta, const common::SharedOffsets& offsets,
                                 const common::SharedStorage& storage, uint64_t hdu_index, const std::string& name,
                                 std::optional<nanobind::handle> rows, bool as_bytes, bool scale, bool mask_null,
                                 const hdu::HeaderPin* pin = nullptr);

// Generic row subscript of a column handle: a bool key is refused
// (ValueError "subset index must be int, slice, or iterable of int; got
// bool"); an integer key reads [key] and returns element 0; any other key
// is the rows object.
nanobind::object read_rows_maybe_scalar(nanobind::handle key,
                                        const std::function<nanobind::object(nanobind::handle)>& reader);

}  // namespace hdu_table::read
