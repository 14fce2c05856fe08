#include "common/change_log.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/catch_all.h"
#include "common/errors.h"
#include "common/fork_generation.h"
#include "common/outer_lock.h"

namespace common {

namespace {

// Every picture is taken at a seal (ChangeLog::seal: each open, each fork),
// and each seal starts a checkpoint: the byte ranges of every change noted
// since, as at most kCheckpointRanges ranges (the two nearest merged when
// one more is needed). The newest kCheckpoints checkpoints are kept; a
// picture older than all of them is judged by the ranges of every change
// noted. Merging only widens what counts as changed, and only among changes
// after the checkpoint's seal.
constexpr uint32_t kCheckpoints = 32;
constexpr uint32_t kCheckpointRanges = 16;
// Uses that run at once; a use past them waits for a slot.
constexpr uint32_t kUseSlots = 128;
// Pages of logs that died in this process before any fork, kept for the next
// log made: a new mapping costs a few page faults.
constexpr size_t kSparePages = 8;
// Openers of one file whose close their forks can learn of.
constexpr uint32_t kOpeners = 64;
// How long a new use stands back for a change that waits for the uses under
// way to end. Only a writer that never comes (its thread stopped at the
// interpreter's exit, its process killed while it waited) keeps the sign up
// longer: past this the use goes ahead, and takes the sign down.
constexpr auto kStandBackLimit = std::chrono::milliseconds(500);
// How often a use standing back looks again.
constexpr auto kStandBackPoll = std::chrono::microseconds(200);

// Sorted, disjoint byte ranges [low, high), in shared memory: written by
// the holder of the change lock inside the odd sequence, read lock-free.
template <uint32_t N>
struct RangeSet {
    std::atomic<uint32_t> n;
    struct {
        std::atomic<uint64_t> low;
        std::atomic<uint64_t> high;
    } r[N];

