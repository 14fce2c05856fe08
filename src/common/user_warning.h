// What the engine must tell the user where it cannot raise: a destructor
// that discards something the user asked for but never had written (the
// rows of a buffering context nobody exited). The text goes to the hook
// the embedding installs once (the Python module's issues a UserWarning,
// lib/warning_py.h); by default it goes nowhere.
//
// Call warn_user with no engine lock held: the hook runs the embedding's
// code (Python's warning filters and hooks), which may call the engine.
// Thread-safe.
#pragma once

#include <string>

namespace common {

using UserWarningHook = void (*)(const std::string& message) noexcept;
void set_user_warning_hook(UserWarningHook hook) noexcept;

// Hands `message` to the hook; never throws.
void warn_user(const std::string& message) noexcept;

}  // namespace common
