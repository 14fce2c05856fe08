// Kernel tests for the piece-splitting helper behind large whole-image reads.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/byteswap.h"
#include "common/errors.h"
#include "common/parallel_io.h"
#include "common/storage.h"
#include "test_temp.h"

namespace {

// Fills the buffer eight bytes at a time from a seeded engine, so one seed and size give the same
// bytes on each run and a failure can be repeated.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
    std::vector<uint8_t> b(n);
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = rng();
        // The last copy is cut to what is left: for n = 13 the second pass starts at 8 and copies
        // 5 bytes, where a full word would run past the buffer.
        std::memcpy(b.data() + i, &v, std::min<size_t>(8, n - i));
    }
    return b;
}

// A temporary file holding `bytes`, opened read-only as a Storage.
struct TempFile {
    std::string path;
    explicit TempFile(const std::vector<uint8_t>& bytes) {
        int fd = make_temp_file("skyloom_parallel_", path);
        size_t done = 0;
        // write() may take fewer bytes than it was given, so the loop goes on from the count
        // already stored.
        while (done < bytes.size()) {
            ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
            EXPECT_GT(w, 0);
            // EXPECT_GT only records the failure; without this break a write that returns 0 or -1
            // would repeat forever.
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        ::close(fd);
    }
    ~TempFile() { ::unlink(path.c_str()); }
    common::Storage open() const { return common::Storage::from_fd(::open(path.c_str(), O_RDONLY)); }
};

const size_t kMin = common::kParallelMinBytes;

}  // namespace

TEST(ParallelIo, PiecesCoverTheRangeOnceOnAlignedBoundaries) {
    for (size_t len : {size_t{0}, size_t{1}, kMin - 1, kMin, kMin + 3, 4 * kMin + 4096 * 3 + 5}) {
        std::mutex mu;
        std::vector<std::pair<size_t, size_t>> seen;
        common::for_each_piece(len, 4096 * 3, [&](size_t b, size_t e) {
            std::lock_guard<std::mutex> g(mu);
            seen.emplace_back(b, e);
        });
        std::sort(seen.begin(), seen.end());
        size_t at = 0;
        for (size_t i = 0; i < seen.size(); ++i) {
            // Each piece must start where the one before it ended, so a gap and an overlap both
            // fail here. For len 0 an empty piece (0, 0) would fail the next check, which leaves
            // no piece at all.
            EXPECT_EQ(seen[i].first, at) << "len " << len;
            EXPECT_LT(seen[i].first, seen[i].second) << "len " << len;
            // Only the last piece may end off a multiple of 12288, because it ends at len itself.
            if (i + 1 < seen.size()) {
                EXPECT_EQ(seen[i].second % (4096 * 3), 0u) << "len " << len;
            }
            at = seen[i].second;
        }
        EXPECT_EQ(at, len);
        EXPECT_LE(seen.size(), common::kParallelMaxThreads);
        if (len < kMin) {
            EXPECT_LE(seen.size(), 1u) << "len " << len;
        }
    }
}

TEST(ParallelIo, LargeJobsUseSeveralThreads) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one hardware thread";
    std::mutex mu;
    std::set<std::thread::id> ids;
    common::for_each_piece(4 * kMin, 1, [&](size_t, size_t) {
        // The pause keeps the calling thread from running through the pieces before a second
        // thread has started.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::mutex> g(mu);
        ids.insert(std::this_thread::get_id());
    });
    EXPECT_GE(ids.size(), 2u);
    // The caller has to work on pieces itself, not just wait for the others.
    EXPECT_TRUE(ids.count(std::this_thread::get_id()));
}

TEST(ParallelIo, LowestFailingPieceIsRethrownAfterEveryPieceRan) {
    std::atomic<int> finished{0};
    std::atomic<size_t> pieces{0};
    try {
        common::for_each_piece(4 * kMin, 4096, [&](size_t b, size_t) {
            pieces.fetch_add(1);
            // The failing pieces are the slow ones: a call that rethrew without waiting for them
            // would leave finished behind pieces.
            if (b > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
            finished.fetch_add(1);
            // finished is raised before the throw, so failing pieces count too, and the text
            // carries the piece's start to tell which error came through.
            if (b > 0) throw common::OsError("piece at " + std::to_string(b));
        });
        FAIL() << "no exception";
    } catch (const common::OsError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("piece at ", 0), 0u);
        // The lowest failing piece is the second one.
        EXPECT_EQ(std::string(e.what()), "piece at " + std::to_string(4 * kMin / pieces.load()));
    }
    EXPECT_EQ(finished.load(), static_cast<int>(pieces.load()));
}

