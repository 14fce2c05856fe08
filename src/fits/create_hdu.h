// The byte-level steps of adding an HDU at the end of an open file. Pure
// C++ (no Python); the Python-side orchestration (mutation lock, primary
// first, HDU objects) is in create_hdu_py.h.
#pragma once

#include <cstdint>
#include <functional>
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

// Writes a new HDU's data unit after its header is in place: the HDU's
// offsets (data_start) are given. No Python, no engine lock held on entry
// (it takes the storage lock itself). It must not set the taint flag: a
// failure is undone by the append's rollback, which taints only when the
// file cannot be cut back.
using NewDataWriter = std::function<void(const common::SharedStorage&, const common::HduOffsets&)>;

// Writes the header (cards cut or padded to 80 columns, blanks to a whole
// block) at `at` and reserves `data_size` bytes after it (callers pass a
// whole number of blocks, 0 included). The file is first set to length
// `at`: a short last data unit is zero-extended to its declared size and
// stray bytes after the last HDU (which belong to no HDU) are dropped, so
// the new data unit reads as zeros. `data`, when given, is written at the
// start of the data unit (at most `data_size` bytes); the rest is zeros, or
// `fill` bytes when it is not 0 (an ASCII table's data unit is blank
// text); then `write_data`, when given, writes the rest of the new HDU's
// data, so that the HDU and its contents are one change.
//
// The growth is reserved first and the primary is marked incomplete until
// the new HDU is whole, its last data byte included (common::InPlaceChange),
// so an interrupted append is refused at the next open. An HDU appended at
// 0 (the file has no primary yet) is written with the marker card in place
// of its first card: the caller writes that card last
// (write_first_card), once everything it appends is whole.
//
// The caller holds the mutation lock; the storage lock is taken per step.
// Errors: "file is closed", "file lock poisoned", "layout lock poisoned"
// (checked before anything is written, so that the new HDU can be
// registered), "not enough free space to grow the file by {n} bytes: {}",
// the I/O error's text, or whatever `write_data` throws; after a failure
// past the reservation (the final restore of the primary's first card
// included) the file is cut back to min(old length, at) and the primary's
// first card restored, and the taint flag is set only if that fails too. A failure before any byte changed (the first write through a
// read-only handle) leaves the file and the taint flag alone. Returns the
// new, not yet registered, offsets.
common::SharedOffsets append_header_and_data_to_file(const common::SharedStorage& storage,
                                                     const common::SharedLayout& layout,
                                                     const common::Taint& taint,
                                                     const std::vector<std::string>& cards, uint64_t data_size,
                                                     uint64_t at, std::span<const uint8_t> data = {},
                                                     uint8_t fill = 0, const NewDataWriter& write_data = {});

// Writes a new HDU's data unit from `data_start` on when its size, and the
// header values that state it, are known only once it is written (a
// compressed image's heap): returns the data unit's size in bytes (its
// padding not counted) and may change `cards` (the same number of cards:
// PCOUNT, say). The file ends at `data_start` on entry; the writer's bytes
// lie in [data_start, data_start + size). No Python, no engine lock held
// on entry (it takes the storage lock per write); it must not set the
// taint flag.
using StreamedDataWriter =
    std::function<uint64_t(const common::SharedStorage&, uint64_t data_start, std::vector<std::string>& cards)>;

// append_header_and_data_to_file for a data unit of unknown size: the
// header `cards` is written first, `reserve` bytes after it are reserved
// (the part of the data unit known in advance), then `write_data` writes
// the data unit, which is zero-padded to a whole block, and when it changed
// `cards` the header is written again (InternalError when it no longer
// fills the same blocks), all before the primary's incomplete mark goes
// back: the HDU, its data and its final header are one change. A full disk
// found by a write past the reservation fails that write: the file is cut
// back as for any failure. Same locks, errors and rollback as
// append_header_and_data_to_file; `cards` holds the final header on
// return, and `data_size` the data unit's size (padding not counted).
common::SharedOffsets append_streamed_hdu_to_file(const common::SharedStorage& storage,
                                                  const common::SharedLayout& layout, const common::Taint& taint,
                                                  std::vector<std::string>& cards, uint64_t at, uint64_t reserve,
                                                  const StreamedDataWriter& write_data, uint64_t& data_size);

// The first card of the header `cards` (80 columns) written at byte 0: the
// last write of an append that started an empty file. Takes the storage
// lock; OsError of the lock or the write (the file is left as it was:
// still refused at open).
void write_first_card(const common::SharedStorage& storage, const std::vector<std::string>& cards);

// Cuts the file back to `length` (nothing when it has that length already);
// sets the taint flag when that fails. Takes the storage lock. Never throws.
void cut_back(const common::SharedStorage& storage, uint64_t length, const common::Taint& taint) noexcept;

// Appends `offsets` at the end of the file layout ("layout lock poisoned").
void register_offsets(const common::SharedLayout& layout, const common::SharedOffsets& offsets);

// Drops every entry of the file layout from index `count` on (the HDUs of a
// creation that failed). Never throws: a poisoned layout lock is left as
// it is (the file is tainted by then).
void unregister_from(const common::SharedLayout& layout, size_t count) noexcept;

// Cards as HDU discovery keeps them: trailing blanks removed.
std::vector<std::string> trimmed_cards(const std::vector<std::string>& cards);

}  // namespace fits
