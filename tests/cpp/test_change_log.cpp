// Kernel tests for the change log that a file's objects share with each
// other and with forked processes: which changes a picture must count, the
// opener places, and the process-shared locks (a holder killed part-way
// never leaves another waiting).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/change_log.h"
#include "common/errors.h"
#include "common/outer_lock.h"
#include "test_temp.h"

namespace {

using common::ChangeHold;
using common::ChangeLog;
using common::UseHold;

constexpr uint64_t kOpen = UINT64_MAX;

// A temporary file and the log of it; removed at the end.
struct LoggedFile {
    std::string path;
    int fd = -1;
    std::shared_ptr<ChangeLog> log;
    LoggedFile() {
        fd = make_temp_file("change_log", path);
        log = ChangeLog::of_file(fd);
    }
    ~LoggedFile() {
        log.reset();
        ::close(fd);
        ::unlink(path.c_str());
    }
};

// Runs `f` on another thread; false when it has not returned within 10 s
// (the test then fails instead of hanging; the thread is left behind).
template <class F>
bool returns_in_time(F f) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread([f, done] {
        f();
        done->set_value();
    }).detach();
    return ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// Forks a child that runs `f` and ends without giving back what it holds;
// waits for it.
template <class F>
void in_a_child_that_dies(F f) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        f();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

}  // namespace

TEST(ChangeLog, ObjectsOfOneFileShareOneLog) {
    LoggedFile a;
    ASSERT_TRUE(a.log);
    const int again = ::open(a.path.c_str(), O_RDONLY);
    EXPECT_EQ(ChangeLog::of_file(again), a.log);
    ::close(again);
    LoggedFile b;
    EXPECT_NE(b.log, a.log);
}

TEST(ChangeLog, APictureCountsOnlyLaterChangesThatTouchItsBytes) {
    LoggedFile f;
    ChangeLog& log = *f.log;
    log.note(5760, kOpen);  // the file as built: an HDU at 5760 and beyond
    const uint64_t picture = log.count();  // taken at an open or a fork
    log.seal();
    EXPECT_FALSE(log.changed_since(picture, 5760, 11520));
    log.note(0, 2880);  // a header rewritten in place before it
    EXPECT_FALSE(log.changed_since(picture, 5760, 11520));
    log.note(11520, kOpen);  // growth after it
    EXPECT_FALSE(log.changed_since(picture, 5760, 11520));
    EXPECT_TRUE(log.changed_since(picture, 11000, 12000));
    EXPECT_TRUE(log.changed_since(picture, 0, 100));
    EXPECT_TRUE(log.changed_since(0, 5760, 11520));  // a picture from before the build
    log.note(8000, 8001);
    EXPECT_TRUE(log.changed_since(picture, 5760, 11520));
    EXPECT_FALSE(log.changed_since(log.count(), 0, kOpen));
}

TEST(ChangeLog, ManyChangesKeepAPictureAfterTheBuildExact) {
    LoggedFile f;
    ChangeLog& log = *f.log;
    for (int i = 0; i < 3; ++i) log.note(5760 * (i + 1), kOpen);
    const uint64_t built = log.count();
    log.seal();
    // Far more changes than are kept one by one: a header edited in place
    // before the HDU, and a table after it that grows.
    for (uint64_t i = 0; i < 40000; ++i) {
        log.note(0, 2880);
        log.note(20000 + i, kOpen);
    }
    EXPECT_FALSE(log.changed_since(built, 5760, 17280));
    EXPECT_TRUE(log.changed_since(built, 17280, 40000));
    // A picture taken later (another fork) counts only what came after it.
    const uint64_t late = log.count();
    log.seal();
    log.note(0, 2880);
    log.note(100000, kOpen);
    EXPECT_FALSE(log.changed_since(late, 2880, 100000));
    EXPECT_TRUE(log.changed_since(late, 0, 1));
    // A count taken without a seal is judged by the seal before it: never
    // by less than what changed since.
    EXPECT_TRUE(log.changed_since(late - 1, 20000 + 39999, 20000 + 40000));
    // Older than every seal: everything ever noted answers, the building
    // included.
    EXPECT_TRUE(log.changed_since(0, 5760, 17280));
}

TEST(ChangeLog, PicturesOlderThanTheSealsKeptCountEveryChange) {
    LoggedFile f;
    ChangeLog& log = *f.log;
    log.note(5760, kOpen);
    const uint64_t first = log.count();
    log.seal();
    for (uint64_t i = 0; i < 100; ++i) {  // many forks, each after a change after the HDU
        log.note(20000 + i, kOpen);
        log.seal();
    }
    EXPECT_TRUE(log.changed_since(first, 5760, 11520));
    const uint64_t recent = log.count();
    log.note(30000, kOpen);
    EXPECT_FALSE(log.changed_since(recent, 5760, 11520));
}