TEST(ParallelIo, InternalErrorFromAWorkerKeepsThisThreadsCount) {
    // Lock guards poison only while an InternalError is alive on their own
    // thread; one handed over from a worker must not unbalance the count.
    try {
        common::for_each_piece(4 * kMin, 4096, [&](size_t b, size_t) {
            if (b > 0) throw common::InternalError("broken invariant");
        });
        FAIL() << "no exception";
    } catch (const common::InternalError& e) {
        EXPECT_STREQ(e.what(), "broken invariant");
        // The caught error is still alive inside this handler, so it must count on the calling
        // thread even if a worker threw it.
        EXPECT_TRUE(common::internal_error_in_flight());
    }
    EXPECT_FALSE(common::internal_error_in_flight());
    // A count that had slipped to -1 could look idle above, but the probe would then bring it only
    // to 0 and the check after it would fail.
    common::InternalError probe("probe");
    EXPECT_TRUE(common::internal_error_in_flight());
}

TEST(ParallelIo, TasksRunOnceEachOnSeveralThreads) {
    for (size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{1000}}) {
        std::vector<std::atomic<int>> runs(count);
        std::mutex mu;
        std::set<std::thread::id> ids;
        common::for_each_task(count, [&](size_t i) {
            runs[i].fetch_add(1);
            if (count > 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::lock_guard<std::mutex> g(mu);
            ids.insert(std::this_thread::get_id());
        });
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << "task " << i << " of " << count;
        // At most one thread per task and no more than the limit; the inner max gives 1 for count
        // 0, where ids stays empty.
        EXPECT_LE(ids.size(), std::min<size_t>(std::max<size_t>(count, 1), common::kParallelMaxThreads));
        // Two tasks or seven may be done before a second thread starts; 1000 tasks of 200 us are
        // 200 ms of work, long enough to be shared.
        if (count >= 1000 && std::thread::hardware_concurrency() >= 2) {
            EXPECT_GE(ids.size(), 2u) << count;
        }
    }
}

TEST(ParallelIo, SmallTaskListsRunInOrderOnTheCallingThread) {
    const auto caller = std::this_thread::get_id();
    std::vector<size_t> order;
    // One byte below the threshold keeps the walk on the calling thread, which is why order can
    // grow without a lock.
    common::for_each_task_sized(50, common::kParallelMinTaskBytes - 1, [&](size_t i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        order.push_back(i);
    });
    ASSERT_EQ(order.size(), 50u);
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
    // The first failure stops the walk, as for_each_task's lowest failure would.
    order.clear();
    EXPECT_THROW(common::for_each_task_sized(50, 0, [&](size_t i) {
                     order.push_back(i);
                     if (i == 7) throw common::ValueError("task 7");
                 }),
                 common::ValueError);
    // Task 7 is recorded before it throws, so the list holds tasks 0 to 7: eight entries.
    EXPECT_EQ(order.size(), 8u);
    // Enough work: every task once, on several threads where there are cores.
    std::vector<std::atomic<int>> runs(1000);
    std::mutex mu;
    std::set<std::thread::id> ids;
    common::for_each_task_sized(runs.size(), common::kParallelMinTaskBytes, [&](size_t i) {
        runs[i].fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::lock_guard<std::mutex> g(mu);
        ids.insert(std::this_thread::get_id());
    });
    for (auto& r : runs) EXPECT_EQ(r.load(), 1);
    if (std::thread::hardware_concurrency() >= 2) EXPECT_GE(ids.size(), 2u);
}

TEST(ParallelIo, LowestFailingTaskIsRethrownAndHigherOnesStop) {
    // Tasks 40 and 3 fail; 40 fails first (3 sleeps), yet 3's error is the
    // one raised, every task below 3 ran, and the walk stops soon after.
    const size_t count = 5000;
    std::vector<std::atomic<int>> runs(count);
    try {
        common::for_each_task(count, [&](size_t i) {
            runs[i].fetch_add(1);
            if (i == 3) {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                throw common::ValueError("task 3");
            }
            // Task 40 fails at once while task 3 is still asleep, so the walk has to keep this
            // error and go on waiting for lower tasks.
            if (i == 40) throw common::OsError("task 40");
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        });
        FAIL() << "no exception";
    } catch (const common::ValueError& e) {
        EXPECT_STREQ(e.what(), "task 3");
    }
    for (size_t i = 0; i <= 3; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    size_t started = 0;
    // Each entry counts the starts of one task; fewer than 2500 of 5000 means the remaining tasks
    // were dropped after a failure.
    for (auto& r : runs) started += static_cast<size_t>(r.load());
    EXPECT_LT(started, count / 2);
}

TEST(ParallelIo, TasksUseAtMostTheirThreadLimitAndTheCores) {
    // The default limit bounds copies; encodes may use every core.
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned limit : {1u, common::kParallelMaxThreads, common::kParallelMaxEncodeThreads}) {
        std::mutex mu;
        std::set<std::thread::id> ids;
        // On one thread 64 tasks of 5 ms take 320 ms, so a thread beyond the limit has time to
        // show up in ids.
        common::for_each_task(64, [&](size_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard<std::mutex> g(mu);
            ids.insert(std::this_thread::get_id());
        }, limit);
        EXPECT_LE(ids.size(), std::min(limit, hw)) << "limit " << limit;
        EXPECT_TRUE(ids.count(std::this_thread::get_id())) << "limit " << limit;
        if (limit == 1) EXPECT_EQ(ids.size(), 1u);
    }
}

