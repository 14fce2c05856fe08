#include "common/exit_drain.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/borrow.h"
#include "common/outer_lock.h"

namespace common {

namespace {

// One thread's call under way: whether there is one, and its file. Its
// mutex is taken by the thread itself and, at the exit, by the thread that
// names the calls it did not wait for.
struct ThreadCall {
    std::mutex mu;
    bool under_way = false;
    const std::string* file = nullptr;
};

// What the exit looks at. Kept on the heap, never freed: threads may look at
// it after the exit has begun and until the process ends. A forked child
// gets a fresh one (its parent's mutexes may have been held by threads that
// do not exist in the child).
struct DrainState {
    std::atomic<long> under_way{0};  // threads with a call under way
    std::mutex idle_mu;
    std::condition_variable idle;
    std::mutex threads_mu;
    std::vector<ThreadCall*> threads;  // every thread that has made a call
};

std::atomic<DrainState*> current_state{new DrainState};
DrainState& state() noexcept { return *current_state.load(); }

std::atomic<bool> exiting{false};
std::atomic<std::thread::id> exiting_thread{};

// This thread's record, listed in the state from its first call until the
// thread ends.
struct ThisThread {
    ThreadCall call;
    ThisThread() {
        DrainState& s = state();
        std::lock_guard<std::mutex> g(s.threads_mu);
        s.threads.push_back(&call);
    }
    ~ThisThread() {
        DrainState& s = state();
        std::lock_guard<std::mutex> g(s.threads_mu);
        s.threads.erase(std::remove(s.threads.begin(), s.threads.end(), &call), s.threads.end());
    }
};

ThreadCall& this_thread_call() {
    thread_local ThisThread me;
    return me.call;
}

// In a forked child, on the forking thread: only this thread exists, and
// only its own call, if any, is under way.
void restart_in_child() noexcept {
    // Swapped in first: this thread's record, made now if it has none yet,
    // registers with the fresh state, never with a mutex of the parent's.
    auto* fresh = new DrainState;
    current_state.store(fresh);  // the parent's state is left as it was, unused
    ThreadCall& mine = this_thread_call();
    if (std::find(fresh->threads.begin(), fresh->threads.end(), &mine) == fresh->threads.end())
        fresh->threads.push_back(&mine);
    fresh->under_way.store(mine.under_way ? 1 : 0);
}

[[maybe_unused]] const bool fork_handler_installed = [] {
    pthread_atfork(nullptr, nullptr, restart_in_child);
    return true;
}();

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
    DrainState& s = state();
    std::unique_lock<std::mutex> g(s.idle_mu);
    return s.idle.wait_for(g, limit, [&] { return s.under_way.load() == 0; });
}

std::vector<std::string> files_of_calls_under_way() {
    std::vector<std::string> files;
    DrainState& s = state();
    ThreadCall* mine = &this_thread_call();
    std::lock_guard<std::mutex> g(s.threads_mu);
    for (ThreadCall* t : s.threads) {
        if (t == mine) continue;
        std::lock_guard<std::mutex> c(t->mu);
        if (!t->under_way) continue;
        std::string name = t->file ? *t->file : std::string();
        if (std::find(files.begin(), files.end(), name) == files.end()) files.push_back(std::move(name));
    }
    return files;
}

void enter_call() noexcept {
    ThreadCall& me = this_thread_call();
    {
        std::lock_guard<std::mutex> g(me.mu);
        me.under_way = true;
        me.file = nullptr;
    }
    // Counted before the exit is looked at (both sequentially consistent):
    // either the exiting thread sees this call, or this thread sees the exit.
    state().under_way.fetch_add(1);
    if (stopped_here()) {
        leave_call();
        stop_for_good();
    }
}

void name_call_file(const std::string* file) noexcept {
    ThreadCall& me = this_thread_call();
    std::lock_guard<std::mutex> g(me.mu);
    if (me.under_way && !me.file) me.file = file;
}

void forget_call_file(const std::string* file) noexcept {
    ThreadCall& me = this_thread_call();
    std::lock_guard<std::mutex> g(me.mu);
    if (me.file == file) me.file = nullptr;
}

void leave_call() noexcept {
    ThreadCall& me = this_thread_call();
    {
        std::lock_guard<std::mutex> g(me.mu);
        me.under_way = false;
        me.file = nullptr;
    }
    DrainState& s = state();
    if (s.under_way.fetch_sub(1) == 1 && exiting.load()) {
        std::lock_guard<std::mutex> g(s.idle_mu);
        s.idle.notify_all();
    }
}

void stop_at_exit() noexcept {
    if (stopped_here()) stop_for_good();
}

}  // namespace common
