/*
 * Keeps the two process-wide hooks through which a scope lets go of the outer lock on construction
 * and takes it back on destruction; do-nothing defaults keep both pointers callable.
 */
#include "common/outer_lock.h"

#include <atomic>

namespace common {

namespace {

void* release_nothing() noexcept { return nullptr; }
void reacquire_nothing(void*) noexcept {}

std::atomic<OuterLockRelease> release_hook{release_nothing};
std::atomic<OuterLockReacquire> reacquire_hook{reacquire_nothing};

}  // namespace

void set_outer_lock_hooks(OuterLockRelease release, OuterLockReacquire reacquire) noexcept {
    release_hook.store(release ? release : release_nothing, std::memory_order_release);
    reacquire_hook.store(reacquire ? reacquire : reacquire_nothing, std::memory_order_release);
}

OuterLockReleased::OuterLockReleased(bool release) noexcept
    : saved_(release ? release_hook.load(std::memory_order_acquire)() : nullptr) {}

OuterLockReleased::~OuterLockReleased() {
    // Null means nothing was let go, by request or because the hook returned null, so nothing is
    // taken back.
    if (saved_) reacquire_hook.load(std::memory_order_acquire)(saved_);
}

}  // namespace common