TEST(ParallelIo, InternalErrorFromATaskKeepsThisThreadsCount) {
    try {
        common::for_each_task(64, [&](size_t i) {
            // Task 9 may land on the caller or on a worker; the count has to come out even in both
            // cases.
            if (i == 9) throw common::InternalError("broken invariant");
        });
        FAIL() << "no exception";
    } catch (const common::InternalError& e) {
        EXPECT_STREQ(e.what(), "broken invariant");
        EXPECT_TRUE(common::internal_error_in_flight());
    }
    EXPECT_FALSE(common::internal_error_in_flight());
}

TEST(ParallelIo, ReadAndSwapMatchesTheSingleReadForFilesAndMemory) {
    // Sizes straddle the threshold and leave a partial last block and piece.
    const size_t skip = 2880 * 3;
    for (size_t elem : {size_t{1}, size_t{2}, size_t{4}, size_t{8}}) {
        for (size_t n : {kMin - elem, kMin, kMin + elem, 3 * kMin + 4096 + 5 * elem}) {
            // The 100 bytes after the range make sure that the read ends with the buffer and not
            // with the file.
            auto bytes = random_bytes(skip + n + 100, static_cast<unsigned>(n + elem));
            std::vector<uint8_t> want(bytes.begin() + skip, bytes.begin() + skip + n);
            common::byteswap_in_place(want.data(), want.size(), elem);
            TempFile tf(bytes);
            auto file = tf.open();
            auto mem = common::Storage::from_memory(bytes);
            for (common::Storage* s : {&file, &mem}) {
                // A part that no piece fills keeps 0xAB and shows up against the random data.
                std::vector<uint8_t> got(n, 0xAB);
                common::read_exact_at_parallel(*s, skip, got, elem);
                EXPECT_TRUE(got == want) << "elem " << elem << " n " << n << " memory " << s->is_memory();
                std::vector<uint8_t> raw(n, 0xAB);
                // Element size 0 asks for no swap, so the result is compared with the file's bytes
                // as they are.
                common::read_exact_at_parallel(*s, skip, raw, 0);
                EXPECT_TRUE(std::equal(raw.begin(), raw.end(), bytes.begin() + skip))
                    << "elem " << elem << " n " << n;
            }
        }
    }
}

TEST(ParallelIo, ErrorsAreTheSingleReadsOnes) {
    const size_t n = 3 * kMin;
    // Only the last 1000 bytes of the range are absent, so pieces before the end can succeed and
    // the short read must still be reported.
    auto bytes = random_bytes(n - 1000, 7);
    TempFile tf(bytes);
    auto file = tf.open();
    auto mem = common::Storage::from_memory(bytes);
    for (common::Storage* s : {&file, &mem}) {
        std::vector<uint8_t> out(n);
        try {
            common::read_exact_at_parallel(*s, 0, out, 4);
            FAIL() << "short file read whole";
        } catch (const common::OsError& e) {
            EXPECT_STREQ(e.what(), common::kShortRead);
        }
    }
    // A descriptor that refuses reads (a directory): every piece fails with
    // the system's text, exactly as one read does.
    auto dir = common::Storage::from_fd(::open(temp_root().c_str(), O_RDONLY | O_DIRECTORY));
    std::vector<uint8_t> out(n), one(16);
    std::string single, parallel;
    try { dir.read_exact_at(0, one); } catch (const common::OsError& e) { single = e.what(); }
    try { common::read_exact_at_parallel(dir, 0, out, 2); } catch (const common::OsError& e) { parallel = e.what(); }
    // If neither read threw, two empty strings would compare equal; this check rules that out.
    EXPECT_FALSE(single.empty());
    EXPECT_EQ(parallel, single);
}
