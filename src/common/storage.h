// The bytes of one open FITS file, the shared slot that reaches them, and
// the per-file shared state (taint flag, mutation lock).
//
// Storage is either an open OS file (positional pread/pwrite; the "current
// position" is kept by Storage itself) or a MemStore (the whole image in a
// growable buffer). Storage is NOT thread-safe: every use goes through the
// slot's PoisonMutex, held for one burst of access and never across a Python
// call. The const operations (read_at, read_vectored_at, their exact forms,
// len, require_extent) change no state (pread/preadv, or a copy out of the
// memory image): a burst that uses only them takes the lock shared
// (lock_file_shared), so reads of one file run together, and may run several
// of them at once on other threads (parallel_io.h); a burst that runs beside
// others reads through a descriptor of its own (reader_descriptors.h), so
// concurrent reads of one file share no kernel state. Everything that writes,
// grows, moves bytes or the stream position takes it exclusively
// (lock_file), so no write interleaves with a read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "common/change_log.h"
#include "common/errors.h"
#include "common/reader_descriptors.h"
#include "common/sync.h"

namespace common {

// The machine's physical memory in bytes (no more than the process's
// address-space limit, RLIMIT_AS, when one is set), or 0 when unknown: the
// bound of every in-memory image and of any buffer a caller would build
// whole in memory from sizes a header declares.
uint64_t physical_memory_bytes();

// Where an in-memory image came from: made in memory (mem://, from_bytes),
// a compressed (.gz) file decompressed there, or a download.
enum class MemoryOrigin : uint8_t { kMade, kGzip, kDownload };

// In-memory image of a whole file.
struct MemStore {
    std::vector<uint8_t> data;
    uint64_t pos = 0;    // may lie beyond the end
    bool dirty = false;  // set by every write and length change
};

// The most buffers one vectored read hands the system at once (its
// IOV_MAX); longer lists take several calls.
inline constexpr size_t kMaxVectoredBuffers = 1024;

class Storage {
public:
    // Takes ownership of an open file descriptor. `read_only_path`: the
    // name of a local file opened read-only ("r"); every write and length
    // change of such a storage is refused (read_only_refusal) before it
    // reaches the system.
    static Storage from_fd(int fd, std::string read_only_path = {});
    static Storage from_memory(std::vector<uint8_t> bytes, MemoryOrigin origin = MemoryOrigin::kMade);
    MemoryOrigin memory_origin() const { return origin_; }
    Storage(Storage&&) noexcept;
    Storage& operator=(Storage&&) noexcept;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    ~Storage();

    bool is_memory() const { return fd_ < 0; }
    // The name of a local file opened read-only, else empty.
    const std::string& read_only_path() const { return read_only_path_; }
    // The name of a local file opened for writing, given once at open: the
    // refusals of growth past what the file may hold carry it (EFBIG).
    void set_path(std::string path) { path_ = std::move(path); }

    // Positional I/O (preferred): no position change. read_at returns the
    // bytes read (short only at end of data); write_at writes everything.
    // Errors: OsError with the OS text; a MemStore write past the end
    // zero-fills the gap.
    size_t read_at(uint64_t offset, std::span<uint8_t> out) const;
    void read_exact_at(uint64_t offset, std::span<uint8_t> out) const;  // OsError kShortRead at EOF
    void write_all_at(uint64_t offset, std::span<const uint8_t> bytes);  // empty: no-op
    // Reads the file bytes from `offset` on into `buffers` one after the
    // other, as if they were one buffer (the same memory may appear more
    // than once, e.g. a scratch buffer for bytes nobody keeps): preadv with
    // at most kMaxVectoredBuffers buffers per call. Returns the bytes read,
    // short only at end of data. Same errors as read_at.
    size_t read_vectored_at(uint64_t offset, std::span<const std::span<uint8_t>> buffers) const;
    void read_exact_vectored_at(uint64_t offset, std::span<const std::span<uint8_t>> buffers) const;  // kShortRead at EOF

    // Stream-style operations on the current position.
    void seek(uint64_t offset) { pos_ = offset; sync_mem_pos(); }
    void seek_end() { pos_ = len(); sync_mem_pos(); }
    uint64_t position() const { return pos_; }
    size_t read(std::span<uint8_t> out);                // one read at the position
    void read_exact(std::span<uint8_t> out);            // kShortRead at EOF
    void write_all(std::span<const uint8_t> bytes);     // advances the position

