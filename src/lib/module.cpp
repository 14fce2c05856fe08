// The extension module `skyloom._engine`.
//
// NB_MODULE gives multi-phase initialisation with an exec slot, and (built
// with FREE_THREADED) the slot declaring the module safe without the GIL
// where the interpreter headers have it.
#include <nanobind/nanobind.h>

#include "common/borrow.h"
#include "lib/binders.h"
#include "lib/interpreter_lock_py.h"
#include "lib/warning_py.h"

namespace nb = nanobind;

namespace {

// The published order of the module's classes; `is_protected_key` follows.
constexpr const char* kClassOrder[] = {
    "FITS", "HDU", "ImageHDU", "CompressedImageHDU", "CompressedImageExtendContext",
    "NoopExtendContext", "TableHDU", "CompressedTableHDU", "CompressedTableAppendContext",
    "CompressedSingleColumnSubset", "CompressedColumnSubset", "ColumnSubset",
    "SingleColumnSubset", "TableIter", "AsciiTableHDU", "AsciiSingleColumnSubset",
    "AsciiColumnSubset", "FITSHeader", "FITSHeaderEdit", "Gzip1", "Gzip2", "Rice1",
    "Hcompress1", "Plio1", "Quantize",
};

// Re-insert the public names so the module dictionary lists them in the
// published order, whatever order the binders had to define them in.
void order_module_attributes(nb::module_& m) {
    nb::dict d = nb::borrow<nb::dict>(PyModule_GetDict(m.ptr()));
    for (const char* name : kClassOrder) {
        nb::object cls = d[name];
        nb::del(d[name]);
        d[name] = cls;
    }
    if (d.contains("is_protected_key")) {
        nb::object f = d["is_protected_key"];
        nb::del(d["is_protected_key"]);
        d["is_protected_key"] = f;
    }
}

// At exit the interpreter waits for its non-daemon threads with the main
// thread still running: a buffering context that the main thread's program
// left open would make a thread waiting for it wait forever. The hook that
// runs before that wait abandons them, so that the waiters get the refusal.
void abandon_main_thread_contexts_at_exit(nb::module_& m) {
    m.def("_abandon_thread_contexts", [] { common::abandon_this_threads_reservations(); });
    try {
        nb::module_ threading = nb::module_::import_("threading");
        if (nb::hasattr(threading, "_register_atexit"))
            threading.attr("_register_atexit")(m.attr("_abandon_thread_contexts"));
    } catch (const nb::python_error&) {
        // Imported while the interpreter already shuts down: nothing waits then.
    }
}

}  // namespace

NB_MODULE(_engine, m) {
    m.attr("__version__") = SKYLOOM_VERSION;  // from pyproject.toml, through CMake
    lib::install_outer_lock_hooks();
    lib::install_user_warning_hook();
    bind_errors(m);
    bind_published_callables(m);
    bind_fits(m);
    bind_hdu(m);
    bind_hdu_image(m);
    bind_hdu_image_compressed(m);
    bind_hdu_table(m);
    bind_hdu_table_compressed(m);
    bind_hdu_ascii_table(m);
    bind_header(m);
    bind_zimage(m);
    abandon_main_thread_contexts_at_exit(m);
    bind_exit_hook(m);
    order_module_attributes(m);
}
