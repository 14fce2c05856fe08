// Kernel tests for the shared/exclusive poisonable lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/sync.h"

namespace {

// Spins (yielding) until pred() holds; fails the test after 10 s.
template <class P>
void wait_until(P pred) {
    // steady_clock is not moved by changes of the system time, so the 10 s limit holds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        // ASSERT_LT returns from this helper only, and needs it to return void; the calling test
        // goes on after the recorded failure.
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "condition never reached";
        std::this_thread::yield();
    }
}

}  // namespace

TEST(CommonSync, SharedHoldersRunTogetherAndExcludeAnExclusiveOne) {
    common::PoisonMutex mu("test lock poisoned");
    std::atomic<int> inside{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            auto g = mu.lock_shared();
            inside.fetch_add(1);
            while (!release.load()) std::this_thread::yield();
        });
    }
    wait_until([&] { return inside.load() == 3; });  // all three hold it at once
    EXPECT_EQ(mu.waiting_for_testing(), 0u);
    std::atomic<bool> writer_in{false};
    std::thread writer([&] {
        auto g = mu.lock();
        writer_in = true;
        // inside is not lowered when a reader leaves, so it still reads 3 here.
        EXPECT_EQ(inside.load(), 3);
    });
    // Once the writer is counted as waiting it has reached the lock; checking writer_in earlier
    // could pass just because the thread had not started.
    wait_until([&] { return mu.waiting_for_testing() == 1; });
    EXPECT_FALSE(writer_in.load());
    release = true;
    for (auto& t : readers) t.join();
    writer.join();
    EXPECT_TRUE(writer_in.load());
}

TEST(CommonSync, AWaitingExclusiveTakerHoldsBackNewSharedOnes) {
    common::PoisonMutex mu("test lock poisoned");
    std::atomic<bool> release{false};
    std::atomic<bool> first_in{false};
    std::atomic<int> order{0};
    // Plain ints are enough: each is written by one thread and read only after that thread was
    // joined.
    int writer_at = -1, reader_at = -1;
    std::thread first([&] {
        auto g = mu.lock_shared();
        first_in = true;
        while (!release.load()) std::this_thread::yield();
    });
    wait_until([&] { return first_in.load(); });
    std::thread writer([&] {
        auto g = mu.lock();
        writer_at = order.fetch_add(1);
    });
    // The writer has to be queued before the late reader starts, or the reader would rightly share
    // the lock with the first one.
    wait_until([&] { return mu.waiting_for_testing() == 1; });
    std::thread late_reader([&] {
        auto g = mu.lock_shared();
        reader_at = order.fetch_add(1);
    });
    wait_until([&] { return mu.waiting_for_testing() == 2; });  // the late reader waits too
    release = true;
    first.join();
    writer.join();
    late_reader.join();
    // The tickets from order show who got in first: the writer draws 0 and the reader that queued
    // behind it draws 1.
    EXPECT_EQ(writer_at, 0);
    EXPECT_EQ(reader_at, 1);
}

