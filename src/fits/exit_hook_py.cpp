// The module's hook at the process's exit: the engine's last word on the
// threads the interpreter stops and the objects they hold.
#include <nanobind/nanobind.h>

#include <chrono>

#include "common/exit_drain.h"
#include "fits/gz_writeback_py.h"
#include "hdu/buffering_context.h"
#include "lib/binders.h"
#include "lib/interpreter_lock_py.h"

namespace nb = nanobind;

namespace {

// The hook that runs at exit after the non-daemon threads are joined and
// before the interpreter stops the others:
//   - the engine calls those threads have under way finish (for at most
//     kCallsUnderWayAtExit), and their later calls stop at the door
//     (common/exit_drain.h), so that no thread is stopped inside the engine;
//   - the rows buffered in the contexts of those threads, never to be
//     written, are told of (hdu/buffering_context.h), and the changed .gz
//     files still open are written back (fits/gz_writeback_py.h): objects
//     those threads hold are never dropped;
//   - the binding layer reports, once the interpreter is gone, every object
//     of the module still alive as a leak: the sign of a reference counting
//     fault. Objects held by a thread that the interpreter stops (a daemon
//     thread still running) are no such fault, and the report would send
//     users hunting for a bug: it is kept for exits where no thread but
//     this one runs Python code.
constexpr auto kCallsUnderWayAtExit = std::chrono::seconds(10);

}  // namespace

void bind_exit_hook(nb::module_& m) {
    m.def("_end_engine_calls_at_exit", [] {
        common::begin_exit();
        {
            const lib::ByteWorkUnlocked unlocked;
            common::wait_for_calls_under_way(kCallsUnderWayAtExit);
        }
        hdu::tell_stopped_threads_contexts();
        fits::write_back_gz_files_at_exit();
        const nb::object me = nb::module_::import_("threading").attr("get_ident")();
        for (nb::handle ident : nb::module_::import_("sys").attr("_current_frames")())
            if (!ident.equal(me)) {
                nb::set_leak_warnings(false);
                return;
            }
    });
    try {
        nb::module_::import_("atexit").attr("register")(m.attr("_end_engine_calls_at_exit"));
    } catch (const nb::python_error&) {
        // Imported while the interpreter already shuts down: no hook runs then.
    }
}
