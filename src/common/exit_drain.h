// The engine calls under way when the embedding's process exits.
//
// At its exit the interpreter stops the threads still running. Before 3.14
// it does so with a forced unwind, which may start inside any Python or
// numpy call that an engine call makes; on its way up it runs the engine
// frames' clean-ups without the interpreter lock, and the Python objects
// they drop race the exiting thread's own clean-up (a crash now and then).
// A thread stopped inside a change is moreover a killed writer. So the exit
// first lets the calls under way finish, and stops the others at their
// door, where nothing needs unwinding:
//   - a call is under way while its thread holds a borrow (common/borrow.h;
//     every call on an object takes one first); counted per thread, with
//     the file of the first object it borrowed that names one;
//   - begin_exit() (the exiting thread) makes every later call of another
//     thread that holds no borrow yet stop for good at its first borrow or
//     reservation: its reservations abandoned (the rows of its contexts stay
//     buffered, unwritten), the outer lock let go, asleep until the process
//     ends. The reservations of every other thread count as abandoned from
//     then on, so a call under way never waits for a context whose owner
//     can no longer end it;
//   - wait_for_calls_under_way() then waits until no other thread has a call
//     under way, or the time limit passes; files_of_calls_under_way() names
//     the files of the calls it did not wait for, which are cut short.
// A forked child starts with only the forking thread's own call, if any, as
// under way: the other threads of its parent do not exist in it.
// Thread-safe. The exiting thread itself is never stopped.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace common {

// From the exiting thread, once; later calls do nothing.
void begin_exit() noexcept;

// Whether begin_exit() has run.
bool exit_begun() noexcept;

// Waits until no thread but the caller has a call under way, at most
// `limit`; returns whether none has. Call with the outer lock let go.
bool wait_for_calls_under_way(std::chrono::milliseconds limit) noexcept;

// The files of the calls that threads other than the caller have under way,
// each once, in no particular order; an empty name for a call on no named
// file. Throws only std::bad_alloc.
std::vector<std::string> files_of_calls_under_way();

// For the borrows: the door of a call on this thread (holding no borrow
// yet). Counts the thread's call as under way, or, once the exit has begun
// on another thread, never returns (see above).
void enter_call() noexcept;

// Names the file of this thread's call under way, unless one is named
// already. `file` must outlive the naming: forget_call_file() it first.
void name_call_file(const std::string* file) noexcept;

// Forgets the name given as `file`, if it is the one named.
void forget_call_file(const std::string* file) noexcept;

// The end of the call that enter_call() counted.
void leave_call() noexcept;

// The door of a wait or reservation that counts no call (a context's
// entry): stops the thread for good, as enter_call() does, once the exit has
// begun on another thread; returns otherwise.
void stop_at_exit() noexcept;

}  // namespace common
