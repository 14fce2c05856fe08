// Python classes HDU (the base of every HDU class) and NoopExtendContext.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "hdu/hdu.h"
#include "hdu/noop_extend_py.h"
#include "header/live_header.h"
#include "lib/binders.h"

namespace nb = nanobind;

// Neither class binds a constructor, so Python code cannot create an HDU or a NoopExtendContext
// itself and receives instances made in C++. The lambdas take the HDU by const reference; even the
// two test hooks, which change the state of the file, reach that state through h.files().
void bind_hdu(nb::module_& m) {
    nb::class_<hdu::HDU>(m, "HDU", "Base class for every FITS Header-Data Unit (HDU).")
        .def_prop_ro("index", [](const hdu::HDU& h) { return h.index(); },
                     "The HDU's position in the file as an int (0 for the primary HDU).")
        // A new live view sharing this HDU's cards, generation, offsets and
        // file handles; no taint test.
        .def_prop_ro("header", [](const hdu::HDU& h) { return header::FITSHeader(header::HeaderHandles::of(h)); },
                     "A new FITSHeader: a live view of this HDU's header that reads and writes through to the "
                     "file (for a compressed HDU, the header of the table that stores it).")
        .def_prop_ro("extname", [](const hdu::HDU& h) {
            // The borrow lasts until the lambda returns and so covers the whole lookup. nanobind
            // turns the returned value into a Python object after that, when the borrow is gone.
            common::SharedBorrow b(h.borrow);
            return h.extname();
        }, "The EXTNAME string, or None when the header has none. Raises OSError when the file is tainted by an "
           "earlier failed write.")
        .def_prop_ro("extver", [](const hdu::HDU& h) {
            common::SharedBorrow b(h.borrow);
            return h.extver();
        }, "The EXTVER number as an int (1 when the header has none). Raises OSError when the file is tainted by "
           "an earlier failed write.")
        .def_prop_ro("has_data", [](const hdu::HDU& h) {
            common::SharedBorrow b(h.borrow);
            return h.has_data();
        }, "True when NAXIS and every NAXISn are positive, i.e. the HDU has a data unit. Raises OSError when the "
           "file is tainted by an earlier failed write.")
        .def("_force_taint", [](const hdu::HDU& h) { common::set_taint(h.files().taint); },
             nb::sig("def _force_taint(self) -> None"))
        // Test hook: after `n` more successful writes to this file every
        // write fails with OSError "injected write failure" (n < 0: off), a
        // write failure that comes at the same point on every file system.
        .def("_fail_writes_after", [](const hdu::HDU& h, int64_t n) {
            // The named local holds the file lock until the new count is set.
            auto a = common::lock_file(h.files().storage);
            common::open_storage(a).fail_writes_after_for_testing(n);
        }, nb::sig("def _fail_writes_after(self, n: int) -> None"))
        // Diagnostic hook: (header_start, header_blocks, data_start).
        .def_prop_ro("_offsets", [](const hdu::HDU& h) {
            uint64_t hs, hb, ds;
            {
                // One lock covers the three reads, so they describe a single layout and not a mix
                // from before and after a header change.
                auto a = common::lock_file(h.files().storage);
                const auto& o = *h.offsets();
                hs = o.hs(), hb = o.hb(), ds = o.ds();
            }
            // Building the tuple allocates Python objects, which can start a garbage collection
            // and run finalizers, so it waits until the block above has released the lock.
            return nb::make_tuple(hs, hb, ds);
        })
        .def("__repr__", [](const hdu::HDU& h) { return "<HDU #" + std::to_string(h.index()) + ">"; });

    // __exit__ returns false, so an exception raised in the with body carries on to the caller.
    nb::class_<hdu::NoopExtendContext>(m, "NoopExtendContext",
                                   "The context manager of appending()/extending() on HDUs whose writes need no "
                                   "buffering: entering yields the HDU, leaving does nothing. Entering raises "
                                   "OSError in a process forked from the one that opened the file, where every "
                                   "append is refused (open the file in that process to append).")
        .def("__enter__",
             [](hdu::NoopExtendContext& c) {
                 // This is a reference to the C++ object inside c.hdu, not a copy; the cast throws
                 // when c.hdu holds something other than an HDU.
                 const auto& h = nb::cast<const hdu::HDU&>(c.hdu);
                 // The check comes before the HDU is handed out: when __enter__ raises, Python
                 // runs neither the with body nor __exit__.
                 common::refuse_change_from_fork(*h.files().mutation, h.files().storage);
                 return c.hdu;
             },
             nb::sig("def __enter__(self) -> typing.Any"))
        .def("__exit__", [](hdu::NoopExtendContext&, nb::handle, nb::handle, nb::handle) { return false; },
             nb::arg("_exc_type").none(), nb::arg("_exc_value").none(), nb::arg("_exc_tb").none(),
             nb::sig("def __exit__(self, _exc_type: type[BaseException] | None, _exc_value: BaseException | None, "
                     "_exc_tb: types.TracebackType | None) -> None"));
}
