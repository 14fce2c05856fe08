#include "common/borrow.h"

#include <atomic>
#include <chrono>
#include <vector>

#include "common/exit_drain.h"
#include "common/fork_generation.h"
#include "common/outer_lock.h"

namespace common {

namespace {

struct Held {
    const BorrowFlag* flag;
    BorrowRank rank;
    bool exclusive;
};

// The borrows this thread holds, in the order taken.
std::vector<Held>& held_here() {
    thread_local std::vector<Held> held;
    return held;
}

// What this thread holds beside a flag of rank `rank`: a borrow of the flag
// itself (`mine`), or one that forbids waiting for it (`may_wait` false).
struct Standing {
    bool mine = false;
    bool may_wait = true;
};

Standing standing_here(const BorrowFlag* flag, BorrowRank rank) {
    Standing s;
    for (const Held& h : held_here()) {
        if (h.flag == flag) s.mine = true;
        if (h.rank >= rank) s.may_wait = false;
    }
    if (s.mine) s.may_wait = false;
    return s;
}

// This thread's mark: alive exactly as long as the thread, so that a
// reservation can tell whether its owner has ended (a thread id may be
// reused by a later thread; the mark's control block is kept by the weak
// reference and so is never reused meanwhile).
std::shared_ptr<const bool>& mark_slot() {
    thread_local std::shared_ptr<const bool> mark;
    return mark;
}

const std::shared_ptr<const bool>& this_thread_mark() {
    std::shared_ptr<const bool>& mark = mark_slot();
    if (!mark) mark = std::make_shared<const bool>(true);
    return mark;
}

bool is_this_threads(const std::weak_ptr<const bool>& owner) {
    const auto& me = this_thread_mark();
    return !owner.owner_before(me) && !me.owner_before(owner);
}

// The borrows of `flag` this thread holds: shared ones counted, and
// whether it holds it exclusively.
struct OwnBorrows {
    int shared = 0;
    bool exclusive = false;
};

OwnBorrows own_borrows(const BorrowFlag* flag) {
    OwnBorrows own;
    for (const Held& h : held_here()) {
        if (h.flag != flag) continue;
        if (h.exclusive) own.exclusive = true; else ++own.shared;
    }
    return own;
}

// How often a waiter looks whether the owner of a reservation still runs.
constexpr auto kOwnerPoll = std::chrono::milliseconds(20);

// A call's first borrow is its door (common/exit_drain.h): the call counts
// as under way from there until its last borrow is released. Uncounted
// again when the first borrow is refused.
class CallDoor {
public:
    explicit CallDoor(bool first) noexcept : counted_(first) {
        if (first) enter_call();
    }
    ~CallDoor() {
        if (counted_) leave_call();
    }
    void passed() noexcept { counted_ = false; }
    CallDoor(const CallDoor&) = delete;
    CallDoor& operator=(const CallDoor&) = delete;
private:
    bool counted_;
};

// Names a flag's file for this thread's call while its borrow is being
// taken; forgotten again unless the borrow was.
class FileNaming {
public:
    explicit FileNaming(const std::string* file) noexcept : file_(file) {
        if (file_) name_call_file(file_);
    }
    ~FileNaming() {
        if (file_) forget_call_file(file_);
    }
    void passed() noexcept { file_ = nullptr; }
    FileNaming(const FileNaming&) = delete;
    FileNaming& operator=(const FileNaming&) = delete;
private:
    const std::string* file_;
};

// The door of a reservation or wait taken outside any call's borrow.
void stop_at_exit_outside_calls() noexcept {
    if (held_here().empty()) stop_at_exit();
}

}  // namespace

BorrowFlag::Owner BorrowFlag::owner() const noexcept {
    if (!reserved_) return Owner::kNone;
    if (reserved_generation_ != process_generation()) return Owner::kParent;
    if (is_this_threads(owner_)) return Owner::kHere;
    // Once the process exits, no other thread ends its context any more.
    return owner_.expired() || exit_begun() ? Owner::kEnded : Owner::kElsewhere;
}

void BorrowFlag::settle_fork() noexcept {
    const uint64_t now = process_generation();
    if (generation_ == now) return;
    generation_ = now;
    // Only the forking thread came along: nobody else waits here, and a
    // borrow beyond its own is one no thread of this process will release.
    waiting_ = 0;
    exclusive_waiting_ = 0;
    const OwnBorrows own = own_borrows(this);
    if (state_ < 0 ? !own.exclusive : state_ > own.shared) parent_borrowed_ = true;
}

const char* BorrowFlag::parent_refusal() const noexcept {
    if (owner() == Owner::kParent) return kParentContextAtFork;
    if (parent_borrowed_) return kParentThreadAtFork;
    return nullptr;
}

// Whether a borrow may be taken now. A thread that holds this flag already
// takes another shared borrow beside its own even while a writer waits (it
// would otherwise wait for itself); so does one that may not wait at all,
// and the owner of the reservation (the writers waiting are other threads,
// which wait for it).
bool BorrowFlag::compatible(bool exclusive, bool held_here, bool may_wait, bool owner_here) const noexcept {
    if (exclusive) return state_ == 0;
    return state_ >= 0 && (held_here || !may_wait || owner_here || exclusive_waiting_ == 0);
}

template <class Done, class Settle>
const char* BorrowFlag::settle_when(std::unique_lock<std::mutex>& g, bool may_wait, bool exclusive, Done done,
                                    Settle settle) {
    if (done()) {
        const char* out = settle();
        g.unlock();
        return out;
    }
    if (!may_wait) {
        g.unlock();
        throw RuntimeError(kAlreadyBorrowed);
    }
    ++waiting_;
    if (exclusive) ++exclusive_waiting_;
    g.unlock();
    // Taken back after the flag's mutex is let go, and after settle(): what
    // it took cannot change while this thread waits for the outer lock.
    const OuterLockReleased released;
    g.lock();
    // A reservation's owner may end without a word: looked at now and then.
    while (!done()) freed_.wait_for(g, kOwnerPoll);
    --waiting_;
    if (exclusive) --exclusive_waiting_;
    const char* out = settle();
    g.unlock();
    return out;
}

void BorrowFlag::acquire(bool exclusive) {
    const Standing s = standing_here(this, rank_);
    std::vector<Held>& held = held_here();
    held.reserve(held.size() + 1);  // the push_back below cannot fail
    CallDoor door(held.empty());
    // Named at the door, so that a call still waiting here when the exit's
    // wait ends is told on its file too.
    FileNaming naming(file_);

    std::unique_lock<std::mutex> g(mu_);
    settle_fork();
    if (const char* refused = parent_refusal()) {
        g.unlock();
        throw ValueError(refused);
    }
    const char* refused = settle_when(
        g, s.may_wait, exclusive,
        [&] {
            const Owner o = owner();
            return o == Owner::kEnded ||
                   (o != Owner::kElsewhere && compatible(exclusive, s.mine, s.may_wait, o == Owner::kHere));
        },
        [&]() -> const char* {
            if (owner() == Owner::kEnded) return abandoned_;
            state_ = exclusive ? -1 : state_ + 1;
            return nullptr;
        });
    if (refused) throw ValueError(refused);
    held.push_back(Held{this, rank_, exclusive});
    door.passed();
    naming.passed();
}

void BorrowFlag::release(bool exclusive) noexcept {
    std::vector<Held>& held = held_here();
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if (it->flag == this && it->exclusive == exclusive) {
            held.erase(std::next(it).base());
            if (file_) forget_call_file(file_);
            if (held.empty()) leave_call();
            break;
        }
    }
    bool wake;
    {
        std::lock_guard<std::mutex> g(mu_);
        settle_fork();
        if (exclusive) state_ = 0; else --state_;
        wake = waiting_ > 0 && state_ == 0;
    }
    if (wake) freed_.notify_all();
}

