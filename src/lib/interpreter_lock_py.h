// The interpreter lock around the engine's byte work.
//
// The engine needs no interpreter lock: its own locks (storage, layout,
// card, mutation lock, borrow flags) keep it correct without one. A read
// therefore lets go of the interpreter lock for its byte work (positional
// I/O, byte swaps, tile decodes, checksums), so that other Python threads
// run meanwhile, and takes it back before it touches Python again.
//
// The rule at every site:
//   1. With the lock held: convert every Python input, take the metadata
//      (after pinning the header, hdu/header_pin.h), allocate the numpy
//      outputs and acquire their buffers (common::RawBuffer).
//   2. Open a ByteWorkUnlocked scope: plain C++ only. No Python object is
//      touched (no reference count changes, no numpy call). Engine locks
//      are taken inside the scope and released before it ends; engine
//      errors may be thrown: the scope's end takes the interpreter lock
//      back before they reach the binding layer's translator.
//   3. After the scope: release the buffers, scale, wrap, raise.
//
// So no thread ever waits for the interpreter lock while it holds an engine
// lock, and a thread that holds the interpreter lock and waits for an
// engine lock always gets it: the holder needs nothing from Python to
// finish. Such waits keep the interpreter lock on purpose: letting it go
// there would let other threads see, half-way, calls that Python code has
// always seen whole (a mutating method's exclusive borrow, an extend
// between its header and its pixels). The waits of a file's change log
// (common/change_log.h) are the exception: a change there waits for reads
// through other objects, in other processes too, whose holders may need
// the lock or be stopped, so those waits let it go, holding no engine lock.
#pragma once

#include <Python.h>

#include <cstdint>

#include "common/catch_all.h"
#include "common/outer_lock.h"

namespace lib {

// Byte work smaller than this keeps the interpreter lock: releasing and
// taking it back can cost more than the work (a waiting Python thread may
// hold it for a whole switch interval), as numpy does for small arrays.
inline constexpr uint64_t kUnlockMinBytes = common::kUnlockMinBytes;

// Releases the interpreter lock for its lifetime when `release` is true
// and this thread holds it; a scope opened where it is already released
// does nothing. Not copyable; destroy on the thread that made it, with no
// engine lock held that was taken inside it. Every release of the lock in
// the engine goes through it (never nanobind's gil_scoped_release): once
// the interpreter is exiting, its end does not return on a thread other
// than the exiting one, which the interpreter stops there (see
// install_outer_lock_hooks), so nothing after it may be needed to let the
// process end. The engine's own scope of the
// caller's outer lock, through the hooks install_outer_lock_hooks puts in
// when the module loads.
using ByteWorkUnlocked = common::OuterLockReleased;

// Makes the engine's own scopes of common/outer_lock.h let go of the
// interpreter lock: every wait for another thread's borrow
// (common/borrow.h), so that the holder, which may need the lock to finish,
// can run, and the pure C++ work that opens such a scope itself (a header
// rewrite that moves the data after it). Called once when the module loads.
void install_outer_lock_hooks() noexcept;

// Sleeps until the process ends: where a thread that the interpreter stops
// at its exit stops for good. It holds no engine lock there by the rule of
// every scope.
[[noreturn]] void park_stopped_thread() noexcept;

// Runs `call`, Python code called where nothing may unwind (a destructor, a
// noexcept function): a thread that the interpreter stops inside it (before
// 3.14 by a forced unwind, which would end the process at the noexcept
// edge) stops there for good instead, as at the end of a ByteWorkUnlocked
// scope. `call` throws no C++ exception.
template <class Call>
void call_python_where_nothing_unwinds(Call&& call) noexcept {
    try {
        call();
    } catch (...) {
        if (common::handling_forced_unwind()) park_stopped_thread();
        throw;  // no other exception comes: the process ends as it would at the noexcept edge
    }
}

// For the error translator, given an exception that is no C++ one: a thread
// the interpreter stops at its exit while it runs Python code on behalf of
// the engine (before 3.14 by pthread_exit) unwinds with such an exception,
// which the binding layer cannot pass on. Without the interpreter lock held
// here, that is the case: the thread stops for good, as at the end of a
// ByteWorkUnlocked scope. Otherwise returns.
void stop_if_stopped_by_interpreter() noexcept;

}  // namespace lib