    uint64_t len() const;          // OsError on fstat failure
    // True when a length this storage has seen covers `end`: the last
    // len() answer, or the length its own set_len gave. It does not ask the
    // system, so a truncation by another process since then goes unseen:
    // for bounding work before the locks (a header declaring far more than
    // the file holds), never instead of the check a writer makes under the
    // storage lock before its first byte.
    bool seen_to_hold(uint64_t end) const { return end <= len_seen_.load(std::memory_order_relaxed); }
    // The file-extent check every reader and writer makes before it sizes a
    // buffer or touches a byte: OsError unless the file holds every byte
    // below `end` (none: an end that overflowed 64 bits). The message is
    // kShortRead, or with `unit` (a writer's data unit, e.g. "image data
    // unit") "{unit} ends at byte {end}, past the end of the file ({len}
    // bytes)".
    void require_extent(std::optional<uint64_t> end, const char* unit = nullptr) const;
    // ftruncate / resize (zero-filled); memory: sets dirty. `current`: the
    // file's length as the caller read it under this same hold of the
    // storage lock, from which the change log notes the change (else the
    // length is asked of the system again).
    void set_len(uint64_t n, std::optional<uint64_t> current = std::nullopt);
    void flush() {}
    void sync();                   // fsync for files; nothing for memory
    bool is_dirty() const { return is_memory() && mem_.dirty; }
    void mark_clean() { if (is_memory()) mem_.dirty = false; }
    void mark_dirty() { if (is_memory()) mem_.dirty = true; }

    // Makes sure `length` more bytes can be written after the current end
    // without running out of space, leaving the length as it is:
    // fallocate(FALLOC_FL_KEEP_SIZE); where the file system cannot
    // preallocate, the free space fstatvfs reports must hold `length`.
    // OsError "not enough free space to grow the file by {n} bytes: {}"
    // (the ENOSPC text), or the system's text for any other failure (a
    // read-only descriptor: EBADF), or "File too large" (EFBIG) when the
    // growth passes the process's file size limit (RLIMIT_FSIZE); the file's
    // bytes are unchanged either way. Memory: nothing (growth is checked
    // when it happens). Every "File too large" of a file (here, and a
    // write or length past 2^63 - 1) carries EFBIG and the file's name
    // (set_path).
    void reserve_after_end(uint64_t length);

    // Takes the writer's exclusive lock on the file (common::try_flock_exclusive,
    // file_lock.h). It lasts until the process that took it closes the file
    // (close_file or the destructor let go of it explicitly, so that copies
    // of the descriptor a forked child keeps do not hold it on); a forked
    // child's close leaves it alone. Memory: true.
    bool try_lock_exclusive();

    // The file's change log (change_log.h) and this storage's opener
    // ticket in it, given once at open: changes that move bytes or rewrite
    // a header note where they begin (note_change), the length changes of
    // set_len among them, and the close in the opening process gives the
    // ticket back before the writer's lock goes. Files only.
    void attach_change_log(std::shared_ptr<ChangeLog> log, OpenerTicket ticket);
    // attach_change_log of the file's own log (ChangeLog::of_file) and a
    // new opener ticket in it. Returns the log: null for memory, or when
    // none can be made (the file then goes unwatched).
    std::shared_ptr<ChangeLog> join_change_log();
    const OpenerTicket& opener_ticket() const { return ticket_; }
    // Notes that the change under way may change the file's bytes [low,
    // high), by default everything from `low` on (nothing without a log,
    // or for a file opened read-only, which no change reaches). The caller
    // holds the file's mutation lock for the change. Never throws.
    void note_change(uint64_t low, uint64_t high = UINT64_MAX) const noexcept {
        if (log_ && read_only_path_.empty()) log_->note(low, high);
    }

    std::vector<uint8_t> read_all();     // copy of the whole file
    // Closes the file now: its reading descriptors, then its own, which is
    // released whatever close(2) says. Returns 0, or the errno of that last
    // close(2), where a network file system reports a write it accepted but
    // could not complete (EINTR counts as closed). The storage is only fit
    // for destruction afterwards. Memory: nothing, 0.
    int close_file() noexcept;
    std::vector<uint8_t> into_vec() &&;  // memory: hands the buffer over

    const MemStore* mem() const { return is_memory() ? &mem_ : nullptr; }

    // The process that made this storage: a memory image lives in its
    // memory, and every write to it from a forked child is refused
    // (inherited_image_refusal), as no change made there could reach the
    // file.
    pid_t made_by() const noexcept { return made_by_; }
    bool made_in_another_process() const noexcept { return made_in_ != process_generation(); }

    // Extra reading descriptors open now (a test hook; 0 for memory).
    unsigned reader_descriptors_for_testing() const { return readers_ ? readers_->open_extra_for_testing() : 0; }

