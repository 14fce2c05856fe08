// Catch-all handlers and the forced unwinding of a thread being stopped.
//
// Before 3.14 the interpreter stops a thread at its exit with pthread_exit,
// which unwinds the thread's stack with abi::__forced_unwind. On a thread
// that runs Python code it may start inside any numpy or Python call the
// engine makes (such calls may let go of the interpreter lock and take it
// back themselves), and it must travel up untouched to the binding layer,
// whose error translator parks the thread for good
// (lib/interpreter_lock_py.h). A `catch (...)` on the way sees it like any
// exception: a handler that ends without rethrowing it makes the C library
// abort the process ("FATAL: exception not rethrown"), and a noexcept frame
// ends the process through std::terminate.
//
// So every `catch (...)` on a thread that may run Python code (the calling
// thread of every engine call, and so every task that may run on it) is one
// of:
//   - a cleanup that ends with `throw;` on every path (undoes, restores,
//     wakes waiters, joins): the unwinding goes on by itself and the handler
//     needs nothing more;
//   - a handler that keeps or drops the exception: its first statement is
//     one of the calls below, so that a forced unwind goes on at once.
//         } catch (...) {
//             errors[k] = common::kept_exception();  // rethrown later
//         }
//         } catch (...) {
//             common::pass_forced_unwind();          // dropped on purpose
//             set_taint(taint);
//         }
// A handler inside a noexcept function cannot pass the unwinding on (it
// would end at the function's edge, as fatally): its try block calls nothing
// that may run Python code (engine locks, whose waits park a stopped thread
// themselves, and bytes only); it uses pass_forced_unwind all the same, so
// that every catch-all reads alike. Threads the engine starts itself run no
// Python code and are never stopped that way.
#pragma once

#include <cxxabi.h>

#include <exception>

namespace common {

// Inside a `catch (...)` handler: whether the exception being handled is a
// forced unwind. It is no C++ exception, so std::current_exception() gives
// none for it (binding it to a reference, `catch (abi::__forced_unwind&)`,
// binds a null one, which the undefined-behaviour sanitizer reports).
inline bool handling_forced_unwind() noexcept { return !std::current_exception(); }

// Call first inside a `catch (...)` handler that does not rethrow: rethrows
// the exception being handled when it is a forced unwind; returns otherwise.
inline void pass_forced_unwind() {
    if (handling_forced_unwind()) throw;
}

// pass_forced_unwind(), then the exception being handled, to keep and
// rethrow later (std::rethrow_exception).
inline std::exception_ptr kept_exception() {
    pass_forced_unwind();
    return std::current_exception();
}

}  // namespace common
