// ASCII-table reads into numpy: a structured array of selected rows and
// columns, or one column as a plain array; masked arrays with mask_null.
//
// Order of work in every call: validate (columns, rows) with Python and no
// lock; bound the selected rows by the file length; allocate the numpy
// result (zero-filled, so null cells read 0, 0.0 or the empty text);
// acquire its buffer; run the pass under the storage lock (no Python
// inside); release. The file is never written. With a header pin the pass
// runs under a shared hold of the file's mutation lock (a pass over 64 KiB
// or more of rows with the interpreter lock released); when the header
// changed since the pin, nothing is read and the result is a null object:
// the caller starts again with fresh metadata (hdu/header_pin.h).
//
// Errors: ValueError / IndexError for bad selections, OsError "file is
// closed" and I/O errors (short reads included), the field codec's
// ValueErrors; numpy's own errors as nanobind::python_error.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "common/layout.h"
#include "common/storage.h"
#include "hdu/header_pin.h"
#include "hdu_ascii_table/meta.h"

namespace hdu_ascii_table::read {

nanobind::object read_ascii_table(const meta::AsciiTableMeta& meta, const common::SharedOffsets& offsets,
                                  const common::SharedStorage& storage, uint64_t hdu_index,
                                  std::optional<nanobind::handle> rows,
                                  const std::optional<std::vector<std::string>>& columns, bool scale, bool mask_null,
                                  const hdu::HeaderPin* pin = nullptr);

nanobind::object read_one_column(const meta::AsciiTableMeta& meta, const common::SharedOffsets& offsets,
                                 const common::SharedStorage& storage, uint64_t hdu_index, const std::string& name,
                                 std::optional<nanobind::handle> rows, bool as_bytes, bool scale, bool mask_null,
                                 const hdu::HeaderPin* pin = nullptr);

// numpy.dtype([(name, ascii_field_dtype), ...]).
nanobind::object build_ascii_numpy_dtype(const std::vector<columns::AsciiColumn>& columns, bool scale);

}  // namespace hdu_ascii_table::read
