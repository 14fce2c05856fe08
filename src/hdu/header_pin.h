// Keeping a read's metadata true while its byte work runs (and an in-place
// write's, one that changes no header: ImageHDU.write and item assignment).
//
// A read parses its metadata (shape, tile table, row layout) from the
// header first, with the interpreter lock held, and does its byte work
// later with that lock released (lib/interpreter_lock_py.h). Meanwhile
// another thread may commit a change that moves or re-lays the bytes the
// metadata describes (a compressed image rewritten, a column inserted).
// Every such change holds the file's mutation lock and raises the header
// generation, so a read that pins the generation before it takes its
// metadata, and holds the mutation lock shared over its byte work, sees
// either the state its metadata describes, or, told the header moved on,
// starts again with fresh metadata.
//
//   const hdu::HeaderPin pin = hdu::pin_header(h);   // before h.meta()
//   auto meta = h.meta();
//   ... allocate the output ...
//   hdu::PinnedRead hold(pin);                     // shared mutation lock
//   if (!hold.current()) ... start again ...
//   ... byte work ...
//
// Pure C++. The hold is a shared hold of the mutation lock: reads run
// together, and a compound change waits for them (and they for it). Take it
// with no engine lock held: before the card and storage locks, like every
// holder of the mutation lock.
// Through an object whose picture of the file may go out of date (another
// object's, or a forked child's: hdu/picture.h) it also holds a use of the
// file's change log, so the file's writer changes nothing meanwhile, and
// refuses first when that picture of the HDU no longer holds.
#pragma once

#include <cstdint>
#include <string>

#include "common/errors.h"
#include "common/sync.h"
#include "hdu/hdu.h"
#include "hdu/picture.h"

namespace hdu {

struct HeaderPin {
    common::SharedMutationLock mutation;
    Generation generation;
    uint64_t seen = 0;
    const HDU* hdu = nullptr;  // lives as long as the call that pinned it
};

inline HeaderPin pin_header(const HDU& h) {
    return HeaderPin{h.files().mutation, h.shared_generation(), h.generation(), &h};
}

// Holds the file's mutation lock shared for its lifetime ("file mutation
// lock poisoned" when poisoned), and through a watched object a use of the
// file's log (hdu/picture.h: its refusal when the picture is out of date).
class PinnedRead {
public:
    explicit PinnedRead(const HeaderPin& pin)
        : pin_(pin), use_(hold_use(*pin.hdu)), guard_(pin.mutation->mu.lock_shared()) {}
    // True when no header change was committed since the pin was taken.
    bool current() const { return pin_.generation->load(std::memory_order_acquire) == pin_.seen; }

private:
    const HeaderPin& pin_;
    // The use comes first and ends last: its wait lets go of the
    // interpreter lock, which no holder of the mutation lock may do.
    common::UseHold use_;
    common::PoisonMutex::Guard guard_;
};

// A shared hold of the file's mutation lock and, through a watched object,
// a use of the file's log, for an engine call that reads `h` and takes its
// header snapshot itself, under the hold (a checksum check).
struct ReadHold {
    common::UseHold use;  // taken first, ended last (PinnedRead)
    common::PoisonMutex::Guard mutation;
};
inline ReadHold hold_for_reading(const HDU& h) {
    common::UseHold use = hold_use(h);
    return ReadHold{std::move(use), h.files().mutation->mu.lock_shared()};
}

// The shared hold of the mutation lock alone, for a writer's reads before
// its change (the change itself refuses an object that may not make it).
inline common::PoisonMutex::Guard hold_for_reading(const FileHandles& files) {
    return files.mutation->mu.lock_shared();
}

// A call whose attempt finds the header changed since it began (another
// thread committed a change between its preparation and its byte work)
// reads and writes nothing and starts again. Only a change landing during
// every attempt, such as a Python callback of the input that edits the
// header each time it runs, makes this many in a row.
inline constexpr int kMaxStaleAttempts = 1000;

// Runs `attempt` until its result tests true (false, an empty optional or
// a null object: the header changed, nothing read or written). After
// kMaxStaleAttempts such results in a row: RuntimeError "{op}: the header
// changed during each of 1000 attempts; nothing was written, retry the
// call".
template <class Attempt>
auto until_current(const char* op, Attempt&& attempt) {
    for (int n = 1;; ++n) {
        auto result = attempt();
        if (result) return result;
        if (n == kMaxStaleAttempts)
            throw common::RuntimeError(std::string(op) + ": the header changed during each of " + std::to_string(n) +
                                       " attempts; nothing was written, retry the call");
    }
}

}  // namespace hdu
