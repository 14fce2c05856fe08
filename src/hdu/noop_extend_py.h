// The context manager returned by extending() / appending() of the
// uncompressed HDU classes: entering yields the HDU, exiting does nothing
// (so an exception in the block propagates).
#pragma once

#include <nanobind/nanobind.h>

namespace hdu {

struct NoopExtendContext {
    nanobind::object hdu;
};

// A new NoopExtendContext holding `hdu_object`.
inline nanobind::object make_noop_extend_context(nanobind::handle hdu_object) {
    return nanobind::cast(NoopExtendContext{nanobind::borrow(hdu_object)});
}

}  // namespace hdu