TEST(ChangeLog, AForkSealsThePicturesItHandsOn) {
    LoggedFile f;
    ChangeLog& log = *f.log;
    log.note(5760, kOpen);  // built, then forked at once
    const uint64_t picture = log.count();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    log.note(11520, kOpen);  // growth after the HDU at 5760
    EXPECT_FALSE(log.changed_since(picture, 5760, 11520));
}

TEST(ChangeLog, AnOpenerTellsItsCopiesThatItClosed) {
    LoggedFile f;
    const common::OpenerTicket first = f.log->claim_opener();
    const common::OpenerTicket second = f.log->claim_opener();
    ASSERT_NE(first.place, common::OpenerTicket::kNone);
    EXPECT_NE(first.place, second.place);
    EXPECT_TRUE(f.log->opener_open(first));
    f.log->release_opener(first);
    EXPECT_FALSE(f.log->opener_open(first));
    EXPECT_TRUE(f.log->opener_open(second));
    // A later opener may take the freed place: the old ticket stays closed.
    const common::OpenerTicket third = f.log->claim_opener();
    EXPECT_EQ(third.place, first.place);
    EXPECT_FALSE(f.log->opener_open(first));
    EXPECT_TRUE(f.log->opener_open(third));
    f.log->release_opener(first);  // twice: changes nothing
    EXPECT_TRUE(f.log->opener_open(third));
}

