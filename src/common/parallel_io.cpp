#include "common/parallel_io.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/byteswap.h"
#include "common/catch_all.h"
#include "common/errors.h"

namespace common {

namespace {

size_t piece_count(size_t len) {
    if (len < kParallelMinBytes) return 1;
    unsigned hw = std::thread::hardware_concurrency();
    size_t threads = std::clamp<unsigned>(hw, 1, kParallelMaxThreads);
    return std::max<size_t>(1, std::min(threads, len / kParallelMinPiece));
}

// Piece boundaries fall on whole pages of the output and whole elements.
size_t piece_align(size_t elem) { return std::lcm<size_t>(4096, std::max<size_t>(elem, 1)); }

// Read-then-swap step: small enough to stay in a core's cache between the
// copy and the swap, large enough that the extra reads cost nothing.
constexpr size_t kSwapBlock = size_t{1} << 20;

// What one piece or task threw. An InternalError is counted by the thread
// that made it (lock guards poison on it), so a worker's one is not handed
// over but made afresh, with its text, on the calling thread.
struct Failure {
    std::exception_ptr error;
    std::string internal;
    bool is_internal = false;

    bool failed() const { return is_internal || error; }
    // Runs f, recording what it throws; throws only a forced unwind (the
    // calling thread's share stopped by the interpreter).
    template <class F>
    void capture(F&& f) {
        try {
            f();
        } catch (const InternalError& e) {
            try {
                internal = e.what();
                is_internal = true;
            } catch (...) {
                error = kept_exception();
            }
        } catch (...) {
            error = kept_exception();
        }
    }
    void rethrow() const {
        if (is_internal) throw InternalError(internal);
        if (error) std::rethrow_exception(error);
    }
};

// The threads that share a job with the calling thread, joined when it goes
// out of scope: also when the calling thread's own share unwinds (a forced
// unwind), since they use its frame.
class Workers {
public:
    explicit Workers(size_t extra) { threads_.reserve(extra); }
    ~Workers() {
        for (auto& t : threads_) t.join();
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Starts fn(args...) on a new thread; false when none can be started.
    template <class... Args>
    bool start(Args&&... args) {
        try {
            threads_.emplace_back(std::forward<Args>(args)...);
            return true;
        } catch (...) {
            pass_forced_unwind();
            return false;
        }
    }

private:
    std::vector<std::thread> threads_;
};

// Runs body() on the calling thread and on up to extra more threads, joined
// before it returns; threads that cannot be started are skipped (the
// calling thread's share grows). body throws nothing but a forced unwind.
template <class Body>
void run_on_threads(size_t extra, Body&& body) {
    Workers workers(extra);
    for (size_t i = 0; i < extra && workers.start(body); ++i) {
    }
    body();
}

}  // namespace

void for_each_piece(size_t len, size_t align, const std::function<void(size_t, size_t)>& fn) {
    if (len == 0) return;
    size_t n = piece_count(len);
    if (n < 2) {
        fn(0, len);
        return;
    }
    align = std::max<size_t>(align, 1);
    size_t step = (len + n - 1) / n;
    step = (step + align - 1) / align * align;
    n = (len + step - 1) / step;
    std::vector<Failure> failures(n);
    auto run = [&](size_t i) {
        failures[i].capture([&] { fn(i * step, std::min(len, (i + 1) * step)); });
    };
    {
        Workers workers(n - 1);
        size_t started = 1;
        while (started < n && workers.start(run, started)) ++started;  // no more threads: the rest run here
        run(0);
        for (size_t i = started; i < n; ++i) run(i);
    }
    for (auto& f : failures) f.rethrow();
}

void for_each_task(size_t count, const std::function<void(size_t)>& fn, unsigned max_threads) {
    if (count < 2) {
        for (size_t i = 0; i < count; ++i) fn(i);
        return;
    }
    const unsigned hw = std::thread::hardware_concurrency();
    const size_t threads = std::min<size_t>(count, std::clamp<unsigned>(hw, 1, std::max(max_threads, 1u)));
    std::atomic<size_t> next{0};
    // Lowest failing task so far (count: none); tasks above it are not started.
    std::atomic<size_t> lowest_failed{count};
    std::vector<Failure> failures(count);
    run_on_threads(threads - 1, [&]() {
        for (;;) {
            const size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count || i > lowest_failed.load(std::memory_order_acquire)) return;
            failures[i].capture([&] { fn(i); });
            if (!failures[i].failed()) continue;
            size_t seen = lowest_failed.load(std::memory_order_relaxed);
            while (i < seen && !lowest_failed.compare_exchange_weak(seen, i, std::memory_order_acq_rel)) {
            }
        }
    });
    const size_t first = lowest_failed.load(std::memory_order_acquire);
    if (first < count) failures[first].rethrow();
}

void for_each_task_sized(size_t count, uint64_t work_bytes, const std::function<void(size_t)>& fn,
                         unsigned max_threads) {
    if (work_bytes >= kParallelMinTaskBytes) {
        for_each_task(count, fn, max_threads);
        return;
    }
    for (size_t i = 0; i < count; ++i) fn(i);
}

void read_exact_at_parallel(const Storage& storage, uint64_t offset, std::span<uint8_t> out, size_t swap_elem) {
    const size_t align = piece_align(swap_elem);
    const size_t block = swap_elem > 1 ? std::max(align, kSwapBlock / align * align) : SIZE_MAX;
    for_each_piece(out.size(), align, [&](size_t b, size_t e) {
        for (size_t p = b; p < e;) {
            const size_t n = std::min(e - p, block);
            storage.read_exact_at(offset + p, out.subspan(p, n));
            if (swap_elem > 1) byteswap_in_place(out.data() + p, n, swap_elem);
            p += n;
        }
    });
}

}  // namespace common