    // ---- TEST HOOK (fault injection for tests; HDU._fail_writes_after) ---
    // After `n` more successful write_all_at/write_all calls every write
    // throws OsError("injected write failure"); n < 0 (the default) is off.
    void fail_writes_after_for_testing(int64_t n) { test_writes_left_ = n; }

private:
    friend class ReaderBinding;
    Storage() = default;
    void sync_mem_pos() { if (is_memory()) mem_.pos = pos_; }
    // The descriptor this thread's reads go through: the one its bound
    // burst claimed (ReaderBinding), else the file's own.
    int read_fd() const;
    void refuse_if_read_only() const;
    int fd_ = -1;
    // Descriptors for reads that run beside others (files only).
    std::unique_ptr<ReaderDescriptors> readers_;
    std::string read_only_path_;
    std::string path_;  // set_path
    OsError file_too_large() const;
    pid_t made_by_ = getpid();
    uint64_t made_in_ = process_generation();
    uint64_t pos_ = 0;
    MemStore mem_;
    MemoryOrigin origin_ = MemoryOrigin::kMade;
    int64_t test_writes_left_ = -1;  // TEST HOOK, see fail_writes_after_for_testing
    // The last length seen (len, set_len); atomic because len() runs under
    // the shared lock on several threads at once.
    mutable std::atomic<uint64_t> len_seen_{0};
    // A probe_writable write went through: the descriptor's access mode
    // cannot change while it is open, so later probes have nothing to learn.
    bool writes_proven_ = false;
    bool holds_writer_lock_ = false;  // try_lock_exclusive took the lock here
    std::shared_ptr<ChangeLog> log_;
    OpenerTicket ticket_;
    // In the process that opened it: gives the opener ticket back and lets
    // go of the writer's lock, before the descriptor closes.
    void release_opener_hold() noexcept;
    friend void probe_writable(Storage& storage, uint64_t at);
};

// The slot shared by a FITS object, its HDUs and header views. Empty means
// closed. Lock with lock_file(); test for emptiness with open_storage().
struct StorageSlot {
    StorageSlot() : guarded("file lock poisoned") {}
    Guarded<std::optional<Storage>> guarded;
};
using SharedStorage = std::shared_ptr<StorageSlot>;
using StorageAccess = Guarded<std::optional<Storage>>::Access;

// Binds this thread's reads of one storage to a reading descriptor claimed
// for the binding's lifetime (reader_descriptors.h); the binding before it
// (a burst of another file) comes back when it ends. Made and destroyed on
// one thread, only while the storage is held shared. Never throws.
class ReaderBinding {
public:
    ReaderBinding() = default;
    ReaderBinding(const ReaderBinding&) = delete;
    ReaderBinding& operator=(const ReaderBinding&) = delete;
    ~ReaderBinding() { unbind(); }
    void bind(const Storage& storage) noexcept;
    void unbind() noexcept;

private:
    const Storage* storage_ = nullptr;
    unsigned slot_ = ReaderDescriptors::kNoSlot;
    const Storage* previous_ = nullptr;
    int previous_fd_ = -1;
};

// A shared hold of the slot for one burst of reads, whose reads go through
// a descriptor claimed for the burst (ReaderBinding).
class SharedStorageAccess {
public:
    explicit SharedStorageAccess(StorageSlot& slot) : access_(slot.guarded.lock_shared()) {
        if (access_->has_value()) binding_.bind(**access_);
    }
    const std::optional<Storage>& operator*() const { return *access_; }
    const std::optional<Storage>* operator->() const { return &*access_; }
    void unlock() {
        binding_.unbind();
        access_.unlock();
    }

private:
    Guarded<std::optional<Storage>>::SharedAccess access_;
    ReaderBinding binding_;  // declared last: unbound before the lock goes
};

inline constexpr const char* kFileClosed = "file is closed";

// Locks the slot for one burst of access. OsError "file lock poisoned".
// Does not test for emptiness.
inline StorageAccess lock_file(const SharedStorage& slot) { return slot->guarded.lock(); }
// Locks the slot shared, for a burst of const operations only (reads, the
// length). Same errors as lock_file.
inline SharedStorageAccess lock_file_shared(const SharedStorage& slot) { return SharedStorageAccess(*slot); }

// The open storage behind a held slot, or OsError "file is closed".
inline Storage& open_storage(StorageAccess& access) {
    if (!access->has_value()) throw OsError(kFileClosed);
    return **access;
}
inline const Storage& open_storage(const SharedStorageAccess& access) {
    if (!access->has_value()) throw OsError(kFileClosed);
    return **access;
}

// The refusal of every change to a local file opened read-only: OsError
// "{operation}: file '{path}' was opened read-only (mode "r"); open it with
// mode "r+" to change it".
OsError read_only_refusal(std::string_view operation, std::string_view path);

// The refusal of a change, in a forked child, to an image in memory its
// parent opened (made by process `pid`), naming what the image is.
OsError inherited_image_refusal(pid_t pid, MemoryOrigin origin);

// Refuses `operation` on a local file opened read-only (read_only_refusal),
// before anything changes; writers call it first, after their own argument
// checks. Takes the storage lock briefly; no Python. A closed file passes
// (the writer's own access reports it).
void require_writable(const SharedStorage& slot, std::string_view operation);

// Fails, with the system's error and without changing anything, when the
// storage refuses writes (a file opened read-only): the byte at `at` is
// written back unchanged. Callers that taint on a failed write call this
// before their first change, so that a refused write which changed nothing
// leaves the taint flag alone. Memory images always take writes; an `at`
// past the end of the file is not probed. Once a probe of a storage has
// gone through, later probes of it touch nothing (a descriptor that took a
// write keeps taking them). Caller holds the storage lock.
void probe_writable(Storage& storage, uint64_t at);

// ---- Taint ----------------------------------------------------------------
inline constexpr const char* kTaintMessage =
    "this FITS file is in an indeterminate state after a mid-write I/O failure; the on-disk "
    "header may be partially overwritten \u2014 close the FITS object and reopen the file to recover";

using Taint = std::shared_ptr<std::atomic<bool>>;
inline Taint new_taint() { return std::make_shared<std::atomic<bool>>(false); }
inline void set_taint(const Taint& t) { t->store(true, std::memory_order_release); }
inline bool is_tainted(const Taint& t) { return t->load(std::memory_order_acquire); }
// OsError(kTaintMessage) when set.
inline void check_not_tainted(const Taint& t) {
    if (is_tainted(t)) throw OsError(kTaintMessage);
}

// Sets the taint flag if destroyed while armed (the RAII form of "a failure
// after the first byte changed taints the file"). Arm it right before the
// first byte is written; disarm once the change is complete.
class TaintOnFailure {
public:
    explicit TaintOnFailure(Taint t) : taint_(std::move(t)) {}
    ~TaintOnFailure() { if (armed_) set_taint(taint_); }
    void arm() { armed_ = true; }
    void disarm() { armed_ = false; }
    bool armed() const { return armed_; }
    TaintOnFailure(const TaintOnFailure&) = delete;
    TaintOnFailure& operator=(const TaintOnFailure&) = delete;
private:
    Taint taint_;
    bool armed_ = false;
};

// ---- Per-file mutation lock -------------------------------------------------
// Serialises every compound change on disk of one open file (header growth,
// data growth, column edits, ...). Taken after the Python-level input work
// and BEFORE any card lock. Under it, writers re-read the header and offsets
// they act on. Reads whose byte work runs without the interpreter lock hold
// it shared (hdu/header_pin.h), so no compound change lands inside them.
//
// It also remembers the process that opened the file. A child made by fork()
// shares the parent's open file, but each process would change it from its
// own idea of where the HDUs, rows and heap end, and the last to write would
// silently undo the other's change: a change that moves bytes, changes the
// file's length or rewrites a header is the opening process's alone.
//
// And it holds the object's picture of the file (change_log.h): the file's
// log, the object's opener ticket, whether the object is the file's writer
// (it took the writer's lock), and the count of changes its picture of
// the file is current for. These are set at open, before the object is
// shared, and only `picture` changes afterwards.
struct MutationLock {
    MutationLock() : mu("file mutation lock poisoned") {}
    PoisonMutex mu;
    const pid_t opened_by = getpid();
    const uint64_t opened_in = process_generation();
    bool opened_here() const noexcept { return opened_in == process_generation(); }

    std::shared_ptr<ChangeLog> log;  // null for an image in memory
    OpenerTicket ticket;
    bool writer = false;
    std::string filename;  // for the refusals of a stale picture
    mutable std::atomic<uint64_t> picture{0};
    // Whether reads, in-place writes and header lookups through this object
    // check its picture against the log first: every object of a file on
    // disk except its writer in the process that opened it, whose picture
    // follows its own changes.
    bool watched() const noexcept { return log && !(writer && opened_here()); }
};
using SharedMutationLock = std::shared_ptr<MutationLock>;

// OsError "this FITS object was opened by process {pid}, ..." (a change of
// the file's layout or headers in a forked child) unless this process
// opened the file; inherited_image_refusal for an image in memory (a .gz),
// which takes no change at all there. Takes the storage lock briefly, in a
// forked child only.
void refuse_change_from_fork(const MutationLock& lock, const SharedStorage& storage);

}  // namespace common
