// The byte-level steps of adding an HDU at the end of an open file. Pure
// C++ (no Python); the Python-side orchestration (mutation lock, primary
// first, HDU objects) is in create_hdu_py.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/layout.h"
#include "common/storage.h"

namespace fits {

// The five cards of the empty primary HDU written in front of a first
// extension: SIMPLE = T, BITPIX = 8, NAXIS = 0, EXTEND = T, END.
std::vector<std::string> empty_primary_cards();

// Where the next HDU goes: the last HDU's data_start plus its declared data
// size rounded up to whole blocks, so a last data unit shorter than its
// header declares is never overwritten and the new header starts on a
// block boundary. 0 for an empty file. OsError when it overflows 64 bits.
uint64_t append_position(uint64_t last_data_start, uint64_t last_declared_data_size);

// Writes the header (cards cut or padded to 80 columns, blanks to a whole
// block) at `at` and reserves `data_size` bytes after it (callers pass a
// whole number of blocks, 0 included). The file is first set to length
// `at`: a short last data unit is zero-extended to its declared size and
// stray bytes after the last HDU (which belong to no HDU) are dropped, so
// the new data unit reads as zeros. The growth is reserved first and the
// primary is marked incomplete until the new HDU is whole
// (common::InPlaceChange), so an interrupted append is refused at the next
// open. The caller holds the mutation lock; the storage lock is taken per
// step. Errors: "file is closed", "file lock poisoned", "layout lock
// poisoned" (checked before anything is written, so that the new HDU can be
// registered), "not enough free space to grow the file by {n} bytes: {}",
// or the I/O error's text; after a failed write the file is cut back to
// min(old length, at) and the primary's first card restored, and the taint
// flag is set only if that fails too. A failure before any byte changed
// (the first write through a read-only handle) leaves the file and the
// taint flag alone. Returns the new, not yet registered, offsets. `data`, when given, is written at the
// start of the data unit (at most `data_size` bytes); the rest is zeros, or
// `fill` bytes when it is not 0 (an ASCII table's data unit is blank text).
common::SharedOffsets append_header_and_data_to_file(const common::SharedStorage& storage,
                                                     const common::SharedLayout& layout,
                                                     const common::Taint& taint,
                                                     const std::vector<std::string>& cards, uint64_t data_size,
                                                     uint64_t at, std::span<const uint8_t> data = {},
                                                     uint8_t fill = 0);

// Appends `offsets` at the end of the file layout ("layout lock poisoned").
void register_offsets(const common::SharedLayout& layout, const common::SharedOffsets& offsets);

// Cards as HDU discovery keeps them: trailing blanks removed.
std::vector<std::string> trimmed_cards(const std::vector<std::string>& cards);

}  // namespace fits
