#include "fits/open_source.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fits/gzip_codec.h"

namespace fits {

namespace {

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

common::OsError open_failure(const std::string& name, int err) {
    return common::OsError("Failed to open '" + name + "': " + common::os_error_from_errno(err).what());
}

int open_or_throw(const std::string& name, int flags) {
    int fd;
    do {
        fd = ::open(name.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw open_failure(name, errno);
    return fd;
}

std::vector<uint8_t> read_whole_fd(int fd) {
    common::Storage s = common::Storage::from_fd(fd);  // closes fd when done
    return std::move(s).into_vec();
}

common::OsError writer_busy(const std::string& name) {
    return common::OsError("'" + name + "' is open for writing by another FITS object or process");
}

// How many times in a row the path may turn out to name a newer file than
// the one just locked before the open gives up and reports the file busy.
constexpr int kMaxReplacedWhileLocking = 16;

// Opens a .gz for writing and takes the writer's lock on it. A write-back
// replaces the file by renaming a new, already locked file over the path,
// so between this open and its lock the path may come to name a newer file
// (another writer wrote back and closed): the lock then sits on a file
// nobody reaches by name any more, and the open starts again.
common::FileLock lock_gz_writer(const std::string& name, int flags) {
    for (int attempt = 0;; ++attempt) {
        common::FileLock held(open_or_throw(name, flags));
        if (!common::try_flock_exclusive(held.fd())) throw writer_busy(name);
        struct stat opened, named;
        if (::fstat(held.fd(), &opened) != 0) throw open_failure(name, errno);
        if (::stat(name.c_str(), &named) == 0) {
            if (named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) return held;
        } else if (errno != ENOENT) {
            throw open_failure(name, errno);
        }
        if (attempt + 1 >= kMaxReplacedWhileLocking) throw writer_busy(name);
    }
}

std::vector<uint8_t> gunzip_file(const std::string& name, int fd) {
    std::vector<uint8_t> packed;
    try {
        packed = read_whole_fd(fd);
    } catch (const common::OsError& e) {
        throw common::OsError("Failed to gunzip '" + name + "': " + e.what());
    }
    try {
        return gunzip_all_members(packed);
    } catch (const common::OsError& e) {
        throw common::OsError("Failed to gunzip '" + name + "': " + e.what());
    }
}

}  // namespace

bool is_mem_url(const std::string& name) { return name == "mem://" || name == "memkeep://"; }
bool is_remote_url(const std::string& name) { return starts_with(name, "http://") || starts_with(name, "https://"); }
bool is_ftp_url(const std::string& name) { return starts_with(name, "ftp://") || starts_with(name, "ftps://"); }

bool is_gz_path(const std::string& name) {
    auto slash = name.find_last_of('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    auto dot = base.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = base.substr(dot + 1);
    return ext.size() == 2 && (ext[0] == 'g' || ext[0] == 'G') && (ext[1] == 'z' || ext[1] == 'Z');
}

void check_open_mode(const std::string& mode) {
    if (mode != "r" && mode != "r+" && mode != "w+")
        throw common::OsError("Unsupported mode '" + mode + "'. Supported modes: 'r', 'r+', 'w+'");
}

OpenedSource open_local_source(const std::string& name, const std::string& mode) {
    if (is_gz_path(name)) {
        if (mode == "r") return {common::Storage::from_memory(gunzip_file(name, open_or_throw(name, O_RDONLY)), common::MemoryOrigin::kGzip)};
        // Locked before "w+" empties the file, like a local file.
        common::FileLock lock = lock_gz_writer(name, mode == "r+" ? O_RDWR : (O_RDWR | O_CREAT));
        if (mode == "w+") {
            int rc;
            do {
                rc = ::ftruncate(lock.fd(), 0);
            } while (rc != 0 && errno == EINTR);
            if (rc != 0) throw open_failure(name, errno);
            return {common::Storage::from_memory({}, common::MemoryOrigin::kGzip), true, std::move(lock)};
        }
        const int reader = ::fcntl(lock.fd(), F_DUPFD_CLOEXEC, 0);  // closing it keeps the lock
        if (reader < 0) throw open_failure(name, errno);
        return {common::Storage::from_memory(gunzip_file(name, reader), common::MemoryOrigin::kGzip), true, std::move(lock)};
    }
    if (mode == "r") return {common::Storage::from_fd(open_or_throw(name, O_RDONLY), name), false};
    // A writer holds the file exclusively for its whole life, so that a
    // second writer never works on offsets the first has moved. The lock is
    // taken before "w+" empties the file.
    common::Storage storage = common::Storage::from_fd(open_or_throw(name, mode == "r+" ? O_RDWR : (O_RDWR | O_CREAT)));
    if (!storage.try_lock_exclusive()) throw writer_busy(name);
    storage.set_path(name);
    if (mode == "w+") {
        try {
            storage.set_len(0);
        } catch (const common::OsError& e) {
            throw common::OsError("Failed to open '" + name + "': " + e.what());
        }
    }
    return {std::move(storage), false};
}

}  // namespace fits
