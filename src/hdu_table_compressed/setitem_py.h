// Item assignment of a tile-compressed table: hdu[key] = value and the
// column handles' hdu["name"][key] = value, hdu[[names]][key] = value and
// write(data, rows=...). The key becomes disk rows and target columns, the
// value one array per target column, checked and encoded (EncodedRows)
// before anything changes; the C++ worker (table_write.h) re-encodes only
// the touched (tile, column) blobs.
//
// The reader's validator runs first (a table the reader refuses is not
// assigned to). Calls Python with no engine lock held; the re-encode and
// the write run with the interpreter lock released when large
// (worth_unlocking, write_py.h). Refusals leave the file unchanged.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "hdu_table_compressed/compressed_table_hdu.h"

namespace hdu_table_compressed {

// hdu[key] = value.
void setitem_compressed(const CompressedTableHDU& hdu, nanobind::handle key, nanobind::handle value);

// hdu[name][key] = value.
void setitem_compressed_column(const CompressedTableHDU& hdu, const std::string& name, nanobind::handle key,
                               nanobind::handle value);

// hdu[[names]][key] = value.
void setitem_compressed_columns(const CompressedTableHDU& hdu, const std::vector<std::string>& names,
                                nanobind::handle key, nanobind::handle value);

}  // namespace hdu_table_compressed
