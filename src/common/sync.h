// Poisonable mutex and the per-object borrow flag.
//
// PoisonMutex: a std::mutex that becomes permanently unusable when an
// InternalError unwinds through a guard holding it; ordinary errors
// (OsError, ValueError, ...) never poison. Every later lock() throws
// OsError with the message given at construction ("file lock poisoned",
// "layout lock poisoned", ...). Thread-safe.
//
// BorrowFlag: the binding layer's borrow of a Python-visible object.
// Exclusive borrows (mutating methods) exclude every other borrow; shared
// borrows exclude only an exclusive one. A conflicting borrow throws
// RuntimeError "Already borrowed". Thread-safe (one atomic word).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "common/errors.h"

namespace common {

class PoisonMutex {
public:
    explicit PoisonMutex(const char* poisoned_message) : message_(poisoned_message) {}
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    class Guard {
    public:
        explicit Guard(PoisonMutex& m) : m_(&m), lock_(m.mu_), uncaught_(std::uncaught_exceptions()) {
            if (m.poisoned_.load(std::memory_order_acquire)) {
                lock_.unlock();
                throw OsError(m.message_);
            }
        }
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_ && internal_error_in_flight())
                m_->poisoned_.store(true, std::memory_order_release);
        }
        // Release early (for example before raising to Python).
        void unlock() { if (lock_.owns_lock()) lock_.unlock(); }

    private:
        PoisonMutex* m_;
        std::unique_lock<std::mutex> lock_;
        int uncaught_;
    };

    // Throws OsError(poisoned message) when poisoned.
    Guard lock() { return Guard(*this); }
    bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
    // Test hook and explicit poisoning by code that caught an internal error.
    void poison() noexcept { poisoned_.store(true, std::memory_order_release); }
    const char* poisoned_message() const noexcept { return message_; }

private:
    std::mutex mu_;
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

    Access lock() { return Access(mu_.lock(), value_); }
    PoisonMutex& mutex() { return mu_; }

private:
    PoisonMutex mu_;
    T value_;
};

inline constexpr const char* kAlreadyBorrowed = "Already borrowed";

class BorrowFlag {
public:
    // state: 0 free, >0 number of shared borrows, -1 exclusive.
    bool try_shared() noexcept {
        int s = state_.load(std::memory_order_relaxed);
        while (s >= 0) {
            if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return true;
        }
        return false;
    }
    void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }
    bool try_exclusive() noexcept {
        int expected = 0;
        return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
    }
    void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

private:
    std::atomic<int> state_{0};
};

class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& f) : f_(&f) {
        if (!f.try_shared()) throw RuntimeError(kAlreadyBorrowed);
    }
    ~SharedBorrow() { f_->release_shared(); }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
private:
    BorrowFlag* f_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& f) : f_(&f) {
        if (!f.try_exclusive()) throw RuntimeError(kAlreadyBorrowed);
    }
    ~ExclusiveBorrow() { f_->release_exclusive(); }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
private:
    BorrowFlag* f_;
};

}  // namespace common