void BorrowFlag::reserve(const char* again, const char* abandoned) {
    stop_at_exit_outside_calls();
    const Standing s = standing_here(this, rank_);
    std::unique_lock<std::mutex> g(mu_);
    settle_fork();
    if (const char* refused = parent_refusal()) throw ValueError(refused);
    if (owner() == Owner::kHere) throw ValueError(again);
    const char* refused = settle_when(
        g, s.may_wait, true,
        [&] { return owner() == Owner::kEnded || (owner() == Owner::kNone && state_ == 0); },
        [&]() -> const char* {
            if (owner() == Owner::kEnded) return abandoned_;
            if (owner() != Owner::kNone) return again;
            reserved_ = true;
            reserved_generation_ = process_generation();
            owner_ = this_thread_mark();
            abandoned_ = abandoned;
            return nullptr;
        });
    if (refused) throw ValueError(refused);
}

void BorrowFlag::take_reservation() {
    stop_at_exit_outside_calls();
    const Standing s = standing_here(this, rank_);
    std::unique_lock<std::mutex> g(mu_);
    settle_fork();
    if (const char* refused = parent_refusal()) throw ValueError(refused);
    if (owner() == Owner::kNone || owner() == Owner::kHere) return;
    settle_when(
        g, s.may_wait, true, [&] { return owner() != Owner::kElsewhere || state_ == 0; },
        [&]() -> const char* {
            if (owner() != Owner::kNone) owner_ = this_thread_mark();
            return nullptr;
        });
}

