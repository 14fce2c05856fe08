/*
 * Reads, writes and resizes one byte store that is either a file descriptor or an in-memory
 * vector. The positional calls do the work; read, read_exact and write_all run them at pos_ and
 * then advance it. File reads go through read_fd(), which a ReaderBinding can redirect, for its
 * own thread, to a separate descriptor, while writes use fd_. Writes, length changes and
 * reservations pass refuse_if_read_only() before touching anything. Images are tied to the process
 * generation they were made in, so a forked child may read its copy but not change it.
 */
#include "common/storage.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include "common/checked.h"
#include "common/file_lock.h"

namespace common {

// Gives the smaller of installed memory and the address-space limit, or 0 when neither is known,
// which grow_memory takes as no limit. With 16 GiB installed and a 4 GiB limit the result is 4
// GiB.
uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    uint64_t bytes = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
    // A process whose address space is limited can use no more than that.
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const uint64_t cap = static_cast<uint64_t>(limit.rlim_cur);
        bytes = bytes == 0 ? cap : std::min(bytes, cap);
    }
    return bytes;
}

namespace {

// Grows an in-memory image to n bytes (zero-filled). A size the process
// cannot allocate (a header may declare terabytes) is an I/O error of this
// storage, like a full disk, not a MemoryError; the image is unchanged. A
// size beyond the machine's memory is refused without trying.
void grow_memory(std::vector<uint8_t>& d, uint64_t n) {
    const std::string refusal = "in-memory file cannot grow to " + std::to_string(n) + " bytes: out of memory";
    // Asked once per process, so a limit changed later is not noticed.
    static const uint64_t physical = physical_memory_bytes();
    if (physical != 0 && n > physical) throw OsError(refusal);
    try {
        if (n > d.capacity()) {
            // Doubling keeps appends amortised; near the memory limit, only
            // what is needed.
            uint64_t want = std::max<uint64_t>(n, uint64_t{d.capacity()} * 2);
            // With physical 1000, capacity 600 and n 700, doubling would want 1200, so exactly 700
            // is reserved.
            if (physical != 0 && want > physical) want = n;
            // A reserve that throws leaves the vector as it was, and the resize below then needs
            // no allocation: that is what keeps the image unchanged on refusal.
            d.reserve(static_cast<size_t>(want));
        }
        d.resize(n);
    } catch (const std::bad_alloc&) {
        throw OsError(refusal);
    } catch (const std::length_error&) {
        throw OsError(refusal);
    }
}

}  // namespace

// The storage takes ownership of fd and closes it when destroyed. fd_ is set before the allocation
// below, so if that throws, unwinding still closes the descriptor.
Storage Storage::from_fd(int fd, std::string read_only_path) {
    Storage s;
    s.fd_ = fd;
    s.readers_ = std::make_unique<ReaderDescriptors>(fd);
    s.read_only_path_ = std::move(read_only_path);
    return s;
}

OsError Storage::file_too_large() const { return os_error_from_errno(EFBIG, path_); }

void Storage::refuse_if_read_only() const {
    if (!read_only_path_.empty()) throw read_only_refusal("write", read_only_path_);
    // After a fork each process has its own copy of an image, so a write here would change the
    // child's copy alone.
    if (is_memory() && made_in_ != process_generation()) throw inherited_image_refusal(made_by_, origin_);
}

Storage Storage::from_memory(std::vector<uint8_t> bytes, MemoryOrigin origin) {
    Storage s;
    s.mem_.data = std::move(bytes);
    s.origin_ = origin;
    return s;
}

