/*
 * Issues UserWarnings where nothing may raise, keeps an exception already in flight, and registers
 * that function as the common hook.
 */
#include "lib/warning_py.h"

#include "common/user_warning.h"

namespace lib {

void warn_unraisable(const std::string& message) noexcept {
    keeping_raised_exception([&] {
        if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) PyErr_WriteUnraisable(nullptr);
    });
}

void install_user_warning_hook() noexcept { common::set_user_warning_hook(warn_unraisable); }

}  // namespace lib
