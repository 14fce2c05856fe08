// Large byte jobs (whole-image reads and byte-order swaps, the tiles of a
// large compressed read) split over a few short-lived threads. Plain C++: the
// pieces never touch Python, so callers may hold the interpreter lock or not.
// Every thread is joined before a call returns or throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "common/storage.h"

namespace common {

// Jobs below this many bytes run on the calling thread alone: a thread
// start costs tens of microseconds, and smaller reads gain nothing.
inline constexpr size_t kParallelMinBytes = size_t{8} << 20;
// No piece is smaller than this (so an 8 MiB job uses two threads).
inline constexpr size_t kParallelMinPiece = size_t{4} << 20;
// At most this many threads share one job (the calling thread included):
// beyond it, memory bandwidth rather than CPU bounds the copy.
inline constexpr unsigned kParallelMaxThreads = 4;
// CPU-bound tasks (compressing a tile's cells: a few bytes out per hundred
// read) are bounded by the cores rather than by memory bandwidth: they may
// use every hardware thread, up to this many.
inline constexpr unsigned kParallelMaxEncodeThreads = 64;

// Calls fn(begin, end) over consecutive pieces covering [0, len): every
// piece but the last is a multiple of `align` long. Large jobs run the
// pieces concurrently, the calling thread taking the first; if a thread
// cannot be started its pieces run on the calling thread. After all
// pieces have finished, the exception of the lowest failing piece (the one
// a single pass would have met first) is rethrown. fn must not touch Python.
void for_each_piece(size_t len, size_t align, const std::function<void(size_t, size_t)>& fn);

// Calls fn(i) once for each task i in [0, count), on up to `max_threads`
// threads (the calling thread included; never more than the machine's
// hardware threads) that claim the tasks in increasing order, so that when
// a task starts every lower one has started too. Once a task fails no
// higher task is started; after every thread has finished, the exception
// of the lowest failing task (the one a single pass from 0 would have met
// first) is rethrown, an InternalError made afresh on the calling thread
// like for_each_piece. With count < 2 the calling thread runs everything.
// fn must not touch Python.
void for_each_task(size_t count, const std::function<void(size_t)>& fn,
                   unsigned max_threads = kParallelMaxThreads);

// Task lists whose work together covers fewer bytes than this run on the
// calling thread alone (for_each_task_sized): for small work the thread
// starts cost more than the tasks.
inline constexpr uint64_t kParallelMinTaskBytes = uint64_t{1} << 20;

// for_each_task when `work_bytes` (the bytes the tasks together read or
// produce) reaches kParallelMinTaskBytes; otherwise the tasks run on the
// calling thread in increasing order and the first failure propagates at
// once, which is the same outcome. fn must not touch Python.
void for_each_task_sized(size_t count, uint64_t work_bytes, const std::function<void(size_t)>& fn,
                         unsigned max_threads = kParallelMaxThreads);

// Storage::read_exact_at, split into pieces read concurrently. With
// swap_elem > 1 every element is also put into native byte order: each
// piece is read and swapped a block (about 1 MiB) at a time, so the swap
// finds its bytes still in cache. Same errors as read_exact_at (OsError;
// kShortRead at end of file), raised only after every piece has finished.
// Caller holds the storage lock for the whole call, so no other access to
// the file interleaves; the pieces share the Storage because positional
// reads of a file and copies out of a memory image change nothing in it.
void read_exact_at_parallel(const Storage& storage, uint64_t offset, std::span<uint8_t> out, size_t swap_elem = 0);

}  // namespace common