// Leaves the source with no descriptor, writer lock or ticket, so its destructor closes and
// unlocks nothing. len_seen_ is atomic and cannot be moved, hence the load.
Storage::Storage(Storage&& o) noexcept
    : fd_(o.fd_), readers_(std::move(o.readers_)), read_only_path_(std::move(o.read_only_path_)),
      path_(std::move(o.path_)), pos_(o.pos_), mem_(std::move(o.mem_)), origin_(o.origin_), test_writes_left_(o.test_writes_left_),
      made_by_(o.made_by_), made_in_(o.made_in_), len_seen_(o.len_seen_.load(std::memory_order_relaxed)),
      writes_proven_(o.writes_proven_), holds_writer_lock_(o.holds_writer_lock_), log_(std::move(o.log_)),
      ticket_(o.ticket_) {
    o.fd_ = -1;
    o.holds_writer_lock_ = false;
    o.ticket_ = OpenerTicket{};
}

Storage& Storage::operator=(Storage&& o) noexcept {
    if (this != &o) {
        readers_ = std::move(o.readers_);
        // release_opener_hold reads fd_, log_, ticket_, made_in_ and holds_writer_lock_, which
        // still describe the old file here. It has to run before the assignments below overwrite
        // them.
        if (fd_ >= 0) {
            release_opener_hold();
            ::close(fd_);
        }
        fd_ = o.fd_;
        read_only_path_ = std::move(o.read_only_path_);
        path_ = std::move(o.path_);
        made_by_ = o.made_by_;
        made_in_ = o.made_in_;
        pos_ = o.pos_;
        mem_ = std::move(o.mem_);
        origin_ = o.origin_;
        test_writes_left_ = o.test_writes_left_;
        len_seen_.store(o.len_seen_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        writes_proven_ = o.writes_proven_;
        holds_writer_lock_ = o.holds_writer_lock_;
        log_ = std::move(o.log_);
        ticket_ = o.ticket_;
        o.fd_ = -1;
        o.holds_writer_lock_ = false;
        o.ticket_ = OpenerTicket{};
    }
    return *this;
}

Storage::~Storage() {
    readers_.reset();
    if (fd_ >= 0) {
        release_opener_hold();
        ::close(fd_);
    }
}

void Storage::attach_change_log(std::shared_ptr<ChangeLog> log, OpenerTicket ticket) {
    log_ = std::move(log);
    ticket_ = ticket;
}

// Null for an image, or when no log is obtained for the file. Otherwise the storage keeps both the
// log and the ticket it claimed, which release_opener_hold later gives back.
std::shared_ptr<ChangeLog> Storage::join_change_log() {
    if (is_memory()) return nullptr;
    std::shared_ptr<ChangeLog> log = ChangeLog::of_file(fd_);
    if (log) attach_change_log(log, log->claim_opener());
    return log;
}

// Must run before fd_ is closed, since the unlock goes through that descriptor.
void Storage::release_opener_hold() noexcept {
    if (made_in_ != process_generation()) return;  // a forked child's copy: the opener's to end
    if (log_) log_->release_opener(ticket_);
    ticket_ = OpenerTicket{};
    // Closing this descriptor alone would leave the lock held by the copies
    // of it that forked children keep open.
    if (holds_writer_lock_) ::flock(fd_, LOCK_UN);
    holds_writer_lock_ = false;
}

// Returns 0 or the errno of the close, which the destructor has no way to report. Setting fd_ to
// -1 makes a second call, and the destructor, do nothing.
int Storage::close_file() noexcept {
    readers_.reset();
    if (fd_ < 0) return 0;
    release_opener_hold();
    const int rc = ::close(fd_);
    // EINTR counts as closed: Linux has already freed the descriptor by then, and a retry could
    // close a number just given to another thread.
    const int err = rc == 0 || errno == EINTR ? 0 : errno;
    fd_ = -1;
    return err;
}

namespace {

// The reading descriptor of this thread's current burst and its storage.
thread_local const Storage* t_bound = nullptr;
// Meaningful only while t_bound is set; read_fd checks the pointer first.
thread_local int t_bound_fd = -1;

}  // namespace

// The storage is compared too, because a thread bound to one file may read another, which must go
// through that file's own descriptor.
int Storage::read_fd() const { return t_bound == this ? t_bound_fd : fd_; }

// Saves the outer binding so that nested bursts on one thread can restore it, which requires
// unbinding in reverse order. A storage without readers_ (an image, or a closed file) returns
// before storage_ is set, and unbind does nothing when that is null.
void ReaderBinding::bind(const Storage& storage) noexcept {
    if (!storage.readers_) return;
    const ReaderDescriptors::Claim claim = storage.readers_->claim();
    storage_ = &storage;
    slot_ = claim.slot;
    previous_ = t_bound;
    previous_fd_ = t_bound_fd;
    t_bound = &storage;
    t_bound_fd = claim.fd;
}

void ReaderBinding::unbind() noexcept {
    if (!storage_) return;
    // The thread's binding is restored before the slot is freed; once freed, another burst may
    // claim the slot and its descriptor.
    t_bound = previous_;
    t_bound_fd = previous_fd_;
    storage_->readers_->release(slot_);
    storage_ = nullptr;
}

// Returns the bytes read, which may be fewer than asked. For a non-empty `out`, 0 means the offset
// is at or past the end.
size_t Storage::read_at(uint64_t offset, std::span<uint8_t> out) const {
    if (out.empty()) return 0;
    if (is_memory()) {
        const auto& d = mem_.data;
        if (offset >= d.size()) return 0;
        // In a 100-byte image, offset 90 with 20 bytes wanted gives n = 10.
        size_t n = std::min<uint64_t>(out.size(), d.size() - offset);
        std::memcpy(out.data(), d.data() + offset, n);
        return n;
    }
    // off_t is signed, so a larger offset would turn negative; no file reaches that far, so it
    // reads as the end.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return 0;
    for (;;) {
        ssize_t r = ::pread(read_fd(), out.data(), out.size(), static_cast<off_t>(offset));
        if (r >= 0) return static_cast<size_t>(r);
        if (errno != EINTR) throw os_error_from_errno(errno);
    }
}

// Loops because pread may return a short count before the end of the file; only a count of 0 is an
// error. `out` may be partly filled when this throws.
void Storage::read_exact_at(uint64_t offset, std::span<uint8_t> out) const {
    size_t done = 0;
    while (done < out.size()) {
        size_t n = read_at(offset + done, out.subspan(done));
        if (n == 0) throw OsError(kShortRead);
        done += n;
    }
}

// Fills the buffers in order from consecutive bytes and returns the total; a total below their
// combined size means the data ended. On a file, `first` and `skip` mark where the next preadv
// resumes.
size_t Storage::read_vectored_at(uint64_t offset, std::span<const std::span<uint8_t>> buffers) const {
    size_t done = 0;  // bytes read so far
    size_t first = 0;  // first buffer not yet full
    size_t skip = 0;   // bytes of buffers[first] already filled
    if (is_memory()) {
        const auto& d = mem_.data;
        for (; first < buffers.size(); ++first) {
            const auto b = buffers[first];
            // A position that overflows is treated as past the end.
            const uint64_t at = add_u64(offset, done).value_or(UINT64_MAX);
            if (at >= d.size()) break;
            const size_t n = std::min<uint64_t>(b.size(), d.size() - at);
            if (n > 0) std::memcpy(b.data(), d.data() + at, n);
            done += n;
            if (n < b.size()) break;
        }
        return done;
    }
    if (offset > static_cast<uint64_t>(INT64_MAX)) return 0;
    struct iovec iov[kMaxVectoredBuffers];
    static_assert(kMaxVectoredBuffers <= IOV_MAX);
    const int fd = read_fd();
    while (first < buffers.size()) {
        // Skip empty buffers: a call with only empty ones would read
        // nothing and look like the end of the file.
        if (buffers[first].size() == skip) {
            ++first;
            skip = 0;
            continue;
        }
        int n = 0;
        // Takes at most kMaxVectoredBuffers per call; the outer loop comes back for the rest.
        for (size_t i = first; i < buffers.size() && n < static_cast<int>(kMaxVectoredBuffers); ++i) {
            const size_t from = i == first ? skip : 0;
            iov[n].iov_base = buffers[i].data() + from;
            iov[n].iov_len = buffers[i].size() - from;
            ++n;
        }
        const uint64_t at = offset + done;
        if (at > static_cast<uint64_t>(INT64_MAX)) return done;
        ssize_t r = ::preadv(fd, iov, n, static_cast<off_t>(at));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw os_error_from_errno(errno);
        }
        if (r == 0) return done;
        done += static_cast<size_t>(r);
        // Advance past the buffers this call filled.
        size_t left = static_cast<size_t>(r);
        // With buffers of 10, 20 and 30 bytes and a read of 15, the first pass uses 10 and moves
        // to buffer 1, the second sets skip to 5. The next preadv then starts 5 bytes into buffer
        // 1.
        while (left > 0) {
            const size_t room = buffers[first].size() - skip;
            if (left < room) {
                skip += left;
                break;
            }
            left -= room;
            ++first;
            skip = 0;
        }
    }
    return done;
}

