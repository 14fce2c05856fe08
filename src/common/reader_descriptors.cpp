/*
 * Hands concurrent read bursts separate descriptors of one file, tracking claimed slots as bits of
 * one atomic word. claim() sets the lowest clear bit and, above slot 0, opens the descriptor on
 * first use; release() clears the bit but leaves the descriptor open for the next claimer. The
 * release order there pairs with the acquire in claim(), which lets extra_ be a plain array.
 */
#include "common/reader_descriptors.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace common {

ReaderDescriptors::~ReaderDescriptors() {
    for (int fd : extra_)
        if (fd >= 0) ::close(fd);
}

int ReaderDescriptors::open_extra() const noexcept {
    struct stat own {};
    if (::fstat(fd_, &own) != 0 || !S_ISREG(own.st_mode)) return kUnavailable;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd_);
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return kUnavailable;
    struct stat again {};
    struct rlimit limit {};
    // The same inode, and room left for the process's own files: the
    // system hands out the lowest free number, so a number past half the
    // limit means more than half of it is in use.
    const bool same = ::fstat(fd, &again) == 0 && again.st_dev == own.st_dev && again.st_ino == own.st_ino;
    const bool room = ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
                      static_cast<rlim_t>(fd) < limit.rlim_cur / 2;
    if (!same || !room) {
        ::close(fd);
        return kUnavailable;
    }
    return fd;
}

ReaderDescriptors::Claim ReaderDescriptors::claim() noexcept {
    // kMaxExtra is 7, so the mask is (1 << 8) - 1 = 0xFF: slot 0 and seven extras.
    constexpr uint32_t all = (uint32_t{1} << (kMaxExtra + 1)) - 1;
    uint32_t busy = busy_.load(std::memory_order_relaxed);
    unsigned slot;
    do {
        // With busy = 0b1011, free is 0xF4 and its lowest set bit gives slot 2.
        const uint32_t free = ~busy & all;
        if (free == 0) return {kNoSlot, fd_};
        slot = static_cast<unsigned>(__builtin_ctz(free));
    } while (!busy_.compare_exchange_weak(busy, busy | (uint32_t{1} << slot), std::memory_order_acquire,
                                          std::memory_order_relaxed));
    if (slot == 0) return {0, fd_};
    int& fd = extra_[slot - 1];
    // A failed open stores kUnavailable, not kNotOpened, so later claims do not retry it.
    if (fd == kNotOpened) fd = open_extra();
    return {slot, fd >= 0 ? fd : fd_};
}

void ReaderDescriptors::release(unsigned slot) noexcept {
    if (slot == kNoSlot) return;
    busy_.fetch_and(~(uint32_t{1} << slot), std::memory_order_release);
}

unsigned ReaderDescriptors::open_extra_for_testing() const noexcept {
    unsigned n = 0;
    for (int fd : extra_) n += fd >= 0;
    return n;
}

}  // namespace common