TEST(CommonSync, ManyThreadsMixingHoldsNeverOverlapAWriter) {
    common::PoisonMutex mu("test lock poisoned");
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // One turn in five is exclusive, shifted by thread: thread 0 writes at i = 0, 5,
                // 10 and thread 1 at 4, 9, 14. Each thread makes 400 exclusive and 1600 shared
                // holds.
                if ((i + t) % 5 == 0) {
                    auto g = mu.lock();
                    // fetch_add returns the count before this writer, so anything but 0 means a
                    // second writer is inside.
                    if (writers.fetch_add(1) != 0 || readers.load() != 0) bad.fetch_add(1);
                    writers.fetch_sub(1);
                } else {
                    auto g = mu.lock_shared();
                    readers.fetch_add(1);
                    if (writers.load() != 0) bad.fetch_add(1);
                    readers.fetch_sub(1);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(mu.waiting_for_testing(), 0u);
}

TEST(CommonSync, InternalErrorThroughASharedHoldPoisons) {
    common::PoisonMutex mu("test lock poisoned");
    try {
        auto g = mu.lock_shared();
        // An ordinary error unwinds through the hold and must leave the lock usable.
        throw common::OsError("ordinary");
    } catch (const common::OsError&) {
    }
    EXPECT_FALSE(mu.poisoned());
    try {
        auto g = mu.lock_shared();
        // The guard is released during unwinding while the InternalError is still alive, which is
        // what poisons the lock.
        throw common::InternalError("invariant");
    } catch (const common::InternalError&) {
    }
    EXPECT_TRUE(mu.poisoned());
    for (bool shared : {false, true}) {
        try {
            auto g = shared ? mu.lock_shared() : mu.lock();
            FAIL();
        } catch (const common::OsError& e) {
            EXPECT_STREQ(e.what(), "test lock poisoned");
        }
    }
    // A poisoned lock is left free: taking it again fails the same way, never hangs.
    EXPECT_THROW(mu.lock(), common::OsError);
}

TEST(CommonBorrow, AConflictWithAnotherThreadWaitsForIt) {
    common::BorrowFlag f;
    std::atomic<bool> writer_in{false};
    // The thread is declared outside the block because it can finish only after reader is gone; a
    // join inside would hang.
    std::thread writer;
    {
        common::SharedBorrow reader(f);
        writer = std::thread([&] {
            common::ExclusiveBorrow b(f);
            writer_in = true;
        });
        wait_until([&] { return f.waiting_for_testing() == 1; });
        EXPECT_FALSE(writer_in.load());
    }
    writer.join();
    EXPECT_TRUE(writer_in.load());
}

TEST(CommonBorrow, AConflictOnTheSameThreadThrowsAtOnce) {
    common::BorrowFlag f;
    {
        common::SharedBorrow a(f);
        common::SharedBorrow again(f);  // shared beside shared, same thread
        // The thread would be waiting for its own holds to end, which cannot happen, so the borrow
        // throws instead.
        EXPECT_THROW(common::ExclusiveBorrow c(f), common::RuntimeError);
    }
    // The shared borrows ended with the block, so the exclusive one succeeds; now a shared one on
    // the same thread is refused.
    common::ExclusiveBorrow c(f);
    EXPECT_THROW(common::SharedBorrow d(f), common::RuntimeError);
    EXPECT_EQ(f.waiting_for_testing(), 0u);
}

TEST(CommonBorrow, AHolderOfAnEqualRankBorrowDoesNotWait) {
    // Two objects each held by one thread and wanted by the other: the one
    // that would close the cycle is refused instead of waiting.
    common::BorrowFlag a, b;
    std::atomic<bool> other_holds_b{false};
    std::atomic<bool> release{false};
    std::thread other([&] {
        common::ExclusiveBorrow hb(b);
        other_holds_b = true;
        while (!release.load()) std::this_thread::yield();
    });
    wait_until([&] { return other_holds_b.load(); });
    {
        common::ExclusiveBorrow ha(a);
        try {
            common::SharedBorrow wants_b(b);
            // ADD_FAILURE does not return, unlike FAIL, so release is still set and the thread
            // joined; destroying a joinable std::thread would end the program.
            ADD_FAILURE() << "borrowed an object another thread holds exclusively";
        } catch (const common::RuntimeError& e) {
            EXPECT_STREQ(e.what(), "Already borrowed");
        }
    }
    release = true;
    other.join();
}

TEST(CommonBorrow, AHandleHolderWaitsForItsObject) {
    // The handle has a rank of its own. Holding it while waiting for an object of the default rank
    // is allowed, whereas two flags of equal rank are refused in the test above.
    common::BorrowFlag handle(common::BorrowRank::kHandle), object;
    std::atomic<bool> done{false};
    std::thread reader;
    {
        common::ExclusiveBorrow writer(object);
        reader = std::thread([&] {
            common::SharedBorrow h(handle);
            common::SharedBorrow o(object);
            done = true;
        });
        wait_until([&] { return object.waiting_for_testing() == 1; });
    }
    reader.join();
    EXPECT_TRUE(done.load());
}

TEST(CommonBorrow, AWaitingWriterHoldsBackNewReadersButNotNestedOnes) {
    common::BorrowFlag f;
    std::atomic<int> order{0};
    int writer_at = -1, reader_at = -1;
    std::thread writer, reader;
    {
        common::SharedBorrow first(f);
        writer = std::thread([&] {
            common::ExclusiveBorrow b(f);
            writer_at = order++;
        });
        wait_until([&] { return f.waiting_for_testing() == 1; });
        reader = std::thread([&] {
            common::SharedBorrow b(f);
            reader_at = order++;
        });
        wait_until([&] { return f.waiting_for_testing() == 2; });
        // The writer is waiting for first to end; if this borrow queued behind the writer, neither
        // could go on.
        common::SharedBorrow nested(f);  // this thread holds it already: no wait
    }
    writer.join();
    reader.join();
    EXPECT_EQ(writer_at, 0);
    EXPECT_EQ(reader_at, 1);
}
