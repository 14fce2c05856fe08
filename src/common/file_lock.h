// The exclusive advisory lock a writer holds on a file for as long as it
// has the file open ("r+" or "w+"), so that a second writer, in this
// process or another, is refused instead of working on offsets the first
// has moved. Pure C++ (no Python, no engine locks).
#pragma once

namespace common {

// Takes an exclusive advisory lock (flock LOCK_EX | LOCK_NB) on the open
// file behind `fd`; it lasts until every descriptor of that open file is
// closed. False when another open file holds a lock on it; true when taken,
// and also when the file system does not support locks (ENOLCK,
// EOPNOTSUPP, ENOSYS). OsError with the system's text for other failures.
bool try_flock_exclusive(int fd);

// Owns one descriptor whose open file holds the lock: closing it (reset,
// destruction, assignment of another) drops the lock. Empty holds nothing.
// Not thread-safe: its owner serialises every use.
class FileLock {
public:
    FileLock() = default;
    // Takes ownership of `fd`; it holds the lock once try_flock_exclusive
    // has succeeded on it.
    explicit FileLock(int fd) : fd_(fd) {}
    FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { reset(); }

    bool held() const { return fd_ >= 0; }  // owns a descriptor
    int fd() const { return fd_; }
    // Closes the descriptor, which drops the lock.
    void reset() noexcept;

private:
    int fd_ = -1;
};

}  // namespace common
