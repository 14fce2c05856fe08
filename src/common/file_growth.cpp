/*
 * Opens or closes gaps inside an open file by moving its bytes in chunks, then adjusts the
 * recorded HDU offsets to match. Each function arms a TaintOnFailure around the part that changes
 * the file and disarms it at the end, so a throw in between taints. Growing builds on the forward
 * shift and the padding clean-up. InPlaceChange brackets a whole sequence of such steps: its
 * constructor puts markers over first cards, the caller does the work, and complete() ends it,
 * while the destructor undoes the marks if nothing else changed.
 */
#include "common/file_growth.h"

#include <algorithm>
#include <string>

#include "common/catch_all.h"
#include "common/checked.h"

namespace common {

namespace {

constexpr const char* kInconsistent =
    "; the on-disk file is inconsistent \u2014 close this FITS object and reopen the file to recover";

// One shared, read-only run of zero bytes for fills.
std::span<const uint8_t> zeros(uint64_t n) {
    // Built on first use and shared afterwards. The span is capped at kChunkSize, so longer fills
    // must loop: 1500000 bytes take one run of 1048576 and one of 451424.
    static const std::vector<uint8_t> buffer(kChunkSize, 0);
    return std::span<const uint8_t>(buffer.data(), static_cast<size_t>(std::min<uint64_t>(n, kChunkSize)));
}

// Returns the exclusive end of the range. Some callers ignore the result and use the call only as
// a check, so that their later offset + done sums cannot wrap.
uint64_t end_of(uint64_t offset, uint64_t length, const char* what) {
    auto e = add_u64(offset, length);
    if (!e) throw OsError(std::string(what) + ": range end overflows 64 bits");
    return *e;
}

// Adds (or subtracts) delta to every HDU at or after `from`, and applies the
// growing HDU's own update. Caller holds the storage lock.
void move_offsets(const SharedLayout& layout, uint64_t from, uint64_t delta, bool up, const OwnOffsetsUpdate* own) {
    // One lock covers the whole update, so a thread that takes it never sees some HDUs moved and
    // others not. Header and data start move by the same delta, which keeps their distance. With
    // from 8640 and delta 2880, an HDU at 5760 stays and one at 8640 goes to 11520.
    auto l = layout->hdus.lock();
    for (const auto& o : *l) {
        if (o->hs() < from) continue;
        if (up) {
            o->header_start.fetch_add(delta, std::memory_order_acq_rel);
            o->data_start.fetch_add(delta, std::memory_order_acq_rel);
        } else {
            o->header_start.fetch_sub(delta, std::memory_order_acq_rel);
            o->data_start.fetch_sub(delta, std::memory_order_acq_rel);
        }
    }
    if (own && own->offsets) {
        if (up) {
            own->offsets->header_blocks.fetch_add(own->header_blocks, std::memory_order_acq_rel);
            own->offsets->data_start.fetch_add(own->data_start, std::memory_order_acq_rel);
        } else {
            own->offsets->header_blocks.fetch_sub(own->header_blocks, std::memory_order_acq_rel);
            own->offsets->data_start.fetch_sub(own->data_start, std::memory_order_acq_rel);
        }
    }
}

}  // namespace

void grow_file_to_at_least(const SharedStorage& storage, const SharedLayout& layout, uint64_t start, uint64_t size,
                           const Taint& taint) {
    const uint64_t padded = sat_padded_to_block(size);
    auto e = add_u64(start, padded);
    // UINT64_MAX is odd and so never a multiple of 2880: as a padded size it can only mean that
    // the rounding saturated.
    if (padded == UINT64_MAX || !e) throw OsError("grow_file_to_at_least: required size overflows 64 bits");
    const uint64_t end = *e;
    // This sum cannot wrap, because size is at most padded and start + padded has just been
    // checked.
    const uint64_t data_end = start + size;  // <= end

    // The next HDU: the first header at or after `start` (a zero-size data
    // unit is followed by a header that starts exactly there).
    bool has_next = false;
    uint64_t next = UINT64_MAX;
    {
        auto l = layout->hdus.lock();
        // Takes the smallest matching header start over the full list, so the list need not be in
        // file order.
        for (const auto& o : *l) {
            uint64_t hs = o->hs();
            if (hs >= start && hs < next) {
                next = hs;
                has_next = true;
            }
        }
    }
    uint64_t len;
    {
        // The lock is let go again at once, because the shift and the clean-up below take it
        // themselves.
        auto a = lock_file(storage);
        len = open_storage(a).len();
    }

    // Once the file has grown, a failure leaves a data unit larger than its
    // header says: the guard taints from then on.
    TaintOnFailure guard(taint);
    if (!has_next) {
        if (len < end) {
            auto a = lock_file(storage);
            Storage& s = open_storage(a);
            try {
                s.set_len(end);  // nothing has changed if this fails
            } catch (const OsError& err) {
                throw OsError("grow_file_to_at_least: set_len(" + std::to_string(end) + ") failed: " + err.what());
            }
            guard.arm();
        }
    } else if (next < end) {
        // With start 5760 and size 3000, end is 11520; a next header at 8640 then moves up by
        // 2880. The shift taints for its own failures, so this guard is armed only after it
        // returns.
        shift_file_tail_and_update_offsets(storage, layout, next, end - next, taint);
        guard.arm();
    }
    // Rounding adds at most 2879 bytes, which keeps the length under the one-block limit of
    // zero_unless_clear. For start 5760 and size 3000 the range is 2760 bytes from 8760.
    if (zero_unless_clear(storage, data_end, end - data_end, taint)) guard.arm();
    guard.disarm();
}

uint64_t shift_file_tail_and_update_offsets(const SharedStorage& storage, const SharedLayout& layout, uint64_t from,
                                            uint64_t delta, const Taint& taint, const OwnOffsetsUpdate* own) {
    if (delta == 0) return 0;
    const uint64_t from_end = end_of(from, delta, "shift_file_tail");
    // Held until the offsets have moved too, so no other holder of the storage lock can meet
    // shifted bytes with old offsets.
    auto a = lock_file(storage);
    Storage& s = open_storage(a);
    const uint64_t len = s.len();
    // Tested before the first change, since move_offsets would only find the poisoned lock after
    // the bytes had moved.
    if (layout->hdus.mutex().poisoned()) throw OsError(layout->hdus.mutex().poisoned_message());
    // The second term counts when from lies beyond the end: with len 5760, from 8640 and delta
    // 2880, the first gives 8640 and the second 11520.
    const uint64_t new_len = std::max(sat_add(len, delta), from_end);
    s.note_change(from);
    s.set_len(new_len, len);  // nothing has changed if this fails

    TaintOnFailure guard(taint);
    guard.arm();
    if (from < len) {
        std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(len - from, kChunkSize)));
        uint64_t remaining = len - from;
        while (remaining > 0) {
            const uint64_t n = std::min<uint64_t>(remaining, kChunkSize);
            // Works from the end down, because the destination lies above the source and a
            // front-first copy could overwrite bytes not yet read. A tail of 2500000 bytes is read
            // at from + 1451424, then from + 402848, and last at from itself, with 402848 bytes
            // left.
            const uint64_t src = from + remaining - n;
            std::span<uint8_t> chunk(buf.data(), static_cast<size_t>(n));
            try {
                s.read_exact_at(src, chunk);
            } catch (const OsError& e) {
                throw OsError(std::string("read failed during file shift: ") + e.what() + kInconsistent);
            }
            try {
                s.write_all_at(src + delta, chunk);
            } catch (const OsError& e) {
                throw OsError(std::string("write failed during file shift: ") + e.what() + kInconsistent);
            }
            remaining -= n;
        }
    }
    // The offsets change only once all bytes are in place; a failure during the move leaves them
    // at their old values and the file tainted.
    move_offsets(layout, from, delta, true, own);
    guard.disarm();
    return new_len;
}

