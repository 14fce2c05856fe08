// The tile-compressed path of FITS.create_table_hdu: `compress=` turned
// into one setting per column, the compressed header and the first data
// unit (readable zero tiles), all settled before anything is written; and
// the HDU kind that hands the settings to the new CompressedTableHDU.
//
// The plain table's creation calls plan_compressed_table with its own
// header and columns, and appends the plan it gets instead of the plain
// table (HduAppender::append with `data`). Calls Python (the compress=
// value); holds no engine lock.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hdu/new_hdu_kind_py.h"
#include "hdu_table/columns.h"
#include "hdu_table_compressed/compressed_table_hdu.h"

namespace hdu_table_compressed {

// compress= resolved: absent (None, False: a plain table) or one setting
// per column. True: the defaults; a dict {column name: setting}: the
// defaults with those columns replaced (names matched ASCII
// case-insensitively); any other value: that setting for every column.
// ValueError / TypeError naming the fault; each setting is checked against
// its column's letter.
std::optional<ConfigList> resolve_compress_arg(nanobind::handle compress,
                                               const std::vector<hdu_table::columns::Column>& columns);

struct CompressedTablePlan {
    std::vector<std::string> cards;  // END last
    std::vector<uint8_t> data;       // descriptor table and zero tiles, unpadded
    uint64_t data_size = 0;          // whole blocks
    ConfigList configs;
};

// Nothing when compress= asks for a plain table; else the plan. `ztilelen`:
// absent for the default; ValueError "ztilelen must be > 0, got {}"; lowered
// to nrows when nrows > 0.
std::optional<CompressedTablePlan> plan_compressed_table(nanobind::handle compress, std::optional<int64_t> ztilelen,
                                                         const std::vector<std::string>& plain_cards,
                                                         const std::vector<hdu_table::columns::Column>& columns,
                                                         uint64_t row_width, uint64_t nrows);

// The kind of the appended HDU: a CompressedTableHDU keeping `configs`.
hdu::NewHduKind compressed_table_kind(ConfigList configs);

}  // namespace hdu_table_compressed
