// The binding layer's borrow of a Python-visible object (BorrowFlag) and
// its RAII guards (SharedBorrow, ExclusiveBorrow).
//
// Exclusive borrows (mutating methods) exclude every other borrow; shared
// borrows exclude only an exclusive one. Thread-safe.
//
// A conflict with a borrow held by a call on another thread waits for it,
// with the caller's outer lock (the interpreter lock, common/outer_lock.h)
// let go while it waits, and then
// runs. A waiting exclusive borrow holds back new shared ones (except from
// a thread that already holds the object, or may not wait), so a stream of
// readers cannot starve a writer.
//
// It throws RuntimeError "Already borrowed" at once instead of waiting when
//   - this thread already holds a conflicting borrow of the same object (a
//     conversion hook that calls back into the object it converts for), or
//   - this thread holds a borrow of an object whose rank is the same as or
//     later than this one's: waiting then could close a cycle (two threads
//     each holding the object the other waits for). Calls take borrows in
//     rank order (a column or iterator handle, then its HDU), so only Python
//     hooks running inside a call ever meet this.
// A thread never waits for a borrow while it holds an engine lock: borrows
// are taken by the binding layer, before any engine lock.
//
// A reservation keeps the flag for one thread across calls (a buffering
// context, whose calls each take their own borrows). While it lasts, the
// borrows of every other thread wait for its end as they wait for an
// exclusive borrow; the owner's borrows are taken as if there were none. A
// reservation whose thread has ended is abandoned: it blocks no one, and the
// borrows of other threads raise ValueError (the message given to reserve())
// until some thread takes it over and releases it. Waiters look every few
// milliseconds whether the owner is still running.
// In a forked child only the forking thread of the parent exists, and the
// parent's buffered rows are the parent's to write: a borrow that another
// thread of the parent held at the fork, and a reservation made in the
// parent (the forking thread's own included), refuse every call of the
// child on that object at once (ValueError kParentThreadAtFork,
// kParentContextAtFork), never a wait (common/fork_generation.h).
//
// A call's first borrow is its door at the process's exit: the call counts
// as under way while its thread holds a borrow, and a later one stops there
// for good; from then on every other thread's reservation is abandoned
// (common/exit_drain.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/errors.h"
#include "common/fork_generation.h"

namespace common {

inline constexpr const char* kAlreadyBorrowed = "Already borrowed";
inline constexpr const char* kParentContextAtFork =
    "an appending() or extending() context of the parent process was open on this HDU when this process was "
    "forked; its rows are the parent's to write, so this process can neither use the HDU nor exit that "
    "context: open the file in this process to use it";

// The order borrows are taken in within one call: handles on part of an
// object (column subsets, table iterators) first, then the object.
enum class BorrowRank : uint8_t { kHandle = 0, kObject = 1, kFile = 2 };

class BorrowFlag {
public:
    explicit BorrowFlag(BorrowRank rank = BorrowRank::kObject) noexcept
        : rank_(rank), generation_(process_generation()) {}
    BorrowFlag(const BorrowFlag&) = delete;
    BorrowFlag& operator=(const BorrowFlag&) = delete;

    // Take or wait for a borrow as described above; RuntimeError
    // kAlreadyBorrowed where waiting is refused; ValueError (the abandoned
    // message) when another thread's reservation was abandoned.
    void acquire(bool exclusive);
    void release(bool exclusive) noexcept;

    // Reserves the flag for this thread, first waiting (the outer lock let
    // go) until no other thread holds a borrow or a reservation; a waiting
    // reservation holds back new shared borrows as an exclusive one does.
    // ValueError `again` when this thread holds the reservation already, the
    // abandoned message when another thread's was abandoned; RuntimeError
    // kAlreadyBorrowed when it would wait but may not (this thread holds a
    // borrow of this flag or of a later rank). `abandoned`: what other threads' borrows raise once
    // this thread has ended with the reservation held. Both static strings.
    void reserve(const char* again, const char* abandoned);

    // Makes the reservation, if any, this thread's: another running
    // owner's is taken once no borrow is held (waiting as reserve() does,
    // with its kAlreadyBorrowed refusal), an abandoned one at once.
    void take_reservation();

    // Ends this thread's reservation and wakes the waiters; nothing when
    // this thread holds none.
    void release_reservation() noexcept;

    // Whether a reservation of another thread that is still running lasts.
    bool reserved_elsewhere();

    // What a call of this thread meets on an object whose context is open:
    // nullptr while another running thread's reservation lasts (its borrows
    // wait for it); the abandoned message when the reserving thread ended;
    // `own` otherwise (this thread's context).
    const char* refusal_inside_context(const char* own);

    // Whether a reservation of a thread other than this one lasts, running,
    // stopped or ended.
    bool reserved_by_another_thread();

    // Whether the reservation was made in the parent process, in a forked
    // child (its context is the parent's to write or tell of).
    bool reserved_in_parent_process();

