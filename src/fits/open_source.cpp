#include "fits/open_source.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "fits/gzip_codec.h"

namespace fits {

namespace {

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

int open_or_throw(const std::string& name, int flags) {
    int fd;
    do {
        fd = ::open(name.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw common::OsError("Failed to open '" + name + "': " + common::os_error_from_errno(errno).what());
    return fd;
}

std::vector<uint8_t> read_whole_fd(int fd) {
    common::Storage s = common::Storage::from_fd(fd);  // closes fd when done
    return std::move(s).into_vec();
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
        if (mode == "w+") {
            int fd = open_or_throw(name, O_RDWR | O_CREAT | O_TRUNC);
            ::close(fd);
            return {common::Storage::from_memory({}), true};
        }
        int fd = open_or_throw(name, mode == "r" ? O_RDONLY : O_RDWR);
        std::vector<uint8_t> packed;
        try {
            packed = read_whole_fd(fd);
        } catch (const common::OsError& e) {
            throw common::OsError("Failed to gunzip '" + name + "': " + e.what());
        }
        std::vector<uint8_t> image;
        try {
            image = gunzip_all_members(packed);
        } catch (const common::OsError& e) {
            throw common::OsError("Failed to gunzip '" + name + "': " + e.what());
        }
        return {common::Storage::from_memory(std::move(image)), mode == "r+"};
    }
    if (mode == "r") return {common::Storage::from_fd(open_or_throw(name, O_RDONLY), name), false};
    // A writer holds the file exclusively for its whole life, so that a
    // second writer never works on offsets the first has moved. The lock is
    // taken before "w+" empties the file.
    common::Storage storage = common::Storage::from_fd(open_or_throw(name, mode == "r+" ? O_RDWR : (O_RDWR | O_CREAT)));
    if (!storage.try_lock_exclusive())
        throw common::OsError("'" + name + "' is open for writing by another FITS object or process");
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
