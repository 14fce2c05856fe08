/*
 * Rows go into the HDU's pending slot, whose optional doubles as the context's open flag: a value
 * means open, even with zero rows. Appending copies a batch in and then tries a drain, which cuts
 * rows off the front and hands them to the extend engine; exit empties the slot and writes what
 * remains. The slot's lock is taken afresh for each short step and released before the engine
 * runs, so a step that locks again must test the slot again.
 */
#include "hdu_image_compressed/extending.h"

#include "common/errors.h"
#include "common/storage.h"
#include "hdu/buffering_context.h"
#include "hdu_image_compressed/extend.h"
#include "hdu_image_compressed/write_settings.h"

namespace hdu_image_compressed::extending {

namespace {

bool tainted(const CompressedImageHDU& hdu) { return hdu.files().taint->load(std::memory_order_acquire); }

// The result can be ignored: extend_rows returns false only when given a generation to compare,
// and here it gets none.
void write_rows(const CompressedImageHDU& hdu, const PendingBuffer& rows) {
    extend::extend_rows(hdu, rows.inner, rows.zbitpix, rows.bytes, rows.rows, kept_settings_of(hdu), std::nullopt);
}

// The first `n` rows of `b`, removed from it.
PendingBuffer take_front(PendingBuffer& b, uint64_t n) {
    PendingBuffer out{b.inner, b.zbitpix, n, {}};
    // Bytes per row come from the buffer itself: 6 rows in 48 bytes with n = 4 give 8 * 4 = 32
    // bytes to cut. The test keeps an empty buffer from dividing by zero.
    const size_t cut = static_cast<size_t>(b.rows ? b.bytes.size() / b.rows * n : 0);
    out.bytes.assign(b.bytes.begin(), b.bytes.begin() + cut);
    b.bytes.erase(b.bytes.begin(), b.bytes.begin() + cut);
    b.rows -= n;
    return out;
}

// The cap-driven drain.
void drain_aligned_subset(const CompressedImageHDU& hdu) {
    common::check_not_tainted(hdu.files().taint);
    const uint64_t cap = hdu.pending_cap().load(std::memory_order_acquire);
    {
        auto slot = hdu.pending()->lock();
        if (!slot->has_value() || (*slot)->bytes.size() <= cap) return;
    }
    const SharedMeta meta = hdu.meta();
    if (meta->dims.empty() || meta->tile_shape.empty()) return;
    PendingBuffer taken;
    {
        auto slot = hdu.pending()->lock();
        // Closed meanwhile by the process's exit, which told of its rows.
        if (!slot->has_value()) return;
        PendingBuffer& b = **slot;
        const uint64_t d = extend::aligned_drain_rows(meta->tile_shape[0], meta->dims[0], b.rows);
        // The buffer may stay above the cap here, until later batches complete the partial tile
        // row.
        if (d == 0) return;
        taken = take_front(b, d);
    }
    try {
        write_rows(hdu, taken);
    } catch (...) {
        // Nothing written: the rows go back in front of the buffer.
        if (!tainted(hdu)) {
            // The taken rows are older, so they must precede what is left or the image rows would
            // change order. Shape and type never left the buffer, so only bytes and the row count
            // are restored.
            auto slot = hdu.pending()->lock();
            if (slot->has_value()) {
                PendingBuffer& b = **slot;
                taken.bytes.insert(taken.bytes.end(), b.bytes.begin(), b.bytes.end());
                b.bytes = std::move(taken.bytes);
                b.rows += taken.rows;
            }
        }
        throw;
    }
}

}  // namespace

bool is_in_context(const CompressedImageHDU& hdu) { return hdu.pending()->lock()->has_value(); }

uint64_t buffered_bytes(const CompressedImageHDU& hdu) {
    auto slot = hdu.pending()->lock();
    return slot->has_value() ? (*slot)->bytes.size() : 0;
}

void refuse_inside_extending(const CompressedImageHDU& hdu) {
    if (const char* refusal = hdu::refusal_inside(hdu, is_in_context(hdu), kInsideExtending))
        throw common::ValueError(refusal);
}

void open_context(const CompressedImageHDU& hdu) {
    hdu::open_buffering_context(hdu, *hdu.pending(), kAlreadyExtending, kAbandonedExtending);
}

void append_to_buffer(const CompressedImageHDU& hdu, PendingBuffer rows) {
    {
        auto slot = hdu.pending()->lock();
        if (!slot->has_value())
            // Only the process's exit closes a context under its owner's call
            // (its owner's borrow holds off every other __exit__).
            throw common::ValueError("the extending() context was closed at the interpreter's exit, its rows dropped "
                                     "with a warning; these rows were not buffered");
        PendingBuffer& b = **slot;
        // An empty buffer takes its shape and type from the batch, both on the first append and
        // after a drain that took every row.
        if (b.rows == 0) {
            b.inner = rows.inner;
            b.zbitpix = rows.zbitpix;
        } else if (b.inner != rows.inner || b.zbitpix != rows.zbitpix) {
            throw common::RuntimeError(
                "compressed extending(): the image's shape changed while rows were buffered; this batch was not "
                "buffered");
        }
        b.bytes.insert(b.bytes.end(), rows.bytes.begin(), rows.bytes.end());
        b.rows += rows.rows;
    }
    // Called after the block above has released the slot, since the drain locks it itself.
    drain_aligned_subset(hdu);
}

void drain_residual_and_exit(const CompressedImageHDU& hdu) {
    std::optional<PendingBuffer> taken;
    {
        auto slot = hdu.pending()->lock();
        // The swap leaves the slot empty, which closes the context before anything below can
        // throw.
        taken.swap(*slot);
    }
    common::check_not_tainted(hdu.files().taint);
    if (!taken || taken->rows == 0) return;
    write_rows(hdu, *taken);
}

}  // namespace hdu_image_compressed::extending
