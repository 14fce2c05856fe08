// The byte and card work of inserting or deleting an ASCII-table column in
// place: per-column cards renumbered (TBCOL moved by the field's width),
// the new column's cards, and every row rewritten in the new layout.
//
// Pure C++: no Python. The row rewrites run under a storage lock the caller
// holds (inside the data-unit resize transaction, header/data_resize.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/storage.h"
#include "hdu_ascii_table/write_setup.h"

namespace hdu_ascii_table::edit {

using Cards = std::vector<std::string>;

// Renames the per-column cards of the columns after an edit at 0-based
// `index`: delta +1 renumbers columns index + 1 and up, delta -1 columns
// index + 2 and up. TBCOL cards of those columns move `shift` bytes (and get
// the comment "starting column of field"). ValueError for a TBCOL card whose
// value is not a plain integer in columns 11-30, or that would fall below 1.
void renumber_and_shift(Cards& cards, uint64_t index, int delta, int64_t shift);

// Drops every per-column card of 1-based column `column`.
void drop_column(Cards& cards, uint64_t column);

// The cards of a new column numbered index + 1 at byte `offset` of the row:
// TTYPE, TBCOL, TFORM, TZERO (64-bit unsigned only), TUNIT (when given).
Cards new_column_cards(const write_setup::AsciiWriteColumn& column, uint64_t index, uint64_t offset);

// Blanks from `from` to the end of its 2880-byte block (an ASCII table's
// padding is blank text).
void blank_block_tail(common::Storage& st, uint64_t data_start, uint64_t data_size);

}  // namespace hdu_ascii_table::edit
