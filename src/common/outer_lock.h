// The caller's outer lock: the lock an embedding holds around every call
// into the engine (the Python module's interpreter lock), which pure C++
// code lets go of while it waits or works long, through the hooks the
// embedding installs once (set_outer_lock_hooks). By default nothing is
// released.
//
// Rules (those of lib/interpreter_lock_py.h, which the Python face uses
// directly): open a scope with no engine lock held, take and release engine
// locks inside it, and end it with none held, so that no thread waits for
// the outer lock while it holds an engine lock. Code inside touches nothing
// the outer lock protects. Thread-safe; a scope belongs to the thread that
// opened it.
#pragma once

#include <cstdint>

namespace common {

// Work smaller than this keeps the outer lock: releasing and taking it back
// can cost more than the work (a waiting thread may hold it for a whole
// switch interval).
inline constexpr uint64_t kUnlockMinBytes = uint64_t{64} << 10;

// `release` lets go of the outer lock and returns what `reacquire` needs to
// take it back (null when there was nothing to let go). Neither throws;
// `reacquire` may never return when the embedding stops the thread (the
// Python module's hook at the interpreter's exit).
using OuterLockRelease = void* (*)() noexcept;
using OuterLockReacquire = void (*)(void*) noexcept;
void set_outer_lock_hooks(OuterLockRelease release, OuterLockReacquire reacquire) noexcept;

// Lets go of the outer lock for its lifetime when `release` is true (and
// the hooks find it held). Not copyable.
class OuterLockReleased {
public:
    explicit OuterLockReleased(bool release = true) noexcept;
    ~OuterLockReleased();
    OuterLockReleased(const OuterLockReleased&) = delete;
    OuterLockReleased& operator=(const OuterLockReleased&) = delete;

private:
    void* saved_ = nullptr;
};

}  // namespace common
