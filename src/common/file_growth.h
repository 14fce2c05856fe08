// Growing, shifting, zeroing and copying inside one open file while its HDUs
// stay addressable. Pure C++ (no Python); work on the shared handles of one
// file: the storage slot, the file layout and the taint flag. Bulk moves go
// through one 1 MiB buffer per call.
//
// Locks: the shifts hold the storage lock for the whole move and take the
// layout lock inside it for the offset update; grow takes the layout lock
// and then the storage lock one after the other (never nested) before it
// extends or shifts; zero fill holds the storage lock for its run; the
// in-file copy takes it once per chunk. None of them touches a card lock,
// so a caller holding an HDU's card lock may call them. Callers doing a
// compound change hold the file's mutation lock, so nothing else moves the
// offsets meanwhile.
//
// Failures are OsError. "file is closed", "file lock poisoned", a failed
// length query, a refused argument and a failed length change made as the
// very first step leave the file as it was and do not taint it. Once a
// function has started to change the file, every later failure (I/O,
// poisoned layout lock, a file closed between two chunks) sets the taint
// flag before the error leaves. zero_fill_range and stream_copy_in_file
// are always steps of a larger change and taint on any failure of their
// own I/O. A caller that changed the file before calling one of these and
// fails in between must arm its own TaintOnFailure across the sequence.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/layout.h"
#include "common/storage.h"

