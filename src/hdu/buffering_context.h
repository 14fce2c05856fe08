// The thread side of a compressed HDU's buffering context (appending() /
// extending()): the context is the HDU's pending buffer, present exactly
// while it is open, and belongs to the thread that opened it, which holds
// the reservation of the HDU's borrow flag (common/borrow.h) meanwhile.
// Calls of other threads wait in their borrow for the context's end; the
// owner's own calls meet the refusals of the area.
//
// A context nobody exited (its thread, or the program, ended without
// __exit__) keeps its rows buffered until the HDU object goes; they are then
// discarded unwritten, since no thread writes rows it did not ask for, and
// the user is told (report_unwritten_buffer).
//
// Pure C++: no Python. Waits let go of the caller's outer lock; no engine
// lock is held across them.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "common/borrow.h"
#include "common/storage.h"
#include "common/sync.h"
#include "hdu/hdu.h"

namespace hdu {

// Opens an empty buffer in `slot` for this thread: the taint error;
// waits for another thread's context; then ValueError `again` when this
// thread's context is open or another's was left by its ended thread.
// `inside` is what other threads' calls raise should this thread end with
// the context open. Nothing is left reserved on failure.
template <class Buffer>
void open_buffering_context(const HDU& hdu, common::Guarded<std::optional<Buffer>>& slot, const char* again,
                            const char* inside) {
    common::check_not_tainted(hdu.files().taint);
    hdu.borrow.reserve(again, inside);
    common::ReservationEnd undo(hdu.borrow);
    common::check_not_tainted(hdu.files().taint);  // again: it may have waited
    {
        auto s = slot.lock();
        if (s->has_value()) throw common::ValueError(again);
        s->emplace();
    }
    undo.dismiss();
}

// Whether the caller meets the refusal of an open context: `open`, and the
// context is not another running thread's (whose end the caller's borrow
// waits for).
inline bool refused_inside(const HDU& hdu, bool open) { return open && !hdu.borrow.reserved_elsewhere(); }

// What a buffer nobody wrote holds: its rows, and how else to say their
// size (" (96 bytes)"), or nothing.
struct Unwritten {
    uint64_t rows = 0;
    std::string detail;
};

// Tells the user (common::warn_user) "{N} rows{detail} buffered in the
// {context} context of HDU 'EXTNAME' at index I of '{file}' were not
// written: the context was never exited; exit it to write them" ("1 row ...
// was"; no name when the HDU has none or its header cannot be read).
// Takes the card lock briefly; call with no engine lock held.
void warn_unwritten(const HDU& hdu, const char* context, const Unwritten& what) noexcept;

// For the destructor of an HDU with a buffering context: when `slot` still
// holds a buffer with rows, warn_unwritten with `unwritten(buffer)`.
// Nothing when the slot's lock is poisoned. The slot's lock is let go of
// before the warning.
template <class Buffer, class Describe>
void report_unwritten_buffer(const HDU& hdu, common::Guarded<std::optional<Buffer>>& slot, const char* context,
                             Describe unwritten) noexcept {
    Unwritten what;
    try {
        auto s = slot.lock();
        if (s->has_value()) what = unwritten(**s);
    } catch (const std::exception&) {
        return;
    }
    if (what.rows > 0) warn_unwritten(hdu, context, what);
}

}  // namespace hdu
