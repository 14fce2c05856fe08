#include "common/exit_drain.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/borrow.h"
#include "common/outer_lock.h"

namespace common {

namespace {

std::atomic<bool> exiting{false};
std::atomic<std::thread::id> exiting_thread{};
std::atomic<long> under_way{0};  // threads with a call under way
std::mutex idle_mu;
std::condition_variable idle;

bool stopped_here() noexcept { return exiting.load() && exiting_thread.load() != std::this_thread::get_id(); }

[[noreturn]] void stop_for_good() noexcept {
    abandon_this_threads_reservations();
    const OuterLockReleased released;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void begin_exit() noexcept {
    if (exiting.load()) return;
    exiting_thread.store(std::this_thread::get_id());
    exiting.store(true);
}

bool exit_begun() noexcept { return exiting.load(); }

bool wait_for_calls_under_way(std::chrono::milliseconds limit) noexcept {
    std::unique_lock<std::mutex> g(idle_mu);
    return idle.wait_for(g, limit, [] { return under_way.load() == 0; });
}

void enter_call() noexcept {
    // Counted before the exit is looked at (both sequentially consistent):
    // either the exiting thread sees this call, or this thread sees the exit.
    under_way.fetch_add(1);
    if (stopped_here()) {
        leave_call();
        stop_for_good();
    }
}

void leave_call() noexcept {
    if (under_way.fetch_sub(1) == 1 && exiting.load()) {
        std::lock_guard<std::mutex> g(idle_mu);
        idle.notify_all();
    }
}

void stop_at_exit() noexcept {
    if (stopped_here()) stop_for_good();
}

}  // namespace common