    bool overlaps(uint64_t begin, uint64_t end) const noexcept {
        const uint32_t k = std::min(n.load(std::memory_order_relaxed), N);
        for (uint32_t i = 0; i < k; ++i)
            if (r[i].low.load(std::memory_order_relaxed) < end && begin < r[i].high.load(std::memory_order_relaxed))
                return true;
        return false;
    }
    void clear() noexcept { n.store(0, std::memory_order_relaxed); }
    void add(uint64_t low, uint64_t high) noexcept {
        struct R {
            uint64_t low, high;
        };
        R w[N + 1];
        uint32_t k = std::min(n.load(std::memory_order_relaxed), N);
        for (uint32_t i = 0; i < k; ++i)
            w[i] = {r[i].low.load(std::memory_order_relaxed), r[i].high.load(std::memory_order_relaxed)};
        // In order of low; then each range that meets the one before joins it.
        uint32_t at = k;
        while (at > 0 && w[at - 1].low > low) {
            w[at] = w[at - 1];
            --at;
        }
        w[at] = {low, high};
        ++k;
        uint32_t kept = 0;
        for (uint32_t i = 0; i < k; ++i) {
            if (kept > 0 && w[i].low <= w[kept - 1].high)
                w[kept - 1].high = std::max(w[kept - 1].high, w[i].high);
            else
                w[kept++] = w[i];
        }
        if (kept > N) {
            // One range too many: the two with the smallest gap become one.
            uint32_t pair = 0;
            for (uint32_t i = 1; i + 1 < kept; ++i)
                if (w[i + 1].low - w[i].high < w[pair + 1].low - w[pair].high) pair = i;
            w[pair].high = w[pair + 1].high;
            for (uint32_t i = pair + 1; i + 1 < kept; ++i) w[i] = w[i + 1];
            --kept;
        }
        for (uint32_t i = 0; i < kept; ++i) {
            r[i].low.store(w[i].low, std::memory_order_relaxed);
            r[i].high.store(w[i].high, std::memory_order_relaxed);
        }
        n.store(kept, std::memory_order_relaxed);
    }
};

}  // namespace

// The shared mapping. Every field starts at zero, as a new anonymous
// mapping is, so that a new log touches only the memory its open uses (a
// page fault costs microseconds in a virtual machine): the first page holds
// what every open and change reads; the use slots (their locks made on
// first use) and the checkpoints follow.
struct ChangeLog::Page {
    pthread_mutex_t change_mu;
    // The thread holding the change lock for a change (0: none or a use's
    // claim): a holder that died while this was set died part-way through.
    std::atomic<int32_t> change_owner;
    std::atomic<uint32_t> broken;
    std::atomic<uint64_t> count;
    // Odd while the ranges change (readers of changed_since retry).
    std::atomic<uint64_t> seq;
    // Checkpoints made; checkpoint k is kept at checkpoints[k % kCheckpoints]
    // while k >= made - kCheckpoints, and their `at` counts rise with k.
    std::atomic<uint64_t> made;
    // Slots claimed and not yet given back (a change looks at the slots
    // only when some are).
    std::atomic<uint32_t> busy_slots;
    // Changes waiting, without the change lock, for the uses under way to
    // end: new uses stand back meanwhile (up to kStandBackLimit), so a
    // stream of reads cannot keep a change waiting for ever.
    std::atomic<uint32_t> changes_waiting;
    // Every change since the log began (the picture taken at count 0, and
    // the last word for a picture older than every checkpoint kept).
    RangeSet<kCheckpointRanges> everything;
    // The count when the last change ended (the writer's picture then), the
    // count the change under way began at, and its ranges so far: a fork
    // asks for a checkpoint at last_complete without waiting for the change
    // lock (seal_request), and the next holder of the lock makes it.
    std::atomic<uint64_t> last_complete;
    std::atomic<uint64_t> current_from;
    RangeSet<kCheckpointRanges> current;
    std::atomic<uint64_t> seal_request;
    // Per opener place: (serial << 1) | 1 while its opener holds it open.
    std::atomic<uint64_t> openers[kOpeners];
    struct Slot {
        pthread_mutex_t mu;
        std::atomic<uint32_t> busy;
        std::atomic<uint32_t> made;  // `mu` is initialised
    } slots[kUseSlots];
    struct Checkpoint {
        std::atomic<uint64_t> at;
        RangeSet<kCheckpointRanges> since;
    } checkpoints[kCheckpoints];
};

namespace {

using Page = ChangeLog::Page;

constexpr size_t kPageBytes = (sizeof(Page) + 4095) & ~size_t{4095};

// The calling thread's id (a system call the first time on each thread; a
// forked child's thread asks again, as its id is new).
int32_t this_thread_id() noexcept {
    thread_local int32_t id = 0;
    thread_local uint64_t asked_in = UINT64_MAX;
    if (asked_in != process_generation()) {
        id = static_cast<int32_t>(::gettid());
        asked_in = process_generation();
    }
    return id;
}

bool init_shared_mutex(pthread_mutex_t* m) noexcept {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    const bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
                    pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

// Takes a robust lock. True when its last holder died holding it (the
// lock is made consistent and is now held).
bool lock_robust(pthread_mutex_t* m) {
    const int rc = pthread_mutex_lock(m);
    if (rc == 0) return false;
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(m);
        return true;
    }
    if (rc == EDEADLK) throw InternalError("internal error: a thread took the file's change lock twice");
    throw OsError(std::string("the lock shared with this file's other processes failed: ") +
                  os_error_from_errno(rc).what());
}

// The change lock, with a holder that died part-way through a change
// marking the log broken.
// A broken log also counts one change more, so that a picture's quick test
// (the count alone) sends its holder to the full check.
void mark_broken(Page& p) noexcept {
    p.broken.store(1, std::memory_order_release);
    p.count.fetch_add(1, std::memory_order_acq_rel);
}

void lock_change(Page& p) {
    if (lock_robust(&p.change_mu) && p.change_owner.load(std::memory_order_relaxed) != 0) {
        mark_broken(p);
        p.change_owner.store(0, std::memory_order_relaxed);
    }
}

void unlock_change(Page& p) noexcept { pthread_mutex_unlock(&p.change_mu); }

void free_slot(Page& p, Page::Slot& s) noexcept {
    if (s.busy.exchange(0, std::memory_order_acq_rel)) p.busy_slots.fetch_sub(1, std::memory_order_acq_rel);
}

// ---- the rule of waits ---------------------------------------------------
//
// A change waits for the uses under way, so a thread that holds a use slot
// must never wait for the change lock: the change holding it may be waiting
// for that very slot. Each thread keeps the uses it holds, by page; a wait
// for the change lock inside one is an internal error (InternalError, never
// a wait), and a use inside a use of the same log runs inside the outer one.
// And no thread waits for a use or for the change lock while it holds the
// caller's outer lock (the interpreter lock): the holder may need that lock
// before it lets go (a read takes it back after its byte work), and the
// writer's other threads keep running meanwhile. Every such wait lets go of
// the outer lock with no engine lock held, and takes it back before taking
// anything, so no thread ever waits for the outer lock holding one either.

// A thread's use of one log: the slot it holds, and how many of its
// UseHolds share that slot (they may end in any order; the last frees it).
struct HeldUse {
    const Page* page;
    uint32_t depth;
    uint32_t slot;
};

// This thread's uses, in a plain thread-local record (no allocation on a
// read's path). A use spans one engine call on one file, so a thread holds
// uses of one or two logs at once; kMaxHeldLogs bounds a caller gone wrong.
// A forked child's thread starts with none: a use never spans a return to
// the caller, so the forking thread held none.
constexpr uint32_t kMaxHeldLogs = 8;
struct HeldUses {
    uint64_t generation;
    uint32_t n;
    HeldUse use[kMaxHeldLogs];
};
thread_local HeldUses held_here{};

HeldUses& held_uses() noexcept {
    const uint64_t generation = process_generation();
    if (held_here.generation != generation) {
        held_here.n = 0;
        held_here.generation = generation;
    }
    return held_here;
}

HeldUse* held_use_of(const Page& p) noexcept {
    HeldUses& held = held_uses();
    for (uint32_t i = 0; i < held.n; ++i)
        if (held.use[i].page == &p) return &held.use[i];
    return nullptr;
}

void refuse_too_many_held_logs() {
    if (held_uses().n == kMaxHeldLogs)
        throw InternalError("internal error: one thread reads or writes through more than " +
                            std::to_string(kMaxHeldLogs) + " files' objects at once");
}

// The slot this thread's uses of `p` held, once the last of them ends;
// UINT32_MAX while another still holds it.
uint32_t note_use_ended(const Page& p) noexcept {
    HeldUses& held = held_uses();
    for (uint32_t i = 0; i < held.n; ++i)
        if (held.use[i].page == &p && --held.use[i].depth == 0) {
            const uint32_t slot = held.use[i].slot;
            held.use[i] = held.use[--held.n];
            return slot;
        }
    return UINT32_MAX;
}

void refuse_wait_inside_use(const Page& p, const char* what) {
    if (held_use_of(p))
        throw InternalError(std::string("internal error: ") + what +
                            " while this thread reads or writes the same file through another object");
}

// Takes the change lock if it is free. True when taken (a holder that died
// part-way through a change marks the log broken, as lock_change does).
bool try_lock_change(Page& p) {
    const int rc = pthread_mutex_trylock(&p.change_mu);
    if (rc == EBUSY) return false;
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(&p.change_mu);
        if (p.change_owner.load(std::memory_order_relaxed) != 0) {
            mark_broken(p);
            p.change_owner.store(0, std::memory_order_relaxed);
        }
        return true;
    }
    if (rc == 0) return true;
    throw OsError(std::string("the lock shared with this file's other processes failed: ") +
                  os_error_from_errno(rc).what());
}

// Runs `wait` with the outer lock let go (the caller holds no engine lock).
template <class Wait>
void wait_outside_outer_lock(Wait&& wait) {
    const OuterLockReleased released;
    wait();
}

// Waits until the change lock is free, holding nothing meanwhile.
void wait_for_change_lock(Page& p) {
    refuse_wait_inside_use(p, "a wait for the file's change lock");
    wait_outside_outer_lock([&] {
        lock_change(p);
        unlock_change(p);
    });
}

// Waits until every use claimed now has ended (a use whose process died
// counts as ended), holding nothing meanwhile.
void wait_for_uses(Page& p) {
    refuse_wait_inside_use(p, "a change of the file was begun");
    wait_outside_outer_lock([&] {
        for (auto& s : p.slots) {
            if (p.busy_slots.load(std::memory_order_acquire) == 0) return;
            if (!s.busy.load(std::memory_order_acquire)) continue;
            if (lock_robust(&s.mu)) free_slot(p, s);
            pthread_mutex_unlock(&s.mu);
        }
    });
}

void lower_count(std::atomic<uint32_t>& n) noexcept {
    uint32_t was = n.load(std::memory_order_relaxed);
    while (was > 0 && !n.compare_exchange_weak(was, was - 1, std::memory_order_acq_rel)) {
    }
}

// ---- the process's registry: one log per file (device, inode) ----------

// The registry, the spare pages and the count of forks, behind one lock.
// A log's destructor takes it too (to keep or unmap its page), so a page the
// fork handler reaches under it stays mapped until the handler is done.
std::mutex registry_mu;
struct Entry {
    std::weak_ptr<ChangeLog> log;
    Page* page;
};
std::map<std::pair<uint64_t, uint64_t>, Entry>* registry = nullptr;
std::vector<Page*>* spare_pages = nullptr;
uint64_t forks = 0;  // forks of this process since it loaded the engine

// A fork while another thread holds the registry lock would leave it held
// for good in the child: the fork waits for it, and both sides let go. A
// fork is also where every picture of this process is handed to a child:
// each log is asked for a checkpoint there (ChangeLog::request_seal), which
// waits for no change under way.
[[maybe_unused]] const bool registry_fork_handlers = [] {
    pthread_atfork(
        [] {
            registry_mu.lock();
            ++forks;
            if (registry)
                for (auto& [key, entry] : *registry)
                    if (!entry.log.expired()) ChangeLog::request_seal(entry.page);
        },
        [] { registry_mu.unlock(); },
        [] {
            // The child's spare pages are shared with the parent's: none is
            // the child's to hand out.
            if (spare_pages) spare_pages->clear();
            forks = 0;
            registry_mu.unlock();
        });
    return true;
}();

// A page whose every field is as a new mapping's, or null. Registry lock held.
Page* new_page() noexcept {
    if (spare_pages && !spare_pages->empty()) {
        Page* p = spare_pages->back();
        spare_pages->pop_back();
        // What a dead log leaves set: its counts, ranges and checkpoints.
        // Its slots are free and its openers closed (every object of it
        // gave them back), and its locks stay made.
        p->count.store(0, std::memory_order_relaxed);
        p->seq.store(0, std::memory_order_relaxed);
        p->made.store(0, std::memory_order_relaxed);
        p->everything.clear();
        return p;
    }
    void* mem = ::mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return nullptr;
    // A new mapping reads as zeros, every field's first value: nothing is
    // written but the change lock, so the open touches one page.
    Page* p = std::launder(reinterpret_cast<Page*>(mem));
    if (!init_shared_mutex(&p->change_mu)) {
        ::munmap(mem, kPageBytes);
        return nullptr;
    }
    return p;
}

}  // namespace

