// What the objects of one local file share with each other and with the
// processes forked from their openers: where the file's writer changed it,
// and the locks that keep their reads and in-place writes out of its
// changes.
//
// Every FITS object holds a picture of its file: where each HDU lies and
// what its header says, as of a count of the file's changes. The writer
// (the object that holds the writer's lock, in the process that opened it)
// keeps its picture current through its own changes. Any other object of
// the file (a second object opened "r" in the same process, or any object
// a forked child inherited, the writer's own included) keeps the picture
// it was given, which goes out of date when the writer moves an HDU or
// rewrites its header. Each change notes the bytes it may change
// (ChangeLog::note: a range, open-ended for a move or a length change), so
// such an object can tell whether an HDU still is as its picture says: it
// is when no change since the picture was taken touched its bytes
// (changed_since).
//
// The log lives in an anonymous shared mapping made when the first object
// of the file opens it in a process (of_file), so forked children, and
// theirs, share it; the objects of one file in one process find the same
// log through a registry keyed by device and inode. Objects that different
// programs opened each on their own share nothing: no lock spans unrelated
// programs.
//
// Locks, all shared between processes and robust (a process killed while
// holding one never leaves another waiting for good):
// - the change lock, which the writer holds over each whole change
//   (ChangeHold), taken once no use is under way;
// - a use slot for each read or in-place write through a watched object
//   (UseHold): claimed under the change lock, so a use starts only between
//   changes, and held without it, so that uses run side by side.
// A writer killed in the middle of a change leaves the log broken: every
// later use refuses. A user killed in the middle of its use counts as
// done.
//
// Waits. A thread that holds a use slot never waits for the change lock
// (a change holding it may wait for that slot): a use inside a use of the
// same log runs inside the outer one, and a wait for the change lock there
// is an internal error, never a wait. No thread waits for a use or for the
// change lock while it holds the caller's outer lock (the interpreter lock,
// common/outer_lock.h): every such wait lets go of it, holding no lock of
// its own, so the writer's other threads run while a change waits for a
// read in another process (one stopped part-way holds up the writer's next
// change alone). So a ChangeHold or UseHold is made with no mutation, card,
// storage or layout lock held. Lock order: the change lock or a use slot,
// then the object's mutation lock, then the card, storage and layout
// locks. No Python. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <sys/types.h>

namespace common {

// The claim of one opener (a FITS object in the process that opened it)
// on a place in its file's log, which says whether it is still open: its
// forks' inherited copies hold the same ticket and learn there that the
// opener closed the file. kNone: no place was free (the copies then cannot
// tell).
struct OpenerTicket {
    static constexpr uint32_t kNone = UINT32_MAX;
    uint32_t place = kNone;
    uint64_t word = 0;  // the place's value while the opener holds it
};

class ChangeLog {
public:
    // The log of the local file open on `fd`, shared with the other objects
    // of that file in this process (and so with this process's forks), or
    // made anew. Null when no log can be made (no shared mapping): the
    // file's objects then go unwatched. Never throws.
    static std::shared_ptr<ChangeLog> of_file(int fd) noexcept;
    ~ChangeLog();
    ChangeLog(const ChangeLog&) = delete;
    ChangeLog& operator=(const ChangeLog&) = delete;

    // The number of changes noted so far.
    uint64_t count() const noexcept { return count_->load(std::memory_order_acquire); }
    // Whether a change noted after `picture` (a count, taken at a seal) may
    // have changed a byte of [begin, end). The log gathers the changes since
    // each recent seal into a few ranges that cover them, so the answer
    // errs only towards true (a picture older than every seal kept is
    // judged by all changes ever noted); true also when a writer died
    // part-way. Lock-free.
    bool changed_since(uint64_t picture, uint64_t begin, uint64_t end) const noexcept;
    // A writer ended in the middle of a change.
    bool broken() const noexcept { return broken_->load(std::memory_order_acquire) != 0; }
    // Marks the present count as one a picture is taken at: the changes
    // after it are gathered apart from those before, so that changed_since
    // for that picture never counts an older change. Takes the change lock
    // (a change under way ends first); inside a use of this log on this
    // thread it does nothing (the picture then errs towards stale). An open
    // seals through its UseHold instead; a fork asks every log of the
    // process for the same at the end of its last change (request_seal).
    // Never throws.
    void seal() noexcept;

