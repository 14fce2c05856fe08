// Descriptors of their own for reads of one file that run at the same time.
//
// Every call through one descriptor works on one open file in the kernel,
// and each read call writes to it (its reference count, taken and dropped
// around the call, and its read-ahead state). Reads on several threads at
// once then pass those cache lines from core to core on every call: a
// strided read of many short rows (one call per row) spends about a third
// of its time there on four threads. So every read burst under the shared
// storage lock (storage.h, SharedStorageAccess) claims a slot for its
// lifetime: slot 0 reads through the file's own descriptor, so a file read
// by one burst at a time never uses another; a burst that runs beside
// others takes the lowest free slot above it, whose descriptor is the same
// open inode opened again for reading (through /proc/self/fd, never by a
// name that may since point elsewhere) on the slot's first use, and kept
// until the storage closes. Pages, length and contents are the inode's, so
// such a read sees exactly what one through the file's own descriptor
// would. Where no descriptor can be opened (not a regular file, no /proc,
// the process past half of its descriptor limit) or every slot is taken,
// the burst reads through the file's own descriptor, as before.
//
// Thread-safety: claim() and release() from any thread; a claimed slot's
// descriptor is used by its claimer alone. Destroy only when no slot is
// claimed (the storage's exclusive lock ensures it). Plain C++, no Python.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace common {

class ReaderDescriptors {
public:
    // Extra descriptors one file may have open at most.
    static constexpr unsigned kMaxExtra = 7;
    // claim() result when every slot is taken.
    static constexpr unsigned kNoSlot = ~0u;

    explicit ReaderDescriptors(int fd) noexcept : fd_(fd) { extra_.fill(kNotOpened); }
    ~ReaderDescriptors();
    ReaderDescriptors(const ReaderDescriptors&) = delete;
    ReaderDescriptors& operator=(const ReaderDescriptors&) = delete;

    struct Claim {
        unsigned slot = kNoSlot;
        int fd = -1;  // the descriptor to read through
    };
    // The lowest free slot and its descriptor (opened now on its first
    // use); every slot taken: kNoSlot and the file's own descriptor.
    Claim claim() noexcept;
    // Frees a slot claim() gave (kNoSlot: nothing).
    void release(unsigned slot) noexcept;

    // Extra descriptors open now (a test hook).
    unsigned open_extra_for_testing() const noexcept;

private:
    static constexpr int kNotOpened = -1;
    static constexpr int kUnavailable = -2;
    int open_extra() const noexcept;

    const int fd_;
    std::atomic<uint32_t> busy_{0};  // bit k: slot k claimed
    // Slot k's descriptor is extra_[k - 1]; only its claimer reads or sets it.
    std::array<int, kMaxExtra> extra_;
};

}  // namespace common
