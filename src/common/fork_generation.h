// Which process of a chain of forks this is, and what a forked child meets
// in the locks its parent's threads held.
//
// A child made by fork() holds a copy of its parent's memory with only the
// forking thread running: a lock, borrow or wait count that one of the
// parent's other threads had taken at that moment belongs to a thread that
// does not exist in the child, and would never be given back. The locks
// note the generation they were last taken in and, on their first use in a
// later one, count such holders as the parent's: every use of that lock in
// the child is refused at once (kParentThreadAtFork) instead of waiting for
// good. (A lock's own few-instruction state mutex held at the very instant
// of the fork stays the general hazard of forking beside threads.)
#pragma once

#include <atomic>
#include <cstdint>

namespace common {

// 0 in the process that loaded the engine, raised by one in each forked
// child (pthread_atfork), before any code of the child's runs. Read on the
// path of every call: inline.
extern std::atomic<uint64_t> g_process_generation;
inline uint64_t process_generation() noexcept { return g_process_generation.load(std::memory_order_relaxed); }

inline constexpr const char* kParentThreadAtFork =
    "a thread of the parent process was using this object when this process was forked; that thread does not "
    "exist here, so the object stays unusable in this process: open the file in this process to use it";

}  // namespace common
