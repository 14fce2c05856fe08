#include "fits/gz_writeback.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fits/gzip_codec.h"

namespace fits {

std::atomic<uint64_t> GZ_TMP_COUNTER{0};

namespace {

constexpr int kGzipLevel = 6;
constexpr int kMaxNameClashes = 1000;

std::string errno_text(int err) { return common::os_error_from_errno(err).what(); }

std::string join(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// The temporary files of write-backs in progress, removed when the process
// exits (std::atexit) with one still open: a daemon thread that the
// interpreter stopped at its exit, or one still compressing when the process
// ends, leaves none behind. Once that removal has run, no new temporary file
// is made. Never destroyed (threads may still use it during the exit).
class LiveTempFiles {
public:
    static LiveTempFiles& get() {
        static LiveTempFiles* live = [] {
            auto* l = new LiveTempFiles;
            std::atexit([] { get().remove_all(); });
            return l;
        }();
        return *live;
    }

    // Creates `path` (O_CREAT|O_EXCL|O_NOFOLLOW) and records it; -1 with
    // errno set on failure (ECANCELED once the process is exiting).
    int create(const std::string& path) {
        std::lock_guard<std::mutex> g(mu_);
        if (exiting_) {
            errno = ECANCELED;
            return -1;
        }
        int fd;
        do {
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) paths_.insert(path);
        return fd;
    }

    // Forgets `path`, removing it unless it was renamed away.
    void done(const std::string& path, bool renamed) {
        std::lock_guard<std::mutex> g(mu_);
        if (paths_.erase(path) && !renamed) ::unlink(path.c_str());
    }

private:
    void remove_all() {
        std::lock_guard<std::mutex> g(mu_);
        exiting_ = true;
        for (const std::string& path : paths_) ::unlink(path.c_str());
        paths_.clear();
    }

    std::mutex mu_;
    std::set<std::string> paths_;
    bool exiting_ = false;
};

// Closes and (unless renamed) removes the temporary file.
class TempFile {
public:
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~TempFile() {
        close_fd();
        LiveTempFiles::get().done(path_, renamed_);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    void mark_renamed() { renamed_ = true; }
    // 0, or the errno of close(2) (EINTR counts as closed).
    int close_fd() {
        if (fd_ < 0) return 0;
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 || errno == EINTR ? 0 : errno;
    }

private:
    int fd_;
    std::string path_;
    bool renamed_ = false;
};

std::optional<std::string> write_fully(int fd, std::span<const uint8_t> piece) {
    size_t done = 0;
    while (done < piece.size()) {
        ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_text(errno);
        }
        if (n == 0) return std::string(common::kShortWrite);
        done += static_cast<size_t>(n);
    }
    return std::nullopt;
}

// Makes a rename in `dir` durable. Best effort: some file systems refuse
// to open or sync a directory, and the rename has happened either way, so
// no error is reported.
void sync_dir(const std::string& dir) noexcept {
    int dfd;
    do {
        dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (dfd < 0 && errno == EINTR);
    if (dfd < 0) return;
    int rc;
    do {
        rc = ::fsync(dfd);
    } while (rc != 0 && errno == EINTR);
    ::close(dfd);
}

}  // namespace

std::string resolve_writeback_target(const std::string& filename) {
    auto parts = split_writeback_path(filename);
    if (!parts) return filename;  // refused at write-back time with its own message
    std::string dir;
    if (char* real = ::realpath(parts->dir.c_str(), nullptr)) {
        dir = real;
        std::free(real);
    } else if (!parts->dir.empty() && parts->dir.front() == '/') {
        dir = parts->dir;
    } else {
        std::vector<char> cwd(PATH_MAX);
        if (!::getcwd(cwd.data(), cwd.size())) return filename;
        dir = join(cwd.data(), parts->dir);
    }
    return join(dir, parts->name);
}

std::optional<WritebackPaths> split_writeback_path(const std::string& path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string c = path.substr(i, j - i);
        if (!c.empty() && c != ".") parts.push_back(std::move(c));
        i = j + 1;
    }
    if (parts.empty() || parts.back() == "..") return std::nullopt;
    WritebackPaths out;
    out.name = parts.back();
    parts.pop_back();
    const bool absolute = !path.empty() && path.front() == '/';
    std::string dir = absolute ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) dir += '/';
        dir += parts[k];
    }
    out.dir = dir.empty() ? "." : dir;
    return out;
}

std::string writeback_temp_path(const WritebackPaths& p, uint64_t pid, uint64_t counter) {
    return join(p.dir, "." + p.name + ".skyloom-tmp." + std::to_string(pid) + "." + std::to_string(counter));
}

std::optional<std::string> gzip_write_back(const std::string& path, std::span<const uint8_t> bytes,
                                           common::FileLock* lock) {
    auto parts = split_writeback_path(path);
    if (!parts) return "invalid .gz path '" + path + "'";
    const uint64_t pid = static_cast<uint64_t>(::getpid());

    int fd = -1;
    std::string tmp_path;
    for (int attempt = 0;; ++attempt) {
        tmp_path = writeback_temp_path(*parts, pid, GZ_TMP_COUNTER.fetch_add(1));
        fd = LiveTempFiles::get().create(tmp_path);
        if (fd >= 0) break;
        if (errno != EEXIST || attempt + 1 >= kMaxNameClashes) return errno_text(errno);
    }
    TempFile tmp(fd, tmp_path);

    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && ::fchmod(tmp.fd(), st.st_mode & 0777) != 0) return errno_text(errno);

    if (auto err = gzip_encode(bytes, kGzipLevel,
                               [&](std::span<const uint8_t> piece) { return write_fully(tmp.fd(), piece); }))
        return err;
    int rc;
    do {
        rc = ::fsync(tmp.fd());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno_text(errno);
    // The new file's lock is taken through a descriptor of its own, so that
    // the written one is closed, and its error seen, before the rename.
    common::FileLock new_lock;
    if (lock) {
        int lfd;
        do {
            lfd = ::open(tmp.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        } while (lfd < 0 && errno == EINTR);
        if (lfd < 0) return errno_text(errno);
        new_lock = common::FileLock(lfd);
        try {
            if (!common::try_flock_exclusive(lfd))
                return "the new file '" + tmp.path() + "' is locked by another open file";
        } catch (const common::OsError& e) {
            return std::string(e.what());
        }
    }
    if (int err = tmp.close_fd()) return errno_text(err);
    if (::rename(tmp.path().c_str(), path.c_str()) != 0) return errno_text(errno);
    tmp.mark_renamed();
    if (lock) *lock = std::move(new_lock);  // closes the replaced file's descriptor
    sync_dir(parts->dir);
    return std::nullopt;
}

void gz_writeback_taint_check(const common::Taint& taint, const std::string& path) {
    if (!common::is_tainted(taint)) return;
    throw common::OsError("not writing back '" + path +
                          "': the file is in an indeterminate state after a mid-write I/O failure, so its in-memory "
                          "buffer may be inconsistent; the existing .gz on disk is left unchanged \u2014 reopen to "
                          "recover");
}

}  // namespace fits
