// Kernel tests for what the process's exit and a fork see of the calls,
// borrows, locks and reservations of other threads (common/exit_drain.h,
// common/borrow.h, common/sync.h, common/fork_generation.h). The
// exit itself is one-way for the whole process and is tested from Python,
// in child processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/borrow.h"
#include "common/exit_drain.h"
#include "common/storage.h"
#include "common/sync.h"

namespace {

constexpr const char* kAgain = "again";
constexpr const char* kAbandoned = "abandoned";
constexpr const char* kOwn = "own";

// A thread that reserves `f`, sets `reserved`, and ends once `release` is
// set.
std::thread reserving_thread(common::BorrowFlag& f, std::atomic<bool>& reserved, std::atomic<bool>& release) {
    return std::thread([&f, &reserved, &release] {
        f.reserve(kAgain, kAbandoned);
        reserved = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
}

// A thread with a call under way on `f` (a borrow of it) until `leave` is
// set; returns once the call has begun.
std::thread calling_thread(common::BorrowFlag& f, std::atomic<bool>& leave) {
    std::atomic<bool> inside{false};
    std::thread caller([&f, &leave, &inside] {
        common::SharedBorrow b(f);
        inside = true;
        while (!leave) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!inside) std::this_thread::yield();
    return caller;
}

// Runs `body` in a forked child; the child's exit status (0: every check
// held; the line of the first that failed otherwise).
template <class Body>
int in_forked_child(Body body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

#define CHILD_CHECK(cond) \
    if (!(cond)) return __LINE__ % 250 + 1

}  // namespace

TEST(CommonBorrowReservation, EachThreadMeetsTheRefusalOfItsStanding) {
    common::BorrowFlag f;
    EXPECT_EQ(f.refusal_inside_context(kOwn), kOwn);  // no reservation: the caller's own context
    EXPECT_FALSE(f.reserved_by_another_thread());

    std::atomic<bool> reserved{false}, release{false};
    std::thread running = reserving_thread(f, reserved, release);
    while (!reserved) std::this_thread::yield();
    // Another running thread's context: the caller's borrows wait for it.
    EXPECT_EQ(f.refusal_inside_context(kOwn), nullptr);
    EXPECT_TRUE(f.reserved_by_another_thread());
    release = true;
    running.join();

    // Its thread ended: abandoned, for every call, a reservation included.
    EXPECT_STREQ(f.refusal_inside_context(kOwn), kAbandoned);
    EXPECT_TRUE(f.reserved_by_another_thread());
    try {
        f.reserve(kAgain, kAbandoned);
        ADD_FAILURE() << "reserved over an abandoned reservation";
    } catch (const common::ValueError& e) {
        EXPECT_STREQ(e.what(), kAbandoned);
    }

    // The exit ends it whoever holds it: the flag is free for this thread.
    f.end_reservation_at_exit();
    EXPECT_FALSE(f.reserved_by_another_thread());
    f.reserve(kAgain, kAbandoned);
    EXPECT_EQ(f.refusal_inside_context(kOwn), kOwn);
    EXPECT_FALSE(f.reserved_by_another_thread());
    f.release_reservation();
}

TEST(CommonExitDrain, TheFileOfAnotherThreadsCallIsNamed) {
    const std::string file = "/data/busy.fits";
    common::BorrowFlag f;
    f.name_file(&file);
    std::atomic<bool> leave{false};
    std::thread caller = calling_thread(f, leave);
    EXPECT_EQ(common::files_of_calls_under_way(), std::vector<std::string>{file});
    EXPECT_FALSE(common::wait_for_calls_under_way(std::chrono::milliseconds(0)));
    leave = true;
    caller.join();
    EXPECT_TRUE(common::files_of_calls_under_way().empty());
    EXPECT_TRUE(common::wait_for_calls_under_way(std::chrono::milliseconds(0)));
}

TEST(CommonExitDrain, AForkedChildCountsOnlyItsOwnCall) {
    const std::string file = "/data/busy.fits";
    common::BorrowFlag busy, mine;
    busy.name_file(&file);
    std::atomic<bool> leave{false};
    std::thread caller = calling_thread(busy, leave);
    // Forked with no call of its own: nothing under way in the child.
    EXPECT_EQ(in_forked_child([] {
                  CHILD_CHECK(common::wait_for_calls_under_way(std::chrono::milliseconds(0)));
                  CHILD_CHECK(common::files_of_calls_under_way().empty());
                  return 0;
              }),
              0);
    // Forked inside a call of its own: that one is under way until it ends.
    {
        common::SharedBorrow b(mine);
        EXPECT_EQ(in_forked_child([] {
                      CHILD_CHECK(!common::wait_for_calls_under_way(std::chrono::milliseconds(0)));
                      CHILD_CHECK(common::files_of_calls_under_way().empty());  // the caller's own is not listed
                      return 0;
                  }),
                  0);
    }
    leave = true;
    caller.join();
}

bool same_text(const char* a, const char* b) { return a && b && std::string(a) == b; }

// Whether `call` throws `E` with the text `what`.
template <class E, class Call>
bool refuses_with(Call call, const char* what) {
    try {
        call();
    } catch (const E& e) {
        return std::string(e.what()) == what;
    }
    return false;
}

TEST(CommonBorrowReservation, EveryReservationMadeInTheParentIsTheParentsInAForkedChild) {
    common::BorrowFlag theirs, ours;
    std::atomic<bool> reserved{false}, release{false};
    std::thread running = reserving_thread(theirs, reserved, release);
    while (!reserved) std::this_thread::yield();
    ours.reserve(kAgain, kAbandoned);
    EXPECT_EQ(in_forked_child([&] {
                  // Another thread's, which does not exist here, and the
                  // forking thread's own alike: their rows are the parent's.
                  for (common::BorrowFlag* f : {&theirs, &ours}) {
                      CHILD_CHECK(f->reserved_in_parent_process());
                      // Compared as text: the engine's copy of a constant's
                      // literal need not be this file's.
                      CHILD_CHECK(same_text(f->refusal_inside_context(kOwn), common::kParentContextAtFork));
                      CHILD_CHECK(refuses_with<common::ValueError>([&] { common::SharedBorrow b(*f); },
                                                                   common::kParentContextAtFork));
                      // Nor can the child exit that context.
                      CHILD_CHECK(refuses_with<common::ValueError>([&] { f->take_reservation(); },
                                                                   common::kParentContextAtFork));
                  }
                  return 0;
              }),
              0);
    EXPECT_FALSE(theirs.reserved_in_parent_process());
    EXPECT_EQ(ours.refusal_inside_context(kOwn), kOwn);
    ours.release_reservation();
    release = true;
    running.join();
}

TEST(CommonBorrowFork, ABorrowAnotherThreadHeldAtTheForkIsRefusedAtOnceInTheChild) {
    common::BorrowFlag busy, mine, idle;
    std::atomic<bool> leave{false};
    std::thread caller = calling_thread(busy, leave);
    common::SharedBorrow own(mine);
    EXPECT_EQ(in_forked_child([&] {
                  for (bool exclusive : {false, true}) {
                      CHILD_CHECK(refuses_with<common::ValueError>(
                          [&] {
                              busy.acquire(exclusive);
                              busy.release(exclusive);
                          },
                          common::kParentThreadAtFork));
                  }
                  // The forking thread's own borrow came along and stays its own.
                  { common::SharedBorrow again(mine); }
                  { common::ExclusiveBorrow b(idle); }
                  return 0;
              }),
              0);
    leave = true;
    caller.join();
}

TEST(CommonBorrowFork, AWaiterOfTheParentHoldsNothingBackInTheChild) {
    // A writer of the parent waits for a reader of the parent; in the child
    // neither exists, and a fresh lock made there is free.
    common::PoisonMutex m("poisoned");
    auto reader = m.lock_shared();
    std::thread writer([&] { auto w = m.lock(); });
    while (m.waiting_for_testing() == 0) std::this_thread::yield();
    EXPECT_EQ(in_forked_child([&] {
                  CHILD_CHECK(refuses_with<common::OsError>([&] { auto g = m.lock_shared(); },
                                                           common::kParentThreadAtFork));
                  CHILD_CHECK(refuses_with<common::OsError>([&] { auto g = m.lock(); }, common::kParentThreadAtFork));
                  CHILD_CHECK(m.waiting_for_testing() == 0);
                  common::PoisonMutex fresh("poisoned");
                  { auto g = fresh.lock(); }
                  return 0;
              }),
              0);
    reader.unlock();
    writer.join();
    // The parent's lock works on as before.
    { auto g = m.lock(); }
}

TEST(CommonMutationLock, OnlyTheOpeningProcessChangesTheFile) {
    const common::MutationLock lock;
    // A file on disk (here: a closed slot, whose text is the same) refuses
    // changes of its layout; an image in memory refuses every change.
    const auto on_disk = std::make_shared<common::StorageSlot>();
    const auto in_memory = std::make_shared<common::StorageSlot>();
    *in_memory->guarded.lock() = common::Storage::from_memory(std::vector<uint8_t>(2880));
    const auto gunzipped = std::make_shared<common::StorageSlot>();
    *gunzipped->guarded.lock() = common::Storage::from_memory(std::vector<uint8_t>(2880), common::MemoryOrigin::kGzip);
    EXPECT_NO_THROW(common::refuse_change_from_fork(lock, on_disk));
    EXPECT_NO_THROW(common::refuse_change_from_fork(lock, in_memory));
    EXPECT_EQ(in_forked_child([&] {
                  CHILD_CHECK(!lock.opened_here());
                  const std::string parent = "opened by process " + std::to_string(getppid()) + ",";
                  for (const auto& [slot, says] :
                       {std::pair{on_disk, "in place, still work"},
                        std::pair{in_memory, "file made in memory (mem://, FITS.from_bytes) live in the memory"},
                        std::pair{gunzipped, "(.gz) file's bytes live in the memory"}}) {
                      try {
                          common::refuse_change_from_fork(lock, slot);
                          return 1;
                      } catch (const common::OsError& e) {
                          const std::string text = e.what();
                          CHILD_CHECK(text.find(parent) != std::string::npos);
                          CHILD_CHECK(text.find(says) != std::string::npos);
                          CHILD_CHECK(text.find("must open the file itself") != std::string::npos);
                      }
                  }
                  // Nor does the image take a write of its own.
                  try {
                      (*in_memory->guarded.lock())->write_all_at(0, std::vector<uint8_t>{1});
                      return 2;
                  } catch (const common::OsError&) {
                  }
                  return 0;
              }),
              0);
}
