// The one way a writer changes the size of an HDU's data unit on disk: the
// data unit grows (or shrinks) by whole 2880-byte blocks, everything after
// it moves, the new bytes are written and the header that declares the new
// size is rewritten, as one transaction.
//
//   header::MutationGuard mutation = header::lock_mutation(hdu.files());
//   ...re-read the header under the lock; refuse input prepared against a
//      header that has changed since...
//   header::DataResize plan;
//   plan.old_size = main + heap bytes the header declares now;
//   plan.new_size = main + heap bytes it will declare;
//   plan.edit_cards = [&](Cards& cards) { ...set NAXIS2, PCOUNT, ... };
//   plan.write = [&](const common::SharedStorage& storage, uint64_t data_start) {
//       ...pwrite the new rows at data_start + offset, under lock_file...
//   };
//   plan.writes_cover = new_size;   // the writes fill every new byte
//   header::resize_data_unit(header::HeaderHandles::of(hdu), mutation, plan);
//
// Sizes are exact byte counts of the data unit (main table plus heap, or
// the image's pixels). Its extent on disk is the size rounded up to whole
// blocks; the bytes from the size to the end of the extent (the padding)
// are zero when the transaction returns.
//
// Steps, in this order:
//   1. Take the HDU's card lock (HeaderTransaction), refuse a tainted file,
//      run `edit_cards` on a copy of the cards (blank cards reserved before
//      END are offered to new cards) and lay the result out over the
//      header's blocks.
//   2. On disk, when the header or the extent changes size, or the HDU is
//      an extension: reserve the growth and mark the file incomplete
//      (common::InPlaceChange, file_growth.h), so that an interrupted change
//      is refused at the next open instead of read as a different file;
//      otherwise probe that the file takes writes. Nothing else has changed
//      yet: a failure so far (a full disk, a read-only file, an exception
//      from `edit_cards`) leaves the file byte-identical and the taint flag
//      alone.
//   3. When the new cards need more header blocks, the data unit and
//      everything after it move up by the missing blocks (the HDU's
//      header_blocks and data_start follow).
//   4. Growing: when bytes follow the old extent, the tail of the file
//      moves up by the difference and the opened gap is zeroed; for the
//      last HDU the file is extended to the new extent (zeros). Old padding
//      that will lie inside the data unit or its new padding is zeroed
//      where it is not already zero, except the bytes the writes cover
//      (`writes_cover`): files written elsewhere may hold anything there.
//      Then the header is rewritten through the header transaction and the
//      cards are committed (generation + 1), and `write` runs: readers that
//      look again wait for the new cards. Exception: the primary HDU of a
//      file on disk writes its header last (its header write is what
//      removes its mark), after `write`.
//   5. Shrinking: `write` runs first, in the old, larger extent; then the
//      tail of the file moves down by the difference (or the file is cut
//      for the last HDU), the new padding is zeroed and the header is
//      rewritten and committed.
//   6. The marks go (complete()).
//   `write` always sees the data unit at its final offset and at the larger
//   of its two extents.
// Every later HDU's offsets move with the bytes (file_growth.h); this HDU's
// header_start never changes.
//
// Locks: the caller holds the file's mutation lock (proved by `mutation`)
// and no card, storage or layout lock. The transaction holds this HDU's card
// lock throughout and takes the storage and layout locks per step.
// `edit_cards` and `write` run under the card lock: they must not call
// Python or take a card lock; `write` takes the storage lock itself, as
// often as it likes. Pure C++.
//
// Refused first, with nothing changed: ValueError "the header declares a
// data unit of {} bytes (BITPIX, NAXISn, PCOUNT, GCOUNT), not the {} bytes of
// its content; it cannot be resized" when old_size is not the size the
// current cards declare (a damaged header: the next open would place the
// following HDUs by the declared size); likewise "the header would declare a
// data unit of {} bytes (BITPIX, NAXISn, PCOUNT, GCOUNT), not the {} bytes
// of its new content; it cannot be resized" when the cards `edit_cards`
// leaves do not declare new_size (NAXIS = 1 on a table leaves NAXIS2 out).
//
// Failures: errors from steps 1-2 (the taint error, "header lock
// poisoned", "file is closed", a full disk: "not enough free space to grow
// the file by {n} bytes: {}", a file that refuses writes: the system's
// text, an exception from `edit_cards`) change nothing. Once a byte other
// than the marks has changed, every failure (the moves' and writes'
// OsErrors, an exception from `write`) sets the taint flag before it
// leaves, and a marked file stays marked (refused at the next open). The
// cards in memory change only with the header write. The moves report
// their own messages (file_growth.h); a failed length change of the last
// HDU reports the system's text.
#pragma once

#include <cstdint>
#include <functional>

#include "common/storage.h"
#include "header/transaction.h"

namespace header {

struct DataResize {
    uint64_t old_size = 0;  // bytes the header declares before the change
    uint64_t new_size = 0;  // bytes it declares after

    // Edits the card list so that it declares new_size (and anything else
    // the writer changes in the same transaction). Required.
    std::function<void(Cards&)> edit_cards;

    // Writes the new content (may be empty). Receives the HDU's data_start
    // as it stands after any move.
    std::function<void(const common::SharedStorage&, uint64_t data_start)> write;

    // The writes fill every byte of the data unit from min(old_size,
    // new_size) up to this offset (relative to data_start); the padding
    // clean-up of step 4 skips them. 0: the writes cover nothing beyond
    // the old content.
    uint64_t writes_cover = 0;
};

// Runs the transaction described above. Returns the committed card list.
Cards resize_data_unit(const HeaderHandles& h, const MutationGuard& mutation, const DataResize& plan);

}  // namespace header