    // Notes that the change under way may change the bytes [low, high)
    // (high UINT64_MAX: everything from `low` on, as a move or a length
    // change does). The caller holds a ChangeHold on this log on this
    // thread; otherwise the note takes the change lock for itself,
    // briefly. Never throws.
    void note(uint64_t low, uint64_t high = UINT64_MAX) noexcept;

    // An opener's place, and its release (at close or the drop; at most
    // once, in the process that claimed it). Never throw.
    OpenerTicket claim_opener() noexcept;
    void release_opener(const OpenerTicket& ticket) noexcept;
    // False once the opener holding `ticket` has released it.
    bool opener_open(const OpenerTicket& ticket) const noexcept;

    struct Page;  // the shared mapping (change_log.cpp)
    // For the fork handler, which reaches the logs through their pages: a
    // seal at the end of the last change (the writer's picture), made by
    // the next holder of the change lock, so that the fork waits for no
    // change under way. Lock-free.
    static void request_seal(Page* page) noexcept;

private:
    friend class ChangeHold;
    friend class UseHold;
    explicit ChangeLog(Page* page);
    Page* page_;
    uint64_t made_in_ = 0;        // the process generation that made it
    uint64_t forks_at_make_ = 0;  // this process's forks before it was made
    // In the page: read on every call through a watched object.
    const std::atomic<uint64_t>* count_;
    const std::atomic<uint32_t>* broken_;
};

// The writer's hold of the change lock for one whole change: taken once
// every use under way has ended (a use whose process died counts as
// ended); new uses wait for its end, and stand back while it waits. On its
// end the writer's picture (`picture`, when given) advances to the log's
// count: the writer's own picture follows its changes. Its waits let go of
// the caller's outer lock (see Waits above). OsError with the system's text
// when the lock cannot be taken; InternalError when this thread holds the
// change lock already or a use of this log.
class ChangeHold {
public:
    ChangeHold() = default;
    ChangeHold(ChangeLog& log, std::atomic<uint64_t>* picture);
    ChangeHold(ChangeHold&& other) noexcept;
    ChangeHold& operator=(ChangeHold&&) = delete;
    ChangeHold(const ChangeHold&) = delete;
    ~ChangeHold();

private:
    ChangeLog* log_ = nullptr;
    std::atomic<uint64_t>* picture_ = nullptr;
};

// A read or in-place write through a watched object: `check`, run under
// the change lock (so no change is under way), throws the refusal of a use
// that must not happen (a stale picture, a broken log); otherwise the use
// holds a slot until its end, and changes wait for it. With `picture` the
// use is an open's: the log's count is stored there and sealed (seal())
// under the same lock, a picture that stays current for the whole use.
// Its waits (for the change lock, for a change that waits, for a free
// slot) let go of the caller's outer lock (see Waits above). Inside a use
// of the same log on this thread it runs `check` at once and shares the
// outer use's slot, which the last of them to end frees. Ends on the
// thread that made it. Errors: what `check` throws; OsError when a lock cannot be
// taken.
class UseHold {
public:
    UseHold() = default;
    UseHold(ChangeLog& log, const std::function<void()>& check, std::atomic<uint64_t>* picture = nullptr);
    UseHold(UseHold&& other) noexcept;
    UseHold& operator=(UseHold&&) = delete;
    UseHold(const UseHold&) = delete;
    ~UseHold();
    bool holds() const noexcept { return log_ != nullptr; }

private:
    // Under the change lock, which it lets go of: the check, then a free
    // slot; false when every slot is in use.
    bool claim_locked(ChangeLog::Page& p, ChangeLog& log, const std::function<void()>& check,
                      std::atomic<uint64_t>* picture);
    // The slot is this thread's record's (change_log.cpp): nested uses
    // share it and may end in any order.
    ChangeLog* log_ = nullptr;
};

}  // namespace common
