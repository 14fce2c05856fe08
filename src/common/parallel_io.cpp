#include "common/parallel_io.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "common/byteswap.h"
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
    // An InternalError is counted by the thread that made it (lock guards
    // poison on it), so a worker's one is not handed over but made afresh,
    // with its text, on the calling thread.
    struct Failure {
        std::exception_ptr error;
        std::string internal;
        bool is_internal = false;
    };
    std::vector<Failure> failures(n);
    auto run = [&](size_t i) noexcept {
        try {
            fn(i * step, std::min(len, (i + 1) * step));
        } catch (const InternalError& e) {
            try {
                failures[i].internal = e.what();
                failures[i].is_internal = true;
            } catch (...) {
                failures[i].error = std::current_exception();
            }
        } catch (...) {
            failures[i].error = std::current_exception();
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(n - 1);
    size_t started = 1;
    for (; started < n; ++started) {
        try {
            workers.emplace_back(run, started);
        } catch (...) {
            break;  // no more threads: the rest run here
        }
    }
    run(0);
    for (size_t i = started; i < n; ++i) run(i);
    for (auto& t : workers) t.join();
    for (auto& f : failures) {
        if (f.is_internal) throw InternalError(f.internal);
        if (f.error) std::rethrow_exception(f.error);
    }
}

void read_exact_at_parallel(Storage& storage, uint64_t offset, std::span<uint8_t> out, size_t swap_elem) {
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
