/*
 * Guards the narrowing to float32 by letting numpy scan the values for finite ones at or beyond
 * the rounding limit. Targets and source types that cannot overflow leave before any array is
 * scanned; the first offender ends the call with an error.
 */
#include "hdu_table/float_range_py.h"

#include <nanobind/stl/string.h>

#include <cstdint>

#include "common/errors.h"
#include "hdu_table/numpy_types_py.h"

namespace nb = nanobind;

namespace hdu_table::write_setup {

namespace {

// 2^128 - 2^103: the midpoint between the largest float32 and 2^128. Round
// to nearest, ties to even, takes it and everything above to infinity.
constexpr double kFloat32Overflow = 340282356779733661637539395458142568448.0;

}  // namespace

void refuse_float32_overflow(nb::handle values, const std::string& target_code, const std::string& prefix) {
    if (target_code != "f4" && target_code != "c8") return;
    nb::handle np = read::numpy_api().numpy;
    nb::object a = np.attr("asarray")(values);
    const std::string kind = nb::cast<std::string>(a.attr("dtype").attr("kind"));
    const uint64_t itemsize = nb::cast<uint64_t>(a.attr("dtype").attr("itemsize"));
    // float16/float32 and complex64 always fit; integers stay far below 2^128.
    if (!((kind == "f" && itemsize > 4) || (kind == "c" && itemsize > 8))) return;
    nb::list parts;
    // Complex input is tested as two real arrays, real parts first, so a bad real part is reported
    // even when an earlier element has a bad imaginary part.
    if (kind == "c") {
        parts.append(a.attr("real"));
        parts.append(a.attr("imag"));
    } else {
        parts.append(a);
    }
    for (nb::handle part : parts) {
        nb::object magnitude = np.attr("abs")(part);
        // Infinity also compares as at or above the limit, so the isfinite mask is what lets it
        // through.
        nb::object bad = np.attr("logical_and")(np.attr("isfinite")(part),
                                                 magnitude.attr("__ge__")(nb::float_(kFloat32Overflow)));
        if (PyObject_IsTrue(np.attr("any")(bad).ptr()) != 1) continue;
        // argmax on booleans gives the first True, and flattening both arrays makes that index fit
        // the values.
        nb::object first = part.attr("reshape")(-1)[np.attr("argmax")(bad.attr("reshape")(-1))];
        throw common::ValueError(prefix + "value " + nb::cast<std::string>(nb::str(first)) +
                                 " is out of range for the column (float32: -3.4028235e+38 .. 3.4028235e+38)");
    }
}

}  // namespace hdu_table::write_setup