void Storage::read_exact_vectored_at(uint64_t offset, std::span<const std::span<uint8_t>> buffers) const {
    uint64_t want = 0;
    // Checked, because a wrapped total would be small and let a short read pass as complete.
    for (const auto b : buffers) want = checked_add(want, b.size(), "vectored read size");
    if (read_vectored_at(offset, buffers) < want) throw OsError(kShortRead);
}

// Writes everything or throws. A failure after the first pwrite leaves the earlier bytes in the
// file; an image is grown before the copy, so a refused growth changes none of its bytes.
void Storage::write_all_at(uint64_t offset, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    refuse_if_read_only();
    if (test_writes_left_ == 0) throw OsError("injected write failure");  // TEST HOOK
    // A negative count means no injected failure. A count of 2 lets two writes through and fails
    // the third.
    if (test_writes_left_ > 0) --test_writes_left_;
    if (is_memory()) {
        auto& d = mem_.data;
        // The sum may wrap, which the end < offset test below catches.
        uint64_t end = offset + bytes.size();
        if (end < offset || end > static_cast<uint64_t>(SIZE_MAX / 2))
            throw OsError("in-memory file would exceed the addressable size");
        if (end > d.size()) grow_memory(d, end);  // zero-fills any gap
        mem_.dirty = true;
        std::memcpy(d.data() + offset, bytes.data(), bytes.size());
        return;
    }
    if (offset > static_cast<uint64_t>(INT64_MAX) - bytes.size())
        throw file_too_large();
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t r = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw os_error_from_errno(errno);
        }
        if (r == 0) throw OsError(kShortWrite);
        done += static_cast<size_t>(r);
    }
}

