// The thread side of a compressed HDU's buffering context (appending() /
// extending()): the context is the HDU's pending buffer, present exactly
// while it is open, and belongs to the thread that opened it, which holds
// the reservation of the HDU's borrow flag (common/borrow.h) meanwhile.
// Calls of other threads wait in their borrow for the context's end; the
// owner's own calls meet the refusals of the area.
//
// Pure C++: no Python. Waits let go of the caller's outer lock; no engine
// lock is held across them.
#pragma once

#include <optional>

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

}  // namespace hdu
