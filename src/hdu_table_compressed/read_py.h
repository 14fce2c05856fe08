// Reading rows and columns of a tile-compressed table into numpy.
//
// Order of work: the cached metadata (taint error first), the layout
// validator (before anything is read or allocated), column and row
// selection (Python), one read of the visited tiles' descriptor rows and
// the check of every blob they point at, then the result allocation. Then,
// a window of a few tiles at a time in ascending order, the selected
// columns' decoded blobs come from the tile cache or the file (decoded on
// the worker threads of common/parallel_io.h) and their cells are converted
// straight into the result, blocks of rows on the worker threads, every
// column of a block before the next, while the next window is decoded;
// variable-length cells are read and set last, one by one. Errors are
// the ones a tile-by-tile, column-by-column pass would meet first: a
// window with a failure is gone through again in that order.
//
// Locks: the storage lock per file read only; no engine lock is held while
// Python runs. Only the tiles holding selected rows are visited, and per
// tile only the selected columns are decoded.
//
// Errors: ValueError / IndexError of the selections, ValueError for a bad
// header (validate_layout), a bad descriptor or a blob that does not
// decode, OsError "file is closed" and the read errors.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "hdu_table_compressed/compressed_table_hdu.h"

namespace hdu_table_compressed {

// A structured array of the selected rows (`rows` absent: all) and
// columns (absent: all), converted as a plain table read converts them.
nanobind::object read_compressed_table(const CompressedTableHDU& hdu, std::optional<nanobind::handle> rows,
                                       const std::optional<std::vector<std::string>>& columns, bool scale);

// One column: the field of that column, shape (rows,) + cell shape.
nanobind::object read_compressed_column(const CompressedTableHDU& hdu, const std::string& name,
                                        std::optional<nanobind::handle> rows, bool scale);

}  // namespace hdu_table_compressed