std::shared_ptr<ChangeLog> ChangeLog::of_file(int fd) noexcept {
    try {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return nullptr;
        const std::pair<uint64_t, uint64_t> key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        std::lock_guard<std::mutex> g(registry_mu);
        if (!registry) {
            registry = new std::map<std::pair<uint64_t, uint64_t>, Entry>();
            spare_pages = new std::vector<Page*>();
        }
        auto it = registry->find(key);
        if (it != registry->end()) {
            if (auto log = it->second.log.lock(); log && !log->broken()) return log;
        }
        // Entries of files no object holds any more go as new ones come.
        for (auto e = registry->begin(); e != registry->end();)
            e = e->second.log.expired() ? registry->erase(e) : std::next(e);
        Page* page = new_page();
        if (!page) return nullptr;
        std::shared_ptr<ChangeLog> log(new ChangeLog(page));
        log->made_in_ = process_generation();
        log->forks_at_make_ = forks;
        (*registry)[key] = Entry{log, page};
        return log;
    } catch (...) {
        common::pass_forced_unwind();  // no Python runs here: bytes and locks only
        return nullptr;
    }
}

ChangeLog::ChangeLog(Page* page) : page_(page), count_(&page->count), broken_(&page->broken) {}

ChangeLog::~ChangeLog() {
    std::lock_guard<std::mutex> g(registry_mu);
    // A page no fork has shared since it was made is this process's alone:
    // kept for the next log (a broken one is not reused).
    if (made_in_ == process_generation() && forks_at_make_ == forks && !broken() && spare_pages &&
        spare_pages->size() < kSparePages) {
        spare_pages->push_back(page_);
        return;
    }
    ::munmap(page_, kPageBytes);
}