void shift_file_tail_backward_and_update_offsets(const SharedStorage& storage, const SharedLayout& layout,
                                                 uint64_t from, uint64_t delta, const Taint& taint,
                                                 const OwnOffsetsUpdate* own) {
    if (delta == 0) return;
    // Without this test from - delta would wrap below zero.
    if (from < delta) throw OsError("shift_file_tail_backward: delta exceeds the source offset");
    auto a = lock_file(storage);
    Storage& s = open_storage(a);
    const uint64_t len = s.len();
    if (from > len) throw OsError("shift_file_tail_backward: source offset lies beyond the end of the file");
    if (layout->hdus.mutex().poisoned()) throw OsError(layout->hdus.mutex().poisoned_message());

    s.note_change(from - delta);
    TaintOnFailure guard(taint);
    if (from < len) {
        guard.arm();
        std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(len - from, kChunkSize)));
        uint64_t done = 0;
        // Front first, since each destination lies below its source. A write ends at from + done +
        // n - delta, which is before the next read begins, even when delta is smaller than a
        // chunk.
        while (done < len - from) {
            const uint64_t n = std::min<uint64_t>(len - from - done, kChunkSize);
            std::span<uint8_t> chunk(buf.data(), static_cast<size_t>(n));
            try {
                s.read_exact_at(from + done, chunk);
            } catch (const OsError& e) {
                throw OsError(std::string("read failed during backward shift: ") + e.what() + "; close + reopen");
            }
            try {
                s.write_all_at(from + done - delta, chunk);
            } catch (const OsError& e) {
                throw OsError(std::string("write failed during backward shift: ") + e.what() + "; close + reopen");
            }
            done += n;
        }
    }
    try {
        // When from equals len there is no tail to move and this cut is the first change, so the
        // handler below asks whether the guard is armed before it reports a half-done shift.
        s.set_len(len - delta, len);
    } catch (const OsError& e) {
        if (!guard.armed()) throw;  // nothing moved: the file is as it was
        throw OsError(std::string("set_len failed after backward shift: ") + e.what() + "; close + reopen");
    }
    guard.arm();
    move_offsets(layout, from, delta, false, own);
    guard.disarm();
}

