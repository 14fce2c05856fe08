// Rewriting every row of a table in a new layout in place: a field of the
// same width inserted into each row at one offset, or the bytes of one field
// removed from each row. Both tables kinds' column insertion and deletion
// use them.
//
// Pure C++ over a storage the caller holds locked; strips of about 1 MiB of
// rows through two buffers, whatever the table size. A failed read or write
// is OsError "{op}: row rewrite failed: {I/O text}; close + reopen" (the
// caller's transaction owns the taint rule; rows may be half rewritten).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/storage.h"

namespace hdu_table::row_shuffle {

// Rows wider by `field.size() / nrows` bytes at `offset`: read at the old
// width, written at the new, strips taken from the end of the table so that
// no row is overwritten before it was read. `field` holds each row's new
// field bytes, row after row.
void insert_field_into_rows(common::Storage& st, uint64_t data_start, uint64_t nrows, uint64_t old_width,
                            uint64_t new_width, uint64_t offset, std::span<const uint8_t> field,
                            std::string_view op);

// Rows narrower: bytes [cut_start, cut_end) of every row removed, strips
// from the start of the table.
void remove_field_from_rows(common::Storage& st, uint64_t data_start, uint64_t nrows, uint64_t old_width,
                            uint64_t new_width, uint64_t cut_start, uint64_t cut_end, std::string_view op);

}  // namespace hdu_table::row_shuffle