bool ChangeLog::changed_since(uint64_t picture, uint64_t begin, uint64_t end) const noexcept {
    const Page& p = *page_;
    // A writer that died while changing the ranges leaves the sequence odd:
    // past this many looks every picture counts as out of date.
    for (int looks = 0; looks < 1'000'000; ++looks) {
        const uint64_t s1 = p.seq.load(std::memory_order_acquire);
        if (s1 & 1) {
            sched_yield();
            continue;
        }
        if (p.broken.load(std::memory_order_relaxed)) return true;
        bool changed = false;
        if (p.count.load(std::memory_order_relaxed) > picture) {
            // The newest checkpoint at or before the picture.
            const uint64_t made = p.made.load(std::memory_order_relaxed);
            const uint64_t oldest = made > kCheckpoints ? made - kCheckpoints : 0;
            const RangeSet<kCheckpointRanges>* since = &p.everything;
            for (uint64_t k = made; k > oldest;) {
                const auto& c = p.checkpoints[--k % kCheckpoints];
                if (c.at.load(std::memory_order_relaxed) <= picture) {
                    since = &c.since;
                    break;
                }
            }
            changed = since->overlaps(begin, end);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (p.seq.load(std::memory_order_relaxed) == s1) return changed;
    }
    return true;
}

namespace {

// A new checkpoint at count `at`, gathering `since` (the changes after it
// so far). Caller holds the change lock, inside the odd sequence.
template <class Ranges>
void add_checkpoint(Page& p, uint64_t at, const Ranges* since) {
    const uint64_t made = p.made.load(std::memory_order_relaxed);
    auto& c = p.checkpoints[made % kCheckpoints];
    c.since.clear();
    if (since) {
        const uint32_t k = std::min(since->n.load(std::memory_order_relaxed), kCheckpointRanges);
        for (uint32_t i = 0; i < k; ++i)
            c.since.add(since->r[i].low.load(std::memory_order_relaxed), since->r[i].high.load(std::memory_order_relaxed));
    }
    c.at.store(at, std::memory_order_relaxed);
    p.made.store(made + 1, std::memory_order_relaxed);
}

uint64_t newest_checkpoint(const Page& p) {
    const uint64_t made = p.made.load(std::memory_order_relaxed);
    // A checkpoint at 0 is the log's own `everything`.
    return made == 0 ? 0 : p.checkpoints[(made - 1) % kCheckpoints].at.load(std::memory_order_relaxed);
}

// Makes the checkpoint a fork asked for, if it is newer than the newest.
// The request is a count at which no change was under way (the end of the
// last change then): every change after it is the one under way now, whose
// ranges `current` holds, or none. Caller holds the change lock, inside the
// odd sequence.
void serve_seal_request(Page& p) {
    const uint64_t at = p.seal_request.load(std::memory_order_acquire);
    if (at <= newest_checkpoint(p)) return;
    const uint64_t count = p.count.load(std::memory_order_relaxed);
    if (at == count) {
        add_checkpoint<RangeSet<kCheckpointRanges>>(p, at, nullptr);
    } else if (at == p.current_from.load(std::memory_order_relaxed)) {
        add_checkpoint(p, at, &p.current);
    } else {
        // Not a count this log can gather from: every byte counts as changed.
        RangeSet<1> all{};
        all.add(0, UINT64_MAX);
        add_checkpoint(p, at, &all);
    }
}

// The sequence goes odd around `change` (readers of changed_since retry).
template <class F>
void changing_ranges(Page& p, F&& change) {
    const uint64_t s = p.seq.load(std::memory_order_relaxed);
    p.seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    change();
    p.seq.store(s + 2, std::memory_order_release);
}

// The start and end of a change, change lock held.
void begin_change(Page& p) {
    p.current_from.store(p.count.load(std::memory_order_relaxed), std::memory_order_relaxed);
    p.current.clear();
}
void end_change(Page& p) {
    changing_ranges(p, [&] { serve_seal_request(p); });
    p.last_complete.store(p.count.load(std::memory_order_relaxed), std::memory_order_release);
}

// A checkpoint at the present count (a picture taken now). Caller holds
// the change lock.
void seal_locked(Page& p) {
    changing_ranges(p, [&] {
        serve_seal_request(p);
        const uint64_t count = p.count.load(std::memory_order_relaxed);
        if (count != newest_checkpoint(p)) add_checkpoint<RangeSet<kCheckpointRanges>>(p, count, nullptr);
    });
}

}  // namespace

void ChangeLog::seal() noexcept {
    Page& p = *page_;
    // Inside a use no change is under way, but the lock may be held by a
    // change waiting for this use: no seal then, and an old picture counts
    // the changes of an older seal too (it errs towards stale).
    if (held_use_of(p)) return;
    const bool held = p.change_owner.load(std::memory_order_relaxed) == this_thread_id();
    try {
        if (!held) lock_change(p);
    } catch (...) {
        common::pass_forced_unwind();
        return;
    }
    seal_locked(p);
    if (!held) unlock_change(p);
}

void ChangeLog::request_seal(Page* page) noexcept {
    Page& p = *page;
    const uint64_t at = p.last_complete.load(std::memory_order_acquire);
    uint64_t was = p.seal_request.load(std::memory_order_relaxed);
    while (was < at && !p.seal_request.compare_exchange_weak(was, at, std::memory_order_acq_rel)) {
    }
}

void ChangeLog::note(uint64_t low, uint64_t high) noexcept {
    Page& p = *page_;
    const int32_t me = this_thread_id();
    const bool held = p.change_owner.load(std::memory_order_relaxed) == me;
    if (!held) {
        try {
            // A change made inside a use would wait for itself: no such
            // path exists; should one appear, every picture goes stale
            // rather than the thread waiting for good.
            refuse_wait_inside_use(p, "a change of the file was noted");
            lock_change(p);
        } catch (...) {
            common::pass_forced_unwind();
            // Without the lock the ranges cannot be kept: every picture
            // counts as out of date from here on.
            mark_broken(p);
            return;
        }
        p.change_owner.store(me, std::memory_order_relaxed);
        begin_change(p);  // a note of its own is a change of its own
    }
    if (high <= low) high = low + 1;
    const uint64_t s = p.seq.load(std::memory_order_relaxed);
    p.seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    const uint64_t n = p.count.load(std::memory_order_relaxed) + 1;
    serve_seal_request(p);
    const uint64_t made = p.made.load(std::memory_order_relaxed);
    for (uint64_t k = made > kCheckpoints ? made - kCheckpoints : 0; k < made; ++k)
        p.checkpoints[k % kCheckpoints].since.add(low, high);
    p.everything.add(low, high);
    p.current.add(low, high);
    p.count.store(n, std::memory_order_relaxed);
    p.seq.store(s + 2, std::memory_order_release);
    if (!held) {
        end_change(p);
        p.change_owner.store(0, std::memory_order_relaxed);
        unlock_change(p);
    }
}

OpenerTicket ChangeLog::claim_opener() noexcept {
    for (uint32_t i = 0; i < kOpeners; ++i) {
        uint64_t w = page_->openers[i].load(std::memory_order_relaxed);
        while (!(w & 1)) {
            const uint64_t mine = (((w >> 1) + 1) << 1) | 1;
            if (page_->openers[i].compare_exchange_weak(w, mine, std::memory_order_acq_rel))
                return OpenerTicket{i, mine};
        }
    }
    return OpenerTicket{};
}

void ChangeLog::release_opener(const OpenerTicket& ticket) noexcept {
    if (ticket.place == OpenerTicket::kNone) return;
    uint64_t expected = ticket.word;
    page_->openers[ticket.place].compare_exchange_strong(expected, ticket.word & ~uint64_t{1},
                                                         std::memory_order_acq_rel);
}

bool ChangeLog::opener_open(const OpenerTicket& ticket) const noexcept {
    if (ticket.place == OpenerTicket::kNone) return true;
    return page_->openers[ticket.place].load(std::memory_order_acquire) == ticket.word;
}

// ---- ChangeHold --------------------------------------------------------

ChangeHold::ChangeHold(ChangeLog& log, std::atomic<uint64_t>* picture) {
    Page& p = *log.page_;
    if (p.change_owner.load(std::memory_order_relaxed) == this_thread_id())
        throw InternalError("internal error: a thread took the file's change lock twice");
    // The change begins once it holds the change lock with no use under way.
    // Both waits happen holding nothing (the rule of waits above); while the
    // change waits for uses, new ones stand back.
    bool waiting = false;
    try {
        for (;;) {
            if (!try_lock_change(p)) {
                wait_for_change_lock(p);
                continue;
            }
            if (p.busy_slots.load(std::memory_order_acquire) == 0) break;
            unlock_change(p);
            if (!waiting) {
                p.changes_waiting.fetch_add(1, std::memory_order_acq_rel);
                waiting = true;
            }
            wait_for_uses(p);
        }
    } catch (...) {
        if (waiting) lower_count(p.changes_waiting);
        throw;
    }
    if (waiting) lower_count(p.changes_waiting);
    p.change_owner.store(this_thread_id(), std::memory_order_relaxed);
    begin_change(p);
    log_ = &log;
    picture_ = picture;
}

ChangeHold::ChangeHold(ChangeHold&& other) noexcept : log_(other.log_), picture_(other.picture_) {
    other.log_ = nullptr;
}

ChangeHold::~ChangeHold() {
    if (!log_) return;
    Page& p = *log_->page_;
    end_change(p);
    if (picture_) picture_->store(p.count.load(std::memory_order_acquire), std::memory_order_release);
    p.change_owner.store(0, std::memory_order_relaxed);
    unlock_change(p);
}

// ---- UseHold -----------------------------------------------------------

UseHold::UseHold(ChangeLog& log, const std::function<void()>& check, std::atomic<uint64_t>* picture) {
    Page& p = *log.page_;
    if (held_use_of(p)) {
        // Inside a use of the same log no change can begin: the check needs
        // no lock, and the outer use's slot covers this one.
        HeldUse& outer = *held_use_of(p);
        check();
        if (picture) picture->store(p.count.load(std::memory_order_acquire), std::memory_order_release);
        ++outer.depth;
        log_ = &log;
        return;
    }
    refuse_too_many_held_logs();  // so that recording the claimed slot cannot fail
    std::chrono::steady_clock::time_point stood_back_since{};
    for (;;) {
        if (p.changes_waiting.load(std::memory_order_acquire) != 0) {
            const auto now = std::chrono::steady_clock::now();
            if (stood_back_since == std::chrono::steady_clock::time_point{}) stood_back_since = now;
            if (now - stood_back_since < kStandBackLimit) {
                wait_outside_outer_lock([] { std::this_thread::sleep_for(kStandBackPoll); });
                continue;
            }
            p.changes_waiting.store(0, std::memory_order_release);  // a writer that never came
        }
        if (!try_lock_change(p)) {
            wait_for_change_lock(p);
            continue;
        }
        if (claim_locked(p, log, check, picture)) return;
        // Every slot is in use: wait for one, holding nothing.
        wait_outside_outer_lock([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    }
}

bool UseHold::claim_locked(Page& p, ChangeLog& log, const std::function<void()>& check,
                           std::atomic<uint64_t>* picture) {
    struct Unlock {
        Page& p;
        ~Unlock() { unlock_change(p); }
    } unlock{p};
    check();
    for (uint32_t i = 0; i < kUseSlots; ++i) {
        auto& s = p.slots[i];
        if (s.busy.load(std::memory_order_acquire)) {
            // A slot whose user died holding it is this use's now.
            const int rc = pthread_mutex_trylock(&s.mu);
            if (rc == EOWNERDEAD) pthread_mutex_consistent(&s.mu);
            if (rc != EOWNERDEAD && rc != 0) continue;
        } else {
            if (!s.made.load(std::memory_order_acquire)) {
                if (!init_shared_mutex(&s.mu))
                    throw OsError("the lock shared with this file's other processes could not be made");
                s.made.store(1, std::memory_order_release);
            }
            s.busy.store(1, std::memory_order_release);
            p.busy_slots.fetch_add(1, std::memory_order_acq_rel);
            try {
                lock_robust(&s.mu);
            } catch (...) {
                free_slot(p, s);
                throw;
            }
        }
        if (picture) {
            // A picture taken at this count stays current for the whole
            // use (no change begins before it ends): an open's.
            picture->store(p.count.load(std::memory_order_relaxed), std::memory_order_release);
            seal_locked(p);
        }
        HeldUses& held = held_uses();
        held.use[held.n++] = HeldUse{&p, 1, i};  // room checked by the caller
        log_ = &log;
        return true;
    }
    return false;
}

UseHold::UseHold(UseHold&& other) noexcept : log_(other.log_) { other.log_ = nullptr; }

UseHold::~UseHold() {
    if (!log_) return;
    Page& p = *log_->page_;
    const uint32_t slot = note_use_ended(p);
    if (slot == UINT32_MAX) return;
    auto& s = p.slots[slot];
    free_slot(p, s);
    pthread_mutex_unlock(&s.mu);
}

}  // namespace common