namespace common {

// The growing HDU's own offsets, moved in the same critical section as the
// shift that makes room inside it (a header that grows in front of its data
// unit opens a gap at its old data_start; its own header_start lies before
// `from` and is not moved by the shift itself).
struct OwnOffsetsUpdate {
    SharedOffsets offsets;
    uint64_t header_blocks = 0;  // added by the forward shift, subtracted by the backward one
    uint64_t data_start = 0;     // added by the forward shift, subtracted by the backward one
};

// Makes the data unit that starts at `start` (a data_start, block aligned)
// hold `size` bytes: its end E = start + size rounded up to 2880. When an
// HDU begins at or after `start` and before E, the tail from that HDU on is
// shifted up to E; when none follows and the file is shorter than E, the
// file is zero-extended to E. The file never shrinks here. `size` is the
// data unit's new size: on return the bytes from start + size to E (its
// padding) are zero. Bytes from the old end up to start + size are the
// caller's to write (after a shift they still hold the moved tail's old
// copy). Errors: "layout lock poisoned" (before anything moves, no taint),
// "grow_file_to_at_least: set_len({E}) failed: {}" (no taint: nothing
// changed), the shift's errors, and taint on a failed padding write.
void grow_file_to_at_least(const SharedStorage& storage, const SharedLayout& layout, uint64_t start, uint64_t size,
                           const Taint& taint);

// Opens `delta` bytes at `from`: extends the file to max(L + delta,
// from + delta) and moves [from, L) up by delta, last chunk first; then,
// under the layout lock nested in the storage lock, adds delta to
// header_start and data_start of every HDU with header_start >= from, and
// applies `own` (when given). The opened gap still holds the old bytes;
// callers zero it (zero_fill_range) or overwrite it. Returns the file's new
// length, as the shift set it under the storage lock (delta 0: nothing
// happens, not even the lock, and 0 comes back).
uint64_t shift_file_tail_and_update_offsets(const SharedStorage& storage, const SharedLayout& layout, uint64_t from,
                                        uint64_t delta, const Taint& taint, const OwnOffsetsUpdate* own = nullptr);

// Removes the `delta` bytes in front of `from`: moves [from, L) down by
// delta, first chunk first, cuts the file to L - delta, then subtracts
// delta from header_start and data_start of every HDU with header_start >=
// from and applies `own` (subtracting). Refused before anything changes:
// delta > from ("shift_file_tail_backward: delta exceeds the source
// offset"), from beyond the end of the file.
void shift_file_tail_backward_and_update_offsets(const SharedStorage& storage, const SharedLayout& layout,
                                                 uint64_t from, uint64_t delta, const Taint& taint,
                                                 const OwnOffsetsUpdate* own = nullptr);

// Writes `length` zero bytes at `offset` (extending the file when the range
// ends beyond it). length 0: nothing, not even the lock.
void zero_fill_range(const SharedStorage& storage, uint64_t offset, uint64_t length, const Taint& taint);

// Zeroes [offset, offset + length) unless every byte of it that the file
// holds is zero already: files written elsewhere may hold anything in a
// data unit's padding. Reads first, so that clean padding costs no write
// and leaves an in-memory image clean; a range that runs past the end of
// the file with only zeros in it is left alone. For padding: length is
// under one block (longer is refused before anything is read). Returns
// whether it wrote; taints on a failed write.
bool zero_unless_clear(const SharedStorage& storage, uint64_t offset, uint64_t length, const Taint& taint);

// Copies `length` bytes from `src` to `dst`, front to back, in chunks of
// `chunk` bytes through the caller's `buffer` (resized to each chunk),
// taking the storage lock once per chunk. Use only when dst < src or the
// ranges do not overlap. `label` starts the read/write failure messages
// ("{label}: read at offset {}: {}; close + reopen"). length 0: nothing,
// not even the lock.
void stream_copy_in_file(const SharedStorage& storage, uint64_t src, uint64_t dst, uint64_t length,
                         std::vector<uint8_t>& buffer, uint64_t chunk, const Taint& taint, std::string_view label);

// ---- Crash safety of an in-place change -----------------------------------
//
// A change that moves bytes or changes the file's length (a data unit or a
// header that grows or shrinks, a new HDU at the end) passes through states
// that, read as they lie on disk after the writing process was killed, could
// parse as a different valid file: a half-moved tail repeats one HDU and
// tears the next, a longer file ends in blocks of zeros. InPlaceChange makes
// every such state unreadable until the change is complete:
//   1. reserve the growth (Storage::reserve_after_end): a full disk is
//      refused here, the file unchanged and untainted;
//   2. write kIncompleteCard over the first card of the primary HDU and of
//      the HDU whose header the change rewrites last (the first change; a
//      file that refuses writes fails here, unchanged): discovery refuses
//      the file with incomplete_file_message, and readers that accept an
//      unknown extension still find no SIMPLE card;
//   3. when the change moves existing bytes, fsync, so that the marks reach
//      the disk before any moved byte (a power loss, not only a killed
//      process). Appends and growth at the end of the file are not synced:
//      their half-done states are refused by the marks alone.
// The caller then extends, moves and writes, calls before_header_write(),
// rewrites the changed HDU's header in one write (which puts its real first
// card back), and calls complete(): fsync (moving changes), then the
// primary's first card goes back. Until that last write, the file reads as
// incomplete; after it, as the new file.
//
// When the constructor or a later step fails and `guard` is not armed and the
// taint flag is clear (nothing but the marks has changed), the destructor
// writes the saved cards back: the file is as it was, untainted. Otherwise
// the marks stay: the file is refused at the next open (the session is
// tainted already). A failed restore taints.
//
// In-memory images are neither reserved nor marked: no other process reads
// them, and to_bytes and the gzip write-back take the mutation lock, so they
// only see complete states. Files shorter than one card (no primary yet)
// and files whose primary carries the marker already (a new primary whose
// real first card its writer puts in last) are not marked again.
//
// Locks: the caller holds the file's mutation lock; each step takes the
// storage lock for its own I/O. Not thread-safe: one change, one thread.
inline constexpr std::string_view kIncompleteKeyword = "INCOMPLT";

// The marker card (80 columns).
const std::array<uint8_t, 80>& incomplete_card();

// Discovery's refusal of a marked file: "an in-place change of this file
// was interrupted before it completed (marker at byte {offset}); the file
// cannot be read safely".
std::string incomplete_file_message(uint64_t offset);

class InPlaceChange {
public:
    // No HDU header is rewritten at the end (an append): only the primary
    // is marked, and complete() restores it.
    static constexpr uint64_t kNoHeaderRewrite = UINT64_MAX;

    // Steps 1-3. `header_start`: the HDU whose header the caller rewrites
    // last (kNoHeaderRewrite for none); `growth`: the bytes the file may
    // grow by (0 for a shrink); `moves`: whether existing bytes move.
    InPlaceChange(const SharedStorage& storage, uint64_t header_start, uint64_t growth, bool moves,
                  const TaintOnFailure& guard, Taint taint);
    ~InPlaceChange();
    InPlaceChange(const InPlaceChange&) = delete;
    InPlaceChange& operator=(const InPlaceChange&) = delete;

    // Right before the header write that ends the change: fsync when the
    // change moves bytes and that write is the primary's.
    void before_header_write();
    // After that header write (or the last byte of an append): fsync when
    // the change moves bytes, then the primary's first card goes back.
    void complete();

private:
    struct Mark {
        uint64_t at;
        std::array<uint8_t, 80> saved;
    };
    void restore_all() noexcept;

    SharedStorage storage_;
    const TaintOnFailure& guard_;
    Taint taint_;
    bool moves_ = false;
    bool restores_primary_ = false;  // the primary is not the header rewritten at the end
    bool done_ = false;
    std::vector<Mark> marks_;
};

}  // namespace common