size_t Storage::read(std::span<uint8_t> out) {
    size_t n = read_at(pos_, out);
    pos_ += n;
    sync_mem_pos();
    return n;
}

// Unlike read_exact_at, a short read here leaves the cursor past the bytes that were read.
void Storage::read_exact(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        size_t n = read(out.subspan(done));
        if (n == 0) throw OsError(kShortRead);
        done += n;
    }
}

void Storage::write_all(std::span<const uint8_t> bytes) {
    // pos_ moves only after the whole write succeeds, so a throw leaves it at the start of the
    // attempted range.
    write_all_at(pos_, bytes);
    pos_ += bytes.size();
    sync_mem_pos();
}

// Asks the system on each call for a file, so growth or truncation by another process is seen;
// len_seen_ only records the latest answer.
uint64_t Storage::len() const {
    if (is_memory()) return mem_.data.size();
    struct stat st;
    if (::fstat(read_fd(), &st) != 0) throw os_error_from_errno(errno);
    // Stored only when it changed: readers on several threads ask at once,
    // and a store would pass the line between their cores each time.
    if (len_seen_.load(std::memory_order_relaxed) != static_cast<uint64_t>(st.st_size))
        len_seen_.store(static_cast<uint64_t>(st.st_size), std::memory_order_relaxed);
    return static_cast<uint64_t>(st.st_size);
}

