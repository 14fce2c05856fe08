/*
 * Keeps one atomic function pointer that is never null: set_user_warning_hook swaps it (null
 * restores the no-op), and warn_user calls the current one.
 */
#include "common/user_warning.h"

#include <atomic>

namespace common {

namespace {

void warn_nowhere(const std::string&) noexcept {}

std::atomic<UserWarningHook> hook{warn_nowhere};

}  // namespace

void set_user_warning_hook(UserWarningHook h) noexcept {
    hook.store(h ? h : warn_nowhere, std::memory_order_release);
}

void warn_user(const std::string& message) noexcept { hook.load(std::memory_order_acquire)(message); }

}  // namespace common
