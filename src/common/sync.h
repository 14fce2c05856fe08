// Poisonable shared/exclusive lock, and (common/borrow.h) the per-object
// borrow flag.
//
// PoisonMutex: a shared/exclusive lock that becomes permanently unusable
// when an InternalError unwinds through a guard holding it; ordinary errors
// (OsError, ValueError, ...) never poison. Every later lock throws OsError
// with the message given at construction ("file lock poisoned", "layout
// lock poisoned", ...). Most holders take it exclusively (lock()); readers
// that change nothing the lock guards may share it (lock_shared()). A
// waiting exclusive taker holds back new shared ones, so a stream of
// readers cannot starve a writer; for the same reason a thread must never
// take a lock it already holds, shared or not. In a forked child, a lock
// that a thread of the parent held at the fork is refused at once (OsError
// kParentThreadAtFork, common/fork_generation.h): no thread here will ever
// let it go. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "common/borrow.h"
#include "common/errors.h"
#include "common/fork_generation.h"

namespace common {

class PoisonMutex {
public:
    explicit PoisonMutex(const char* poisoned_message) : message_(poisoned_message) {}
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    // Holds the lock, exclusively or shared, until destroyed or unlock().
    class Guard {
    public:
        Guard(PoisonMutex& m, bool shared) : m_(&m), shared_(shared), uncaught_(std::uncaught_exceptions()) {
            m.acquire(shared);
            owns_ = true;
            if (m.poisoned_.load(std::memory_order_acquire)) {
                unlock();
                throw OsError(m.message_);
            }
        }
        Guard(Guard&& o) noexcept : m_(o.m_), shared_(o.shared_), owns_(o.owns_), uncaught_(o.uncaught_) {
            o.owns_ = false;
        }
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (!owns_) return;
            if (std::uncaught_exceptions() > uncaught_ && internal_error_in_flight())
                m_->poisoned_.store(true, std::memory_order_release);
            unlock();
        }
        // Release early (for example before raising to Python).
        void unlock() noexcept {
            if (!owns_) return;
            owns_ = false;
            m_->release(shared_);
        }

    private:
        PoisonMutex* m_;
        bool shared_;
        bool owns_ = false;
        int uncaught_;
    };

    // Throws OsError(poisoned message) when poisoned.
    Guard lock() { return Guard(*this, false); }
    Guard lock_shared() { return Guard(*this, true); }
    bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
    // Test hook and explicit poisoning by code that caught an internal error.
    void poison() noexcept { poisoned_.store(true, std::memory_order_release); }
    const char* poisoned_message() const noexcept { return message_; }
    // How many threads wait for the lock (a test hook).
    unsigned waiting_for_testing() {
        std::lock_guard<std::mutex> g(state_mu_);
        return readers_waiting_ + writers_waiting_;
    }

private:
    // state_mu_ held. On the first use in a forked child: the parent's
    // threads that waited are gone, and a hold they had is never let go.
    void settle_fork() noexcept {
        const uint64_t now = process_generation();
        if (generation_ == now) return;
        generation_ = now;
        readers_waiting_ = 0;
        writers_waiting_ = 0;
        // The engine never calls Python with a lock held, so the forking
        // thread holds none of them: every hold is another thread's.
        if (writer_ || readers_ > 0) parent_held_ = true;
    }
    bool try_acquire(bool shared) {
        std::lock_guard<std::mutex> g(state_mu_);
        settle_fork();
        if (parent_held_) throw OsError(kParentThreadAtFork);
        if (writer_ || (shared ? writers_waiting_ > 0 : readers_ > 0)) return false;
        if (shared) ++readers_; else writer_ = true;
        return true;
    }
    void acquire(bool shared) {
        if (try_acquire(shared)) return;
        std::unique_lock<std::mutex> g(state_mu_);
        if (shared) {
            ++readers_waiting_;
            free_.wait(g, [&] { return !writer_ && writers_waiting_ == 0; });
            --readers_waiting_;
            ++readers_;
        } else {
            ++writers_waiting_;
            free_.wait(g, [&] { return !writer_ && readers_ == 0; });
            --writers_waiting_;
            writer_ = true;
        }
    }
    void release(bool shared) noexcept {
        bool wake;
        {
            std::lock_guard<std::mutex> g(state_mu_);
            if (shared) --readers_; else writer_ = false;
            wake = (writers_waiting_ > 0 || readers_waiting_ > 0) && readers_ == 0;
        }
        if (wake) free_.notify_all();
    }

    // The lock's state, itself behind a plain mutex held only for a few
    // instructions (never across a wait: the condition variable drops it).
    std::mutex state_mu_;
    std::condition_variable free_;
    bool writer_ = false;
    unsigned readers_ = 0;
    unsigned readers_waiting_ = 0;
    unsigned writers_waiting_ = 0;
    uint64_t generation_ = process_generation();  // the process generation last seen
    bool parent_held_ = false;  // held by a thread of the parent at the fork
    std::atomic<bool> poisoned_{false};
    const char* message_;
};

// A value guarded by a PoisonMutex.
template <class T>
class Guarded {
public:
    template <class... A>
    explicit Guarded(const char* poisoned_message, A&&... args)
        : mu_(poisoned_message), value_(std::forward<A>(args)...) {}

    class Access {
    public:
        Access(PoisonMutex::Guard g, T& v) : guard_(std::move(g)), v_(&v) {}
        T& operator*() const { return *v_; }
        T* operator->() const { return v_; }
        void unlock() { guard_.unlock(); }
    private:
        PoisonMutex::Guard guard_;
        T* v_;
    };
    // A shared hold: the value may only be read.
    class SharedAccess {
    public:
        SharedAccess(PoisonMutex::Guard g, const T& v) : guard_(std::move(g)), v_(&v) {}
        const T& operator*() const { return *v_; }
        const T* operator->() const { return v_; }
        void unlock() { guard_.unlock(); }
    private:
        PoisonMutex::Guard guard_;
        const T* v_;
    };

    Access lock() { return Access(mu_.lock(), value_); }
    SharedAccess lock_shared() { return SharedAccess(mu_.lock_shared(), value_); }
    PoisonMutex& mutex() { return mu_; }

private:
    PoisonMutex mu_;
    // On a cache line of its own: every lock and unlock writes the mutex's
    // state, and readers holding the lock shared read the value meanwhile.
    alignas(64) T value_;
};

}  // namespace common
