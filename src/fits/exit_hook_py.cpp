// The module's hook at the process's exit: the engine's last word on the
// threads the interpreter stops and the objects they hold.
#include <nanobind/nanobind.h>

#include <atomic>
#include <chrono>
#include <string>

#include "common/exit_drain.h"
#include "common/user_warning.h"
#include "fits/gz_writeback_py.h"
#include "hdu/buffering_context.h"
#include "lib/binders.h"
#include "lib/interpreter_lock_py.h"

namespace nb = nanobind;

namespace {

// The hook that runs at exit after the non-daemon threads are joined and
// before the interpreter stops the others:
//   - the engine calls those threads have under way finish (for at most
//     calls_under_way_wait), and their later calls stop at the door
//     (common/exit_drain.h), so that no thread is stopped inside the engine;
//     a call still under way after the wait is cut short, and its file is
//     named in a warning;
//   - the rows buffered in the contexts of other threads, which none of
//     them will write any more, are dropped and told of
//     (hdu/buffering_context.h), and the changed .gz files still open are
//     written back (fits/gz_writeback_py.h): objects those threads hold
//     are never dropped;
//   - the binding layer reports, once the interpreter is gone, every object
//     of the module still alive as a leak: the sign of a reference counting
//     fault. Objects held by a thread that the interpreter stops (a daemon
//     thread still running), or by one of the parent's threads in a forked
//     child (which do not exist there), are no such fault, and the report
//     would send users hunting for a bug: it is kept for exits where no
//     thread but this one runs Python code and none did at the fork.
std::atomic<long> calls_under_way_wait_ms{10000};

// Whether other threads ran Python code when this process was forked
// (set in the parent before each fork, cleared there after it: only the
// child keeps it).
std::atomic<bool> other_threads_at_fork{false};

bool other_python_threads_alive() {
    const nb::object me = nb::module_::import_("threading").attr("get_ident")();
    for (nb::handle ident : nb::module_::import_("sys").attr("_current_frames")())
        if (!ident.equal(me)) return true;
    return false;
}

// "10 s", "0.25 s".
std::string seconds_text(long ms) {
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    return text + " s";
}

// The warning of a call that another thread had under way on `file` when the
// wait for it ended.
std::string cut_short_message(const std::string& file, long waited_ms) {
    const std::string on = file.empty() ? "" : " on '" + file + "'";
    return "a call" + on + " that another thread had under way was cut short at the interpreter's exit, which "
           "waited " + seconds_text(waited_ms) + " for it: if it was changing the file, the file is left as a "
           "writer killed part-way leaves it (the old file, the new one, or one that refuses to open as "
           "interrupted; an overwrite in place may leave some rows new and others old)";
}

void end_engine_calls_at_exit() {
    common::begin_exit();
    const long wait_ms = calls_under_way_wait_ms.load();
    bool finished;
    {
        const lib::ByteWorkUnlocked unlocked;
        finished = common::wait_for_calls_under_way(std::chrono::milliseconds(wait_ms));
    }
    if (!finished)
        for (const std::string& file : common::files_of_calls_under_way())
            common::warn_user(cut_short_message(file, wait_ms));
    hdu::tell_contexts_left_at_exit();
    fits::write_back_gz_files_at_exit();
    if (other_threads_at_fork.load() || other_python_threads_alive()) nb::set_leak_warnings(false);
}

}  // namespace

void bind_exit_hook(nb::module_& m) {
    m.def("_end_engine_calls_at_exit", end_engine_calls_at_exit);
    m.def(
        "_set_exit_wait_for_testing", [](double seconds) { calls_under_way_wait_ms.store(long(seconds * 1000)); },
        nb::arg("seconds"));
    m.def("_note_threads_before_fork", [] { other_threads_at_fork.store(other_python_threads_alive()); });
    m.def("_forget_threads_after_fork", [] { other_threads_at_fork.store(false); });
    try {
        nb::module_::import_("atexit").attr("register")(m.attr("_end_engine_calls_at_exit"));
        nb::module_ os = nb::module_::import_("os");
        if (nb::hasattr(os, "register_at_fork"))
            os.attr("register_at_fork")(nb::arg("before") = m.attr("_note_threads_before_fork"),
                                        nb::arg("after_in_parent") = m.attr("_forget_threads_after_fork"));
    } catch (const nb::python_error&) {
        // Imported while the interpreter already shuts down: no hook runs then.
    }
}
