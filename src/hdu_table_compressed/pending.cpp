/*
 * Collects encoded rows while an appending() context is open and passes them to
 * append_compressed_rows in bursts. buffer_rows adds a batch and then lets drain_aligned write
 * whole tiles if the cap is passed; close_append_context writes the remainder, even if it ends
 * inside a tile. The locked slot is the shared state: it holds a buffer exactly while a context is
 * open. Since the lock is released between steps, the slot is tested again after each new lock.
 */
#include "hdu_table_compressed/pending.h"

#include "common/errors.h"
#include "common/storage.h"
#include "hdu/buffering_context.h"
#include "hdu_table_compressed/table_write.h"

namespace hdu_table_compressed {

namespace {

// Returns a copy made under the lock, so the append can use the settings after the lock is
// released.
std::optional<ConfigList> configs_of(const CompressedTableHDU& hdu) { return *hdu.compress_configs()->lock(); }

bool tainted(const CompressedTableHDU& hdu) { return hdu.files().taint->load(std::memory_order_acquire); }

// The cap-driven drain.
void drain_aligned(const CompressedTableHDU& hdu) {
    common::check_not_tainted(hdu.files().taint);
    const uint64_t cap = hdu.pending_cap().load(std::memory_order_acquire);
    {
        auto slot = hdu.pending()->lock();
        if (!slot->has_value() || (*slot)->rows.bytes() <= cap) return;
    }
    const SharedMeta meta = hdu.meta();
    if (meta->tile_len == 0) return;
    PendingBuffer taken;
    {
        auto slot = hdu.pending()->lock();
        // Closed meanwhile by the process's exit, which told of its rows.
        if (!slot->has_value()) return;
        PendingBuffer& b = **slot;
        const uint64_t d = aligned_drain_rows(meta->row_count, meta->tile_len, b.rows.rows);
        // The buffered rows cannot complete a tile yet, so they stay, even above the cap, until
        // more arrive.
        if (d == 0) return;
        taken.columns = b.columns;
        taken.rows = b.rows.take_front(d, b.columns);
    }
    try {
        append_compressed_rows(hdu, taken.columns, taken.rows, configs_of(hdu));
    } catch (...) {
        // Nothing written: the rows go back in front of the buffer.
        if (!tainted(hdu)) {
            auto slot = hdu.pending()->lock();
            if (slot->has_value()) (*slot)->rows.put_back(std::move(taken.rows), taken.columns);
        }
        throw;
    }
}

}  // namespace

bool is_in_context(const CompressedTableHDU& hdu) { return hdu.pending()->lock()->has_value(); }

void refuse_inside_appending(const CompressedTableHDU& hdu) {
    if (const char* refusal = hdu::refusal_inside(hdu, is_in_context(hdu), kInsideAppending))
        throw common::ValueError(refusal);
}

void open_append_context(const CompressedTableHDU& hdu) {
    hdu::open_buffering_context(hdu, *hdu.pending(), kAlreadyAppending, kAbandonedAppending);
}

void buffer_rows(const CompressedTableHDU& hdu, const std::vector<hdu_table::columns::Column>& columns,
                 EncodedRows rows) {
    {
        auto slot = hdu.pending()->lock();
        if (!slot->has_value())
            // Only the process's exit closes a context under its owner's call
            // (its owner's borrow holds off every other __exit__).
            throw common::ValueError("the appending() context was closed at the interpreter's exit, its rows dropped "
                                     "with a warning; these rows were not buffered");
        PendingBuffer& b = **slot;
        // An empty buffer takes over the batch's columns, so a schema change matters only while
        // rows are waiting.
        if (b.rows.rows == 0) {
            b.columns = columns;
        } else if (!same_columns(b.columns, columns)) {
            throw common::RuntimeError(
                "compressed appending(): the table's columns changed while rows were buffered; this batch was "
                "not buffered");
        }
        b.rows.append(std::move(rows), b.columns);
    }
    // Called after the scope above has released the slot, because drain_aligned locks it again.
    drain_aligned(hdu);
}

uint64_t buffered_bytes(const CompressedTableHDU& hdu) {
    auto slot = hdu.pending()->lock();
    return slot->has_value() ? (*slot)->rows.bytes() : 0;
}

uint64_t aligned_drain_rows(uint64_t on_disk, uint64_t z, uint64_t buffered) {
    if (z == 0 || buffered == 0) return 0;
    // With 10 rows on disk and z = 4, `a` is 2. Of 9 buffered rows, 6 are written, giving 16 rows
    // or 4 full tiles, and 3 stay; a single buffered row gives 0.
    const uint64_t a = on_disk % z == 0 ? 0 : z - on_disk % z;
    return buffered >= a ? buffered - (buffered - a) % z : 0;
}

void close_append_context(const CompressedTableHDU& hdu) {
    std::optional<PendingBuffer> taken;
    {
        auto slot = hdu.pending()->lock();
        // Emptied before the taint check and the append, so the context is closed even if either
        // throws.
        taken.swap(*slot);
    }
    common::check_not_tainted(hdu.files().taint);
    if (!taken || taken->rows.rows == 0) return;
    append_compressed_rows(hdu, taken->columns, taken->rows, configs_of(hdu));
}

}  // namespace hdu_table_compressed