// An absent `end` fails with the plain short-read error even when a unit is given, as there is no
// byte number to name.
void Storage::require_extent(std::optional<uint64_t> end, const char* unit) const {
    const uint64_t length = len();
    if (end && *end <= length) return;
    if (!unit || !end) throw OsError(kShortRead);
    throw OsError(std::string(unit) + " ends at byte " + std::to_string(*end) + ", past the end of the file (" +
                  std::to_string(length) + " bytes)");
}

// `current` is the file's length when the caller already knows it, which saves an fstat; it
// matters only when a change log is attached.
void Storage::set_len(uint64_t n, std::optional<uint64_t> current) {
    refuse_if_read_only();
    if (is_memory()) {
        if (n > static_cast<uint64_t>(SIZE_MAX / 2)) throw OsError("in-memory file would exceed the addressable size");
        if (n > mem_.data.size()) grow_memory(mem_.data, n);
        else mem_.data.resize(n);
        mem_.dirty = true;
        return;
    }
    if (n > static_cast<uint64_t>(INT64_MAX)) throw file_too_large();
    if (log_) {
        struct stat st {};
        // The first byte affected is the smaller of the old and new lengths: cutting 100 to 60
        // notes 60, growing 100 to 150 notes 100. If fstat fails, 0 is noted, which is below every
        // possible change. The note comes before the ftruncate.
        const uint64_t now = current ? *current : ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        note_change(std::min(n, now));
    }
    for (;;) {
        if (::ftruncate(fd_, static_cast<off_t>(n)) == 0) {
            len_seen_.store(n, std::memory_order_relaxed);
            return;
        }
        if (errno != EINTR) throw os_error_from_errno(errno);
    }
}

void Storage::sync() {
    if (is_memory()) return;
    if (::fsync(fd_) != 0) throw os_error_from_errno(errno);
}

// Makes sure there is room for `length` more bytes before a change starts, without altering the
// file's length. fallocate really reserves the blocks; the fallback only compares free space, so
// other writers may still use it up.
void Storage::reserve_after_end(uint64_t length) {
    refuse_if_read_only();
    if (is_memory() || length == 0) return;
    const uint64_t end = len();
    if (end > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX) - end)
        throw file_too_large();
    const auto no_space = [&] {
        return OsError("not enough free space to grow the file by " + std::to_string(length) +
                       " bytes: " + os_error_from_errno(ENOSPC).what());
    };
    // Growth past the process's file size limit would fail at its first
    // write beyond it, part-way through the change: refused here with the
    // same error (EFBIG), before anything is reserved or changed.
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        end + length > static_cast<uint64_t>(limit.rlim_cur))
        throw file_too_large();
    // This value stands where the build has no FALLOC_FL_KEEP_SIZE, leading to the free-space
    // check below.
    int err = EOPNOTSUPP;
#ifdef FALLOC_FL_KEEP_SIZE
    do {
        err = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(end), static_cast<off_t>(length)) == 0
                  ? 0
                  : errno;
    } while (err == EINTR);
#endif
    if (err == 0) return;
    if (err == ENOSPC || err == EDQUOT) throw no_space();
    if (err != EOPNOTSUPP && err != ENOSYS) throw os_error_from_errno(err);
    struct statvfs vfs;
    if (::fstatvfs(fd_, &vfs) != 0) return;  // no way to tell: the writes will report a full disk
    // The product of two 64-bit values may not fit in 64 bits, so it is formed in 128.
    const unsigned __int128 free_bytes = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
    if (free_bytes < length) throw no_space();
}

bool Storage::try_lock_exclusive() {
    if (is_memory()) return true;
    if (!try_flock_exclusive(fd_)) return false;
    // Recorded so that release_opener_hold knows to unlock explicitly.
    holds_writer_lock_ = true;
    return true;
}

