// New rows of a tile-compressed table, already checked and encoded: the
// one form in which every compressed-table writer (bulk write, append, the
// appending() buffer) receives its input. A fixed-width column holds its
// cells exactly as an uncompressed row stores them (big-endian FITS cells,
// row after row), so the slab of any run of rows is a contiguous range; a
// variable-length column holds each row's element count and the cell's raw
// big-endian bytes, back to back.
//
// The bytes are owned copies: the caller's arrays may change or go away
// after the conversion. Pure C++: no locks, no Python. A value type; not
// shared between threads (the pending buffer guards its own).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "hdu_table/columns.h"

namespace hdu_table_compressed {

struct EncodedColumn {
    // Fixed-width: rows x width bytes. Variable-length: the cells' raw
    // big-endian bytes, row after row.
    std::vector<uint8_t> bytes;
    // Variable-length only: element count and end offset in `bytes` of
    // each row's cell (the cell starts where the previous one ends).
    std::vector<uint64_t> counts;
    std::vector<uint64_t> ends;
};

struct EncodedRows {
    uint64_t rows = 0;
    std::vector<EncodedColumn> columns;  // one per table column, in column order

    // Bytes held (what the appending() buffer counts against its cap).
    uint64_t bytes() const;

    // Raw bytes of variable-length row `r` of column `c`.
    std::span<const uint8_t> cell(size_t c, uint64_t r) const;

    // Appends `more` (same columns) after the rows held.
    void append(EncodedRows&& more, const std::vector<hdu_table::columns::Column>& columns);

    // Removes and returns the first min(k, rows) rows.
    EncodedRows take_front(uint64_t k, const std::vector<hdu_table::columns::Column>& columns);

    // Puts `front` (taken earlier) back in front of the rows held.
    void put_back(EncodedRows&& front, const std::vector<hdu_table::columns::Column>& columns);
};

}  // namespace hdu_table_compressed
