#include "lib/interpreter_lock_py.h"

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

}  // namespace

void install_outer_lock_hooks() noexcept {
    common::set_outer_lock_hooks(
        []() noexcept -> void* { return attached_thread_state() ? PyEval_SaveThread() : nullptr; },
        [](void* saved) noexcept {
            if (saved) PyEval_RestoreThread(static_cast<PyThreadState*>(saved));
        });
}

}  // namespace lib
