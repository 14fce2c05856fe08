#include "common/borrow.h"

#include <vector>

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

}  // namespace

// Whether a borrow may be taken now. A thread that holds this flag already
// takes another shared borrow beside its own even while a writer waits (it
// would otherwise wait for itself); so does one that may not wait at all.
bool BorrowFlag::compatible(bool exclusive, bool held_here, bool may_wait) const noexcept {
    if (exclusive) return state_ == 0;
    return state_ >= 0 && (held_here || !may_wait || exclusive_waiting_ == 0);
}

void BorrowFlag::acquire(bool exclusive) {
    std::vector<Held>& held = held_here();
    bool mine = false;
    bool may_wait = true;
    for (const Held& h : held) {
        if (h.flag == this) mine = true;
        if (h.rank >= rank_) may_wait = false;
    }
    if (mine) may_wait = false;
    held.reserve(held.size() + 1);  // the push_back below cannot fail

    std::unique_lock<std::mutex> g(mu_);
    if (!compatible(exclusive, mine, may_wait)) {
        if (!may_wait) throw RuntimeError(kAlreadyBorrowed);
        ++waiting_;
        if (exclusive) ++exclusive_waiting_;
        g.unlock();
        const OuterLockReleased released;  // taken back after the flag's mutex is let go
        g.lock();
        if (exclusive) {
            freed_.wait(g, [&] { return state_ == 0; });
            --exclusive_waiting_;
        } else {
            freed_.wait(g, [&] { return state_ >= 0 && exclusive_waiting_ == 0; });
        }
        --waiting_;
        state_ = exclusive ? -1 : state_ + 1;
        g.unlock();
    } else {
        state_ = exclusive ? -1 : state_ + 1;
        g.unlock();
    }
    held.push_back(Held{this, rank_, exclusive});
}

void BorrowFlag::release(bool exclusive) noexcept {
    std::vector<Held>& held = held_here();
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if (it->flag == this && it->exclusive == exclusive) {
            held.erase(std::next(it).base());
            break;
        }
    }
    bool wake;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (exclusive) state_ = 0; else --state_;
        wake = waiting_ > 0 && state_ == 0;
    }
    if (wake) freed_.notify_all();
}

unsigned BorrowFlag::waiting_for_testing() {
    std::lock_guard<std::mutex> g(mu_);
    return waiting_;
}

}  // namespace common
