/*
 * Takes a non-blocking exclusive flock on a descriptor, and closes that descriptor when its owner
 * is reset or assigned over, which is what gives the lock up.
 */
#include "common/file_lock.h"

#include <cerrno>
#include <sys/file.h>
#include <unistd.h>

#include "common/errors.h"

namespace common {

bool try_flock_exclusive(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS) return true;
        throw os_error_from_errno(errno);
    }
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // The descriptor already owned is closed first; overwriting fd_ would leak it and keep its
        // lock.
        reset();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void FileLock::reset() noexcept {
    if (fd_ < 0) return;
    ::close(fd_);  // the lock goes with the last descriptor of the open file
    fd_ = -1;
}

}  // namespace common
