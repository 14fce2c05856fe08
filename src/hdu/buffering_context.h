// The thread side of a compressed HDU's buffering context (appending() /
// extending()): the context is the HDU's pending buffer, present exactly
// while it is open, and belongs to the thread that opened it, which holds
// the reservation of the HDU's borrow flag (common/borrow.h) meanwhile.
// Calls of other threads wait in their borrow for the context's end; the
// owner's own calls meet the refusals of the area.
//
// A context nobody exited (its thread, or the program, ended without
// __exit__) keeps its rows buffered until the HDU object goes, or until the
// process's exit for a context of a thread other than the exiting one; they
// are then discarded unwritten, since no thread writes rows it did not ask
// for, and the user is told (UnwrittenReport).
//
// Pure C++: no Python. Waits let go of the caller's outer lock; no engine
// lock is held across them.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/borrow.h"
#include "common/storage.h"
#include "common/sync.h"
#include "hdu/hdu.h"

namespace hdu {

// Opens an empty buffer in `slot` for this thread: the taint error;
// waits for another thread's context; then ValueError `again` when this
// thread's context is open, `abandoned` when another's was left by its
// ended thread. `abandoned` is what other threads' calls raise should this
// thread end with the context open. Nothing is left reserved on failure.
template <class Buffer>
void open_buffering_context(const HDU& hdu, common::Guarded<std::optional<Buffer>>& slot, const char* again,
                            const char* abandoned) {
    common::check_not_tainted(hdu.files().taint);
    // Its rows would be appended: a change of the file's length.
    common::refuse_change_from_fork(*hdu.files().mutation, hdu.files().storage);
    hdu.borrow.reserve(again, abandoned);
    common::ReservationEnd undo(hdu.borrow);
    common::check_not_tainted(hdu.files().taint);  // again: it may have waited
    {
        auto s = slot.lock();
        if (s->has_value()) throw common::ValueError(again);
        s->emplace();
    }
    undo.dismiss();
}

// The refusal the caller meets when a context is `open`: `inside` in its
// own context, the abandoned message when the context's thread ended;
// nullptr when there is no context or it is another running thread's
// (whose end the caller's borrow waits for).
inline const char* refusal_inside(const HDU& hdu, bool open, const char* inside) {
    return open ? hdu.borrow.refusal_inside_context(inside) : nullptr;
}

// What a buffer nobody wrote holds: its rows, and how else to say their
// size (" (96 bytes)"), or nothing.
struct Unwritten {
    uint64_t rows = 0;
    std::string detail;
};

// When rows nobody wrote are told of: the HDU object going while the
// program runs, or the process's exit, when no one can exit a context any
// more and the user can only be told how the program should have ended.
enum class UnwrittenAt { kHduGone, kProcessExit };

// Tells the user (common::warn_user) "{N} rows{detail} buffered in the
// {context} context of HDU 'EXTNAME' at index I of '{file}' were not
// written: " and then, for kHduGone, "the context was never exited; exit it
// to write them", for kProcessExit, "the context was still open when the
// program ended; exit the context, or join the thread that entered it,
// before the program ends" ("1 row ... was"; no name when the HDU has none
// or its header cannot be read). Takes the card lock briefly; call with no
// engine lock held.
void warn_unwritten(const HDU& hdu, const char* context, const Unwritten& what, UnwrittenAt when) noexcept;

// The text warn_unwritten gives.
std::string unwritten_message(const HDU& hdu, const char* context, const Unwritten& what, UnwrittenAt when);

// What an HDU object with a buffering context tells when rows of a context
// nobody exited are discarded: a member of the HDU, told once, by the first
// of
//   - the process's exit, for a context of any thread but the exiting one
//     (tell_contexts_left_at_exit): no other thread can exit it any more,
//     and the HDU object may never be destroyed (a thread the exit stops
//     holds its objects for good);
//   - its destruction (the HDU object goes), for the others.
// `probe(discard)` reads the buffer (no rows: nothing to tell), and with
// `discard` also closes it, rows dropped; it may throw (a poisoned slot:
// nothing is told). Thread-safe.
class UnwrittenReport {
public:
    using Probe = std::function<Unwritten(bool discard)>;
    UnwrittenReport(const HDU& hdu, const char* context, Probe probe);
    ~UnwrittenReport();
    UnwrittenReport(const UnwrittenReport&) = delete;
    UnwrittenReport& operator=(const UnwrittenReport&) = delete;

    // The probe of a buffer kept in `slot`, described by `describe(buffer)`.
    template <class Buffer, class Describe>
    static Probe of_slot(std::shared_ptr<common::Guarded<std::optional<Buffer>>> slot, Describe describe) {
        return [slot = std::move(slot), describe](bool discard) -> Unwritten {
            auto s = slot->lock();
            if (!s->has_value()) return Unwritten{};
            Unwritten what = describe(**s);
            if (discard) s->reset();
            return what;
        };
    }

private:
    friend void tell_contexts_left_at_exit() noexcept;
    const HDU& hdu_;
    const char* context_;
    Probe probe_;
    bool told_ = false;  // guarded by the registry's mutex
};

// At the process's exit, once the calls under way have finished or the
// wait for them ended (common/exit_drain.h), from the exiting thread: every
// open context of another thread (running, stopped at the door of a call,
// stopped inside one, or ended, the main program's own included once the
// program has ended) is closed, its reservation ended, and its rows dropped
// with warn_unwritten (UnwrittenAt::kProcessExit). Their owners can no
// longer write them (the exit stops every later call of theirs), and this
// thread then meets no refusal of theirs. A call of the owner still under way that would buffer rows finds
// the context closed and raises instead of returning. Call with no engine
// lock held.
void tell_contexts_left_at_exit() noexcept;

}  // namespace hdu
