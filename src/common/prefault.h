// Mapping a fresh output buffer's pages in one call before byte work
// writes it.
//
// A fresh numpy array's pages are usually not mapped yet: the first write
// to each faults. Several threads reading at once fault their outputs while
// the allocator grows another thread's heap, and every fault then queues
// for the process's memory-map lock behind that change: on four threads
// reading cut-outs, those waits were most of the time the threads spent
// off the CPU. Mapping the whole buffer in one call takes that lock once
// instead of once a page. Plain C++, no locks of its own, no Python; call
// it with the interpreter lock released.
#pragma once

#include <span>

#include <cstdint>

namespace common {

// Buffers smaller than this are written without asking first: a few
// faults cost less than the call.
inline constexpr size_t kPrefaultMinBytes = size_t{64} << 10;

// Maps every page `out` touches, writable, as a first write to each would
// (contents unchanged). Best effort: where the system cannot (an older
// kernel), the writes fault as before. Never throws.
void prefault_for_write(std::span<uint8_t> out) noexcept;

}  // namespace common
