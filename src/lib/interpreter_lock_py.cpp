#include "lib/interpreter_lock_py.h"

#include <unistd.h>

#include "common/outer_lock.h"

namespace lib {

namespace {

// The thread state through which this thread holds the interpreter lock,
// or null (the lock released, or a thread Python never saw); never fails.
PyThreadState* attached_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet();  // kept per thread from 3.12 on
#else
    // 3.11 keeps one process-wide "current" state, the lock holder's: it
    // is this thread's only when it is the state this thread registered.
    PyThreadState* mine = PyGILState_GetThisThreadState();
    return mine && mine == _PyThreadState_UncheckedGet() ? mine : nullptr;
#endif
}

// Takes the interpreter lock back. Once the interpreter is exiting, a
// thread that asks for it is stopped: before 3.14 by pthread_exit, whose
// forced unwinding would run from here through every engine frame of the
// call. Such a thread stops here instead, as 3.14 stops it inside the call.
void take_back(void* saved) noexcept {
    if (!saved) return;
    call_python_where_nothing_unwinds([saved] { PyEval_RestoreThread(static_cast<PyThreadState*>(saved)); });
}

}  // namespace

[[noreturn]] void park_stopped_thread() noexcept {
    for (;;) ::pause();
}

void stop_if_stopped_by_interpreter() noexcept {
    if (!attached_thread_state()) park_stopped_thread();
}

void install_outer_lock_hooks() noexcept {
    common::set_outer_lock_hooks(
        []() noexcept -> void* { return attached_thread_state() ? PyEval_SaveThread() : nullptr; }, take_back);
}

}  // namespace lib