// An image is returned as a copy and the storage keeps its bytes; into_vec moves them out instead.
std::vector<uint8_t> Storage::read_all() {
    if (is_memory()) {
        pos_ = 0;
        sync_mem_pos();
        return mem_.data;
    }
    uint64_t n = len();
    // Sized from the length seen now: if the file shrinks before the read finishes, read_exact
    // throws a short read.
    std::vector<uint8_t> out(n);
    pos_ = 0;
    read_exact(out);
    return out;
}

std::vector<uint8_t> Storage::into_vec() && {
    if (is_memory()) return std::move(mem_.data);
    auto out = read_all();
    readers_.reset();
    ::close(fd_);
    fd_ = -1;
    return out;
}

OsError read_only_refusal(std::string_view operation, std::string_view path) {
    return OsError(std::string(operation) + ": file '" + std::string(path) +
                   "' was opened read-only (mode \"r\"); open it with mode \"r+\" to change it");
}

OsError inherited_image_refusal(pid_t pid, MemoryOrigin origin) {
    // Completes the sentence built at the end with the reason for this kind of image; an origin
    // outside the cases leaves it empty.
    const char* what = "";
    switch (origin) {
        case MemoryOrigin::kGzip:
            what = "a compressed (.gz) file's bytes live in the memory of the process that opened it until that "
                   "process writes them back, so no change made here could reach the file";
            break;
        case MemoryOrigin::kDownload:
            what = "a downloaded file's bytes live in the memory of the process that opened it, so no change made "
                   "here could reach them";
            break;
        case MemoryOrigin::kMade:
            what = "the bytes of a file made in memory (mem://, FITS.from_bytes) live in the memory of the process "
                   "that made it, so no change made here could reach them";
            break;
    }
    return OsError("this FITS object was opened by process " + std::to_string(pid) + ", and this process (" +
                   std::to_string(::getpid()) + ") is a fork of it: " + what +
                   ". A process must open the file itself to change it");
}

// Returns at once in the process that opened the file, without taking the storage lock. In a fork
// it always throws, and the storage is examined only to choose the message.
void refuse_change_from_fork(const MutationLock& lock, const SharedStorage& storage) {
    if (lock.opened_here()) return;
    {
        auto access = lock_file(storage);
        if (access->has_value() && (*access)->is_memory())
            throw inherited_image_refusal(lock.opened_by, (*access)->memory_origin());
    }
    throw OsError("this FITS object was opened by process " + std::to_string(lock.opened_by) +
                  ", and this process (" + std::to_string(::getpid()) + ") is a fork of it: a change that moves "
                  "bytes, changes the file's length or rewrites a header is refused here, as each process would "
                  "write from its own idea of the file and undo the other's changes (reads, and overwrites of "
                  "pixels or fixed-width cells in place, still work). A process must open the file itself to "
                  "change it");
}

void require_writable(const SharedStorage& slot, std::string_view operation) {
    // Copied out under the lock, so the read-only refusal is thrown after the lock is released. An
    // empty slot leaves it empty and passes.
    std::string path;
    {
        auto access = lock_file(slot);
        if (access->has_value()) {
            path = (*access)->read_only_path();
            if ((*access)->is_memory() && (*access)->made_in_another_process())
                throw inherited_image_refusal((*access)->made_by(), (*access)->memory_origin());
        }
    }
    if (!path.empty()) throw read_only_refusal(operation, path);
}

// Proves that the file accepts writes by reading one byte and writing the same value back, so the
// contents stay the same. One success is remembered and later calls return early. If there is no
// byte at `at`, nothing is proven and the next call tries again.
void probe_writable(Storage& storage, uint64_t at) {
    if (storage.is_memory()) {
        if (storage.made_in_ != process_generation()) throw inherited_image_refusal(storage.made_by_, storage.origin_);
        return;
    }
    if (storage.writes_proven_) return;
    uint8_t byte = 0;
    if (storage.read_at(at, std::span<uint8_t>(&byte, 1)) != 1) return;
    storage.write_all_at(at, std::span<const uint8_t>(&byte, 1));
    storage.writes_proven_ = true;
}

}  // namespace common