TEST(ChangeLog, AChangeWaitsForUsesUnderWayAndUsesRunTogether) {
    LoggedFile f;
    ChangeLog& log = *f.log;
    auto first = std::make_unique<UseHold>(log, [] {});
    auto second = std::make_unique<UseHold>(log, [] {});  // no wait for the first
    std::atomic<bool> changed{false};
    std::thread writer([&] {
        ChangeHold hold(log, nullptr);
        changed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(changed.load());
    first.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(changed.load());
    second.reset();
    writer.join();
    EXPECT_TRUE(changed.load());
}

TEST(ChangeLog, ARefusedUseHoldsNothing) {
    LoggedFile f;
    ChangeLog& log = *f.log;
    EXPECT_THROW(UseHold(log, [] { throw common::OsError("stale"); }), common::OsError);
    EXPECT_TRUE(returns_in_time([&] { ChangeHold hold(log, nullptr); }));
}

TEST(ChangeLog, TheWritersPictureFollowsItsChanges) {
    LoggedFile f;
    std::atomic<uint64_t> picture{0};
    {
        ChangeHold hold(*f.log, &picture);
        f.log->note(100, kOpen);
        f.log->note(0, 80);
    }
    EXPECT_EQ(picture.load(), f.log->count());
    EXPECT_FALSE(f.log->changed_since(picture.load(), 0, kOpen));
}

TEST(ChangeLog, AUserKilledInTheMiddleOfItsUseLeavesNoWriterWaiting) {
    LoggedFile f;
    std::shared_ptr<ChangeLog> log = f.log;
    in_a_child_that_dies([&] { new UseHold(*log, [] {}); });  // never given back
    EXPECT_TRUE(returns_in_time([log] { ChangeHold hold(*log, nullptr); }));
    EXPECT_FALSE(log->broken());
    EXPECT_TRUE(returns_in_time([log] { UseHold use(*log, [] {}); }));
}

TEST(ChangeLog, AWriterKilledPartWayLeavesTheLogBroken) {
    LoggedFile f;
    std::shared_ptr<ChangeLog> log = f.log;
    const uint64_t picture = log->count();
    in_a_child_that_dies([&] {
        new ChangeHold(*log, nullptr);
        log->note(100, kOpen);
    });
    bool refused = false;
    EXPECT_TRUE(returns_in_time([log, &refused] {
        try {
            UseHold use(*log, [log] {
                if (log->broken()) throw common::OsError("the writer ended part-way");
            });
        } catch (const common::OsError& e) {
            refused = std::string(e.what()) == "the writer ended part-way";
        }
    }));
    EXPECT_TRUE(refused);
    EXPECT_TRUE(log->broken());
    EXPECT_TRUE(log->changed_since(picture, 0, 1));
    // A file opened again gets a log of its own.
    const int again = ::open(f.path.c_str(), O_RDONLY);
    EXPECT_NE(ChangeLog::of_file(again), log);
    ::close(again);
}

TEST(ChangeLog, ANoteOutsideAChangeTakesTheLockForItself) {
    LoggedFile f;
    std::shared_ptr<ChangeLog> log = f.log;
    const uint64_t before = log->count();
    EXPECT_TRUE(returns_in_time([log] { log->note(10, 20); }));
    EXPECT_EQ(log->count(), before + 1);
    EXPECT_TRUE(returns_in_time([log] { ChangeHold hold(*log, nullptr); }));
}

TEST(ChangeLog, AForkInsideAChangeWaitsForNothingAndItsPictureCountsThatChange) {
    LoggedFile f;
    ChangeLog& log = *f.log;
    std::atomic<uint64_t> picture{0};
    {
        ChangeHold build(log, &picture);
        log.note(5760, kOpen);
    }
    const uint64_t before_change = picture.load();  // what a fork hands on while the next change runs
    std::atomic<bool> noted{false};
    std::atomic<bool> release{false};
    std::thread writer([&] {
        ChangeHold change(log, &picture);
        log.note(0, 2880);
        noted = true;
        while (!release.load()) std::this_thread::yield();
        log.note(20000, kOpen);
    });
    while (!noted.load()) std::this_thread::yield();
    EXPECT_TRUE(returns_in_time([] {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        ::waitpid(pid, nullptr, 0);
    }));
    release = true;
    writer.join();
    EXPECT_FALSE(log.changed_since(before_change, 5760, 11520));
    EXPECT_TRUE(log.changed_since(before_change, 0, 100));
    EXPECT_TRUE(log.changed_since(before_change, 20000, 20001));
}

// ---- waits: no order of uses and changes waits for good ------------------

namespace {

// Starts a change on another thread; `began` turns true once it holds the
// change lock, and it ends when `end` turns true.
struct ChangeOnAThread {
    std::atomic<bool> began{false};
    std::atomic<bool> end{false};
    std::thread thread;
    explicit ChangeOnAThread(ChangeLog& log) {
        thread = std::thread([this, &log] {
            ChangeHold hold(log, nullptr);
            began = true;
            while (!end.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    ~ChangeOnAThread() {
        end = true;
        thread.join();
    }
};

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

TEST(ChangeLogWaits, AnOpenInsideAUseNeverWaitsForAChangeThatWaitsForIt) {
    LoggedFile f;
    std::shared_ptr<ChangeLog> log = f.log;
    std::atomic<uint64_t> picture{0};
    auto use = std::make_unique<UseHold>(*log, [] {});
    ChangeOnAThread change(*log);
    pause_ms(30);  // the change now holds nothing and waits for the use
    EXPECT_FALSE(change.began.load());
    // An open's picture and a seal made inside the use: the lock they would
    // take may be the change's.
    EXPECT_TRUE(returns_in_time([log, &picture] {
        UseHold open(*log, [] {}, &picture);
        log->seal();
    }));
    EXPECT_EQ(picture.load(), log->count());
    EXPECT_FALSE(change.began.load());
    use.reset();
    while (!change.began.load()) pause_ms(1);
}

TEST(ChangeLogWaits, AUseInsideAUseRunsItsCheckAndSharesTheSlot) {
    LoggedFile f;
    ChangeLog& log = *f.log;
    int checks = 0;
    auto outer = std::make_unique<UseHold>(log, [&] { ++checks; });
    ChangeOnAThread change(log);
    pause_ms(30);
    auto inner = std::make_unique<UseHold>(log, [&] { ++checks; });
    EXPECT_EQ(checks, 2);
    EXPECT_THROW(UseHold(log, [] { throw common::OsError("stale"); }), common::OsError);
    outer.reset();  // the inner use still holds the slot
    pause_ms(30);
    EXPECT_FALSE(change.began.load());
    inner.reset();
    while (!change.began.load()) pause_ms(1);
}

TEST(ChangeLogWaits, AChangeOrANoteInsideAUseIsRefusedNotAWait) {
    LoggedFile f;
    std::shared_ptr<ChangeLog> log = f.log;
    bool refused = false;
    EXPECT_TRUE(returns_in_time([log, &refused] {
        UseHold use(*log, [] {});
        try {
            ChangeHold hold(*log, nullptr);
        } catch (const common::InternalError&) {
            refused = true;
        }
        log->note(0, 10);  // would wait for itself: marks the log broken instead
    }));
    EXPECT_TRUE(refused);
    EXPECT_TRUE(log->broken());
}

TEST(ChangeLogWaits, NewUsesStandBackForAChangeThatWaits) {
    LoggedFile f;
    ChangeLog& log = *f.log;
    auto first = std::make_unique<UseHold>(log, [] {});
    std::atomic<bool> change_done{false};
    std::atomic<bool> late_use_saw_change{false};
    std::thread writer([&] {
        ChangeHold hold(log, nullptr);
        pause_ms(20);
        change_done = true;
    });
    pause_ms(200);  // the change waits for the first use by now
    std::thread late([&] {
        UseHold use(log, [] {});
        late_use_saw_change = change_done.load();
    });
    pause_ms(100);  // the late use stands back by now
    first.reset();
    writer.join();
    late.join();
    EXPECT_TRUE(late_use_saw_change.load());
}

TEST(ChangeLogWaits, AUseGoesAheadWhenTheWaitingChangeNeverComes) {
    LoggedFile f;
    std::shared_ptr<ChangeLog> log = f.log;
    // A writer killed while it waited for a use leaves its sign up.
    auto first = std::make_unique<UseHold>(*log, [] {});
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ChangeHold hold(*log, nullptr);  // waits for the parent's use for good
        ::_exit(0);
    }
    pause_ms(50);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    first.reset();
    EXPECT_TRUE(returns_in_time([log] { UseHold use(*log, [] {}); }));
    EXPECT_TRUE(returns_in_time([log] { ChangeHold hold(*log, nullptr); }));
    EXPECT_FALSE(log->broken());
}

namespace {

// A stand-in for the interpreter lock: the caller's outer lock of
// common/outer_lock.h, held by whichever thread owns `outer`.
std::mutex outer;
std::atomic<int> outer_releases{0};
void* release_outer() noexcept {
    outer.unlock();
    ++outer_releases;
    return &outer;
}
void reacquire_outer(void*) noexcept { outer.lock(); }

struct OuterLockInstalled {
    OuterLockInstalled() { common::set_outer_lock_hooks(release_outer, reacquire_outer); }
    ~OuterLockInstalled() { common::set_outer_lock_hooks(nullptr, nullptr); }
};

}  // namespace

// A use that needs the outer lock to end (a read takes the interpreter lock
// back after its byte work) and a change begun by a thread that holds it:
// the change's wait lets go of it.
TEST(ChangeLogWaits, AChangeWaitsForUsesWithoutTheOuterLock) {
    LoggedFile f;
    std::shared_ptr<ChangeLog> log = f.log;
    const OuterLockInstalled installed;
    auto used = std::make_shared<std::atomic<bool>>(false);
    auto outer_held = std::make_shared<std::atomic<bool>>(false);
    std::thread reader([log, used, outer_held] {
        UseHold use(*log, [] {});
        *used = true;
        while (!outer_held->load()) pause_ms(1);
        pause_ms(30);  // the change is waiting for this use by now
        const std::lock_guard<std::mutex> g(outer);  // needs the writer to let go of it
    });
    while (!used->load()) pause_ms(1);
    outer_releases = 0;
    EXPECT_TRUE(returns_in_time([log, outer_held] {
        const std::lock_guard<std::mutex> g(outer);
        *outer_held = true;
        ChangeHold hold(*log, nullptr);
    }));
    EXPECT_GE(outer_releases.load(), 1);
    reader.join();
}

// And a use begun by a thread that holds it, while the change lock is held
// by a change that will take the outer lock after it ends.
TEST(ChangeLogWaits, AUseWaitsForTheChangeLockWithoutTheOuterLock) {
    LoggedFile f;
    std::shared_ptr<ChangeLog> log = f.log;
    const OuterLockInstalled installed;
    auto changing = std::make_shared<std::atomic<bool>>(false);
    auto outer_held = std::make_shared<std::atomic<bool>>(false);
    std::thread writer([log, changing, outer_held] {
        {
            ChangeHold hold(*log, nullptr);
            *changing = true;
            while (!outer_held->load()) pause_ms(1);
            pause_ms(30);  // the use is waiting for the change lock by now
        }
        const std::lock_guard<std::mutex> g(outer);
    });
    while (!changing->load()) pause_ms(1);
    outer_releases = 0;
    EXPECT_TRUE(returns_in_time([log, outer_held] {
        const std::lock_guard<std::mutex> g(outer);
        *outer_held = true;
        UseHold use(*log, [] {});
    }));
    EXPECT_GE(outer_releases.load(), 1);
    writer.join();
}