void BorrowFlag::release_reservation() noexcept {
    {
        std::lock_guard<std::mutex> g(mu_);
        settle_fork();
        if (owner() != Owner::kHere) return;
        reserved_ = false;
        owner_.reset();
        abandoned_ = nullptr;
    }
    freed_.notify_all();
}

bool BorrowFlag::reserved_elsewhere() {
    std::lock_guard<std::mutex> g(mu_);
    settle_fork();
    return owner() == Owner::kElsewhere;
}

const char* BorrowFlag::refusal_inside_context(const char* own) {
    std::lock_guard<std::mutex> g(mu_);
    settle_fork();
    switch (owner()) {
        case Owner::kElsewhere: return nullptr;
        case Owner::kEnded: return abandoned_ ? abandoned_ : own;
        case Owner::kParent: return kParentContextAtFork;
        default: return own;
    }
}

bool BorrowFlag::reserved_by_another_thread() {
    std::lock_guard<std::mutex> g(mu_);
    settle_fork();
    return reserved_ && (owner() == Owner::kParent || !is_this_threads(owner_));
}

bool BorrowFlag::reserved_in_parent_process() {
    std::lock_guard<std::mutex> g(mu_);
    return owner() == Owner::kParent;
}

void BorrowFlag::end_reservation_at_exit() noexcept {
    {
        std::lock_guard<std::mutex> g(mu_);
        settle_fork();
        reserved_ = false;
        owner_.reset();
        abandoned_ = nullptr;
    }
    freed_.notify_all();
}

void BorrowFlag::wait_while_reserved_elsewhere() {
    stop_at_exit_outside_calls();
    const Standing s = standing_here(this, rank_);
    std::unique_lock<std::mutex> g(mu_);
    settle_fork();
    if (const char* refused = parent_refusal()) throw ValueError(refused);
    settle_when(
        g, s.may_wait, false, [&] { return owner() != Owner::kElsewhere; }, []() -> const char* { return nullptr; });
}

void abandon_this_threads_reservations() noexcept { mark_slot().reset(); }

unsigned BorrowFlag::waiting_for_testing() {
    std::lock_guard<std::mutex> g(mu_);
    settle_fork();
    return waiting_;
}

}  // namespace common
