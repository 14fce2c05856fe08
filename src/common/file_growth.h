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

#include <cstdint>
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
// callers zero it (zero_fill_range) or overwrite it.
void shift_file_tail_and_update_offsets(const SharedStorage& storage, const SharedLayout& layout, uint64_t from,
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

}  // namespace common