    // Ends the reservation whoever holds it and wakes the waiters: the
    // process's exit, once it has told of the rows of a context no thread
    // will exit (hdu/buffering_context.h).
    void end_reservation_at_exit() noexcept;

    // Names the file this flag's object belongs to, for the calls cut short
    // at the process's exit (common/exit_drain.h); `file` outlives the flag.
    void name_file(const std::string* file) noexcept { file_ = file; }

    // Waits (the outer lock let go) until no reservation of another running
    // thread lasts. RuntimeError kAlreadyBorrowed instead of waiting when
    // this thread holds a borrow of this flag or of a later rank.
    void wait_while_reserved_elsewhere();

    // How many threads wait for this flag (a test hook).
    unsigned waiting_for_testing();

private:
    // kParent: a reservation made in the parent process, in a forked child.
    enum class Owner : uint8_t { kNone, kHere, kElsewhere, kEnded, kParent };
    Owner owner() const noexcept;  // mu_ held
    // mu_ held. On the first use in a forked child: forgets the waiters of
    // the parent's threads and notes whether they held a borrow.
    void settle_fork() noexcept;
    // mu_ held: what a call of this process meets that can never be given
    // back here (a borrow or reservation of the parent's), or nullptr.
    const char* parent_refusal() const noexcept;
    bool compatible(bool exclusive, bool held_here, bool may_wait, bool owner_here) const noexcept;
    // Returns settle() once `done()` holds, both run under the flag's
    // mutex (held through `g` on entry, let go on return). Until then waits
    // on freed_ with the outer lock let go, counted among the waiters (and
    // the exclusive ones when `exclusive`); RuntimeError kAlreadyBorrowed
    // instead when `may_wait` is false.
    template <class Done, class Settle>
    const char* settle_when(std::unique_lock<std::mutex>& g, bool may_wait, bool exclusive, Done done,
                            Settle settle);

    std::mutex mu_;  // held only for a few instructions, never across a wait
    std::condition_variable freed_;
    int state_ = 0;  // 0 free, >0 number of shared borrows, -1 exclusive
    unsigned exclusive_waiting_ = 0;
    unsigned waiting_ = 0;
    const BorrowRank rank_;
    bool reserved_ = false;
    std::weak_ptr<const bool> owner_;  // the reserving thread's mark, expired once it ended
    const char* abandoned_ = nullptr;     // what other threads' borrows raise then
    const std::string* file_ = nullptr;   // the file of the flag's object, if named
    uint64_t generation_;                 // the process generation state_ was last seen in
    uint64_t reserved_generation_ = 0;    // the one the reservation was made in
    bool parent_borrowed_ = false;        // a thread of the parent held a borrow at the fork
};

// Treats the reservations this thread holds as those of an ended thread
// (abandoned); its later ones are new. For the main thread once the
// program it ran has ended while the process goes on (the interpreter
// waiting for its other threads at exit).
void abandon_this_threads_reservations() noexcept;

// Releases this thread's reservation of a flag at scope end, unless
// dismissed.
class ReservationEnd {
public:
    explicit ReservationEnd(BorrowFlag& f) noexcept : f_(&f) {}
    ~ReservationEnd() {
        if (f_) f_->release_reservation();
    }
    void dismiss() noexcept { f_ = nullptr; }
    ReservationEnd(const ReservationEnd&) = delete;
    ReservationEnd& operator=(const ReservationEnd&) = delete;
private:
    BorrowFlag* f_;
};

// Holds a borrow of `f` (exclusive or shared) for its lifetime.
template <bool Exclusive>
class BorrowGuard {
public:
    explicit BorrowGuard(BorrowFlag& f) : f_(&f) { f.acquire(Exclusive); }
    ~BorrowGuard() { f_->release(Exclusive); }
    BorrowGuard(const BorrowGuard&) = delete;
    BorrowGuard& operator=(const BorrowGuard&) = delete;
private:
    BorrowFlag* f_;
};

using SharedBorrow = BorrowGuard<false>;
using ExclusiveBorrow = BorrowGuard<true>;

// The body of a bound method whose one guard is its object's borrow: a
// callable (const T& self, Args... args) that borrows `self.borrow`
// (exclusively when `Exclusive`) and returns fn(self, args...). The
// arguments are passed on as they came; a method that converts them before
// borrowing does so itself.
template <bool Exclusive, class T, class... Args, class Fn>
auto borrowed_method(Fn fn) {
    return [fn](const T& self, Args... args) {
        BorrowGuard<Exclusive> b(self.borrow);
        return fn(self, args...);
    };
}
template <class T, class... Args, class Fn>
auto shared_method(Fn fn) {
    return borrowed_method<false, T, Args...>(std::move(fn));
}
template <class T, class... Args, class Fn>
auto exclusive_method(Fn fn) {
    return borrowed_method<true, T, Args...>(std::move(fn));
}

}  // namespace common
