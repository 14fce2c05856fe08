// Writing an HDU's whole card list over its header area on disk (a file or
// an in-memory image), growing the area by whole 2880-byte blocks when the
// cards do not fit. The area never shrinks.
//
// Layout rule: the block that holds END is always the last block of the
// area, so every reader finds the data unit where the offsets say. A card
// list that needs fewer blocks than are reserved gets blank cards before
// END; one that needs more first gives up the blank cards that stand right
// before END (room reserved for new cards), and only then grows the area.
// The list laid out this way is what goes to disk and what the caller
// commits, so the cards in memory always equal the header on disk.
//
// Pure C++ (no Python). Thread-safety: the callers serialise header
// changes of one file with the file's mutation lock and of one HDU with its
// card lock; see rewrite_header_to_disk.
#pragma once

#include <cstdint>

#include "common/layout.h"
#include "common/storage.h"
#include "header/text.h"

namespace header {

// Whether a card is all blank (empty after the right trim).
bool is_blank_card(std::string_view card);

// Index of END: the last card when its right-trimmed text is exactly "END",
// else cards.size() (a list without END).
size_t end_card_index(const Cards& cards);

// Number of all-blank cards standing right before END (0 without END).
size_t reserved_blank_cards(const Cards& cards);

// `cards` laid out over at least `reserved_blocks` blocks by the layout
// rule above: the result holds between 36 * (blocks - 1) + 1 and
// 36 * blocks cards, where blocks = max(reserved_blocks, the blocks the
// cards need once the blank run before END is given up). Only all-blank
// cards before END are added or removed; nothing else moves. Applying it
// twice with the same `reserved_blocks` changes nothing the second time.
Cards fit_cards_to_blocks(Cards cards, uint64_t reserved_blocks);

// OsError "header write: the file is {len} bytes long but this HDU's data
// unit ends at byte {end}; the file was cut short (by another program?),
// nothing was written" when the file does not hold the data unit `cards`
// declare from `data_start` on: the check every header write makes first,
// and every change that resizes a data unit before its first byte changes.
// Takes the storage lock briefly.
void require_hdu_in_file(const common::SharedStorage& storage, uint64_t data_start, const Cards& cards);
// The same for a data unit of `data_size` bytes (already computed).
// Returns the file's length it read, for a caller that needs it next.
uint64_t require_data_unit_in_file(const common::SharedStorage& storage, uint64_t data_start, uint64_t data_size);

// Runs `edit` on a copy of `cards` from which the blank run before END was
// taken out, then puts that many blank cards back right before END, so new
// cards inserted before END take the reserved room instead of pushing END
// into a new block. Exceptions from `edit` leave `cards` as it was.
template <class Edit>
Cards edit_with_reserved_room(const Cards& cards, Edit&& edit) {
    const size_t end = end_card_index(cards);
    const size_t blanks = reserved_blank_cards(cards);
    Cards work;
    work.reserve(cards.size() + 8);
    work.insert(work.end(), cards.begin(), cards.begin() + static_cast<std::ptrdiff_t>(end - blanks));
    work.insert(work.end(), cards.begin() + static_cast<std::ptrdiff_t>(end), cards.end());
    edit(work);
    const size_t new_end = end_card_index(work);
    work.insert(work.begin() + static_cast<std::ptrdiff_t>(new_end), blanks, std::string());
    return work;
}

// Writes the header of one HDU. `cards` is the complete new list (END
// last); it is laid out with fit_cards_to_blocks over the HDU's reserved
// blocks, and the result is returned: the caller commits exactly that list.
//
// When the list needs more blocks than are reserved, the growth is
// reserved and the file marked incomplete first (common::InPlaceChange: a
// full disk or a read-only file is refused there, unchanged), then the tail
// of the file from the HDU's data_start on moves up by the missing blocks
// (shift_file_tail_and_update_offsets), and this HDU's header_blocks and
// data_start rise in the same critical section as that move; the header
// write below and the primary's restored first card end the change. Then the
// whole area (every card blank-padded or cut to 80 bytes) is written at
// header_start with one positional write under the storage lock. Nothing
// is flushed.
//
// Before anything changes, the file must hold the HDU's header area and
// the data unit `cards` declare (BITPIX, NAXISn, PCOUNT, GCOUNT): OsError
// "header write: the file is {len} bytes long but this HDU's data unit ends
// at byte {end}; the file was cut short (by another program?), nothing was
// written" otherwise (ValueError when the size overflows).
//
// Locks: the caller holds the file's mutation lock and the HDU's card lock
// (not the storage lock); takes the storage lock (and, inside the move, the
// layout lock). Errors are OsError: "file is closed", the poisoned-lock
// messages, the move's errors, the system's error text of a failed read of
// the old area (nothing changed), the system's error text alone when a file
// refuses every write (opened read-only: found by writing one byte back
// unchanged before the header, so nothing changes), and "header write
// failed mid-stream: {}; the on-disk file may now be inconsistent — close
// this FITS object and reopen the file to recover" for a failed write.
// Taint: a failure before any byte changed leaves the flag alone; once the
// tail has moved or the write has started, any failure sets it.
Cards rewrite_header_to_disk(const common::SharedStorage& storage, const common::SharedOffsets& offsets,
                             const common::SharedLayout& layout, Cards cards, const common::Taint& taint);

// How much of the header area write_fitted_header writes when the header
// does not grow (after growth the whole area is always written):
//   WholeArea      every block, as rewrite_header_to_disk does;
//   ChangedBlocks  only the 2880-byte blocks whose bytes on disk differ
//                  from the new area (read first, under the same storage
//                  lock), one write per run of adjacent blocks: a change of
//                  one card writes its block, an insertion the blocks from
//                  the first one it shifts to END. The file ends up byte for
//                  byte as WholeArea leaves it. The header transaction uses
//                  it.
enum class HeaderWrite { WholeArea, ChangedBlocks };

// The write of rewrite_header_to_disk for a list already laid out by
// fit_cards_to_blocks over the HDU's reserved blocks; the same locks,
// errors and taint rule (the probe runs even when no block changes, so a
// read-only file is refused alike). ChangedBlocks may also fail with the
// system's error text of the read of the old area, before any change.
// Returns the header bytes written.
uint64_t write_fitted_header(const common::SharedStorage& storage, const common::SharedOffsets& offsets,
                             const common::SharedLayout& layout, const Cards& fitted, const common::Taint& taint,
                             HeaderWrite scope);

}  // namespace header