void zero_fill_range(const SharedStorage& storage, uint64_t offset, uint64_t length, const Taint& taint) {
    if (length == 0) return;
    end_of(offset, length, "zero-fill");
    auto a = lock_file(storage);
    Storage& s = open_storage(a);
    s.note_change(offset, offset + length);
    TaintOnFailure guard(taint);
    guard.arm();
    uint64_t done = 0;
    while (done < length) {
        auto chunk = zeros(length - done);
        try {
            s.write_all_at(offset + done, chunk);
        } catch (const OsError& e) {
            throw OsError(std::string("write failed during zero-fill: ") + e.what() + kInconsistent);
        }
        done += chunk.size();
    }
    guard.disarm();
}

bool zero_unless_clear(const SharedStorage& storage, uint64_t offset, uint64_t length, const Taint& taint) {
    if (length == 0) return false;
    if (length >= kBlockSize) throw InternalError("internal error: padding clean-up of a block or more");
    end_of(offset, length, "zero-fill");
    auto a = lock_file(storage);
    Storage& s = open_storage(a);
    std::vector<uint8_t> buf(static_cast<size_t>(length));
    // One read may return less than asked, so it repeats until the range is full or the file ends.
    // Only the first got bytes are tested below.
    size_t got = 0;
    while (got < buf.size()) {
        size_t n = s.read_at(offset + got, std::span<uint8_t>(buf.data() + got, buf.size() - got));
        if (n == 0) break;  // beyond the end of the file
        got += n;
    }
    if (std::all_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got), [](uint8_t b) { return b == 0; }))
        return false;
    TaintOnFailure guard(taint);
    guard.arm();
    try {
        // Writes the whole range, including the part beyond the bytes read, so a range that
        // crosses the end of the file extends it.
        s.write_all_at(offset, zeros(length));
    } catch (const OsError& e) {
        throw OsError(std::string("write failed during zero-fill: ") + e.what() + kInconsistent);
    }
    guard.disarm();
    return true;
}

void stream_copy_in_file(const SharedStorage& storage, uint64_t src, uint64_t dst, uint64_t length,
                         std::vector<uint8_t>& buffer, uint64_t chunk, const Taint& taint, std::string_view label) {
    if (length == 0) return;
    const std::string what(label);
    end_of(src, length, what.c_str());
    end_of(dst, length, what.c_str());
    if (chunk == 0) chunk = kChunkSize;
    TaintOnFailure guard(taint);
    uint64_t done = 0;
    while (done < length) {
        const uint64_t n = std::min(chunk, length - done);
        // The buffer's size sets the length of both the read and the write, so it must shrink for
        // the last chunk: 2500 bytes in chunks of 1000 use 1000, 1000 and 500.
        buffer.resize(static_cast<size_t>(n));
        auto a = lock_file(storage);  // after the first chunk, a failure here taints (armed)
        Storage& s = open_storage(a);
        if (done == 0) s.note_change(dst, dst + length);
        guard.arm();
        try {
            s.read_exact_at(src + done, buffer);
        } catch (const OsError& e) {
            throw OsError(what + ": read at offset " + std::to_string(src + done) + ": " + e.what() +
                          "; close + reopen");
        }
        try {
            s.write_all_at(dst + done, buffer);
        } catch (const OsError& e) {
            throw OsError(what + ": write at offset " + std::to_string(dst + done) + ": " + e.what() +
                          "; close + reopen");
        }
        done += n;
    }
    guard.disarm();
}

// ---- InPlaceChange ------------------------------------------------------------

const std::array<uint8_t, 80>& incomplete_card() {
    static const std::array<uint8_t, 80> card = [] {
        std::array<uint8_t, 80> c;
        c.fill(' ');
        const std::string text = std::string(kIncompleteKeyword) + "= 'in-place change interrupted: incomplete file'";
        // The text must fit the array, as the copy has no bound of its own. It takes 56 bytes and
        // leaves 24 blanks.
        std::copy(text.begin(), text.end(), c.begin());
        return c;
    }();
    return card;
}

std::string incomplete_file_message(uint64_t offset) {
    return "an in-place change of this file was interrupted before it completed (marker at byte " +
           std::to_string(offset) + "); the file cannot be read safely";
}

InPlaceChange::InPlaceChange(const SharedStorage& storage, uint64_t header_start, uint64_t growth, bool moves,
                             const TaintOnFailure& guard, Taint taint)
    : storage_(storage), guard_(guard), taint_(std::move(taint)), moves_(moves) {
    auto access = lock_file(storage_);
    Storage& s = open_storage(access);
    if (s.is_memory()) {
        done_ = true;
        return;
    }
    s.reserve_after_end(growth);
    std::vector<uint64_t> at{0};
    // Offset 0 comes first and is not listed twice: a header at 5760 gives marks at 0 and 5760,
    // while 0 or kNoHeaderRewrite gives just the primary.
    if (header_start != 0 && header_start != kNoHeaderRewrite) at.push_back(header_start);
    restores_primary_ = header_start != 0;
    for (uint64_t offset : at) {
        Mark m{offset, {}};
        if (s.read_at(offset, m.saved) != m.saved.size()) break;  // no header there yet
        marks_.push_back(m);
    }
    // No primary yet, or one that reads as incomplete already (a new
    // primary whose first card is written last): nothing to mark.
    if (marks_.empty() || marks_[0].at != 0 || marks_[0].saved == incomplete_card()) {
        marks_.clear();
        done_ = true;
        return;
    }
    // Counts the finished writes, so that the handler restores only cards that were overwritten.
    size_t written = 0;
    try {
        for (; written < marks_.size(); ++written) s.write_all_at(marks_[written].at, incomplete_card());
        if (moves_) s.sync();
    } catch (...) {
        // A refused first write (a read-only file) changed nothing.
        marks_.resize(written);
        // restore_all takes the storage lock itself, so this one must go first. The restore has to
        // happen here, because the destructor does not run for an object whose constructor throws.
        access.unlock();
        restore_all();
        done_ = true;
        throw;
    }
}

void InPlaceChange::restore_all() noexcept {
    try {
        auto access = lock_file(storage_);
        Storage& s = open_storage(access);
        for (const Mark& m : marks_) s.write_all_at(m.at, m.saved);
    } catch (...) {
        common::pass_forced_unwind();
        // No exception may leave this noexcept function, so the taint flag is what records that a
        // marker may still be in the file.
        set_taint(taint_);
    }
}

InPlaceChange::~InPlaceChange() {
    if (done_) return;
    // Unwinding: nothing but the marks changed, or the marks stay.
    if (!guard_.armed() && !is_tainted(taint_)) restore_all();
}

void InPlaceChange::before_header_write() {
    // If the primary is the header rewritten last, the caller's own write removes the marker at
    // byte 0, so the moved bytes must be synced before it. Otherwise complete() does the sync.
    if (done_ || !moves_ || restores_primary_) return;
    auto access = lock_file(storage_);
    open_storage(access).sync();
}

void InPlaceChange::complete() {
    if (done_) return;
    auto access = lock_file(storage_);
    Storage& s = open_storage(access);
    // marks_[0] is the primary's card, as the constructor marks nothing unless the first entry is
    // at 0. If the caller rewrote the primary header, its new first card is already there, and
    // writing the saved one would undo it.
    if (restores_primary_) {
        if (moves_) s.sync();
        s.write_all_at(0, marks_[0].saved);
    }
    // Set last, so that if the sync or the write throws, the destructor still decides whether to
    // restore the marks.
    done_ = true;
}

}  // namespace common
