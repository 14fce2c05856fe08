// FITS.create_ascii_table_hdu: argument conversion, the exclusive borrow,
// then the body (create_hdu_py.h).
#include <nanobind/nanobind.h>

#include "fits/bind_fits_parts_py.h"
#include "fits/create_hdu_py.h"
#include "lib/pyargs_py.h"

namespace nb = nanobind;

namespace fits {

namespace {

// A dict, or None (an invalid handle stands for None).
nb::handle opt_dict_arg(nb::handle h, const char* name) {
    // The invalid handle carries the "not given" case on to the body, so both dict arguments need
    // only this one conversion.
    if (h.is_none()) return nb::handle();
    // A dict subclass passes PyDict_Check, while other mapping types are refused. Only the
    // container is checked here, not its keys or values.
    if (!PyDict_Check(h.ptr()))
        throw common::TypeError(std::string("argument '") + name + "' must be dict or None, not " +
                                pyargs::py_type_name(h));
    // The handle owns no reference. It is good only while the caller's argument keeps the dict
    // alive, which covers the call.
    return h;
}

}  // namespace

void bind_fits_create_ascii(nb::class_<FITS>& cls) {
    cls.def(
        "create_ascii_table_hdu",
        [](FITS& f, nb::handle dtype, nb::handle nrows, nb::handle extname, nb::handle extver, nb::handle units,
           nb::handle formats) {
            // All conversions that can throw TypeError come before the borrow, so a wrong argument
            // is reported without the FITS object being claimed.
            const int64_t nrows_v = pyargs::int64_arg(nrows, "nrows");
            std::optional<std::string> extname_v = pyargs::opt_str_arg(extname, "extname");
            std::optional<int64_t> extver_v = pyargs::opt_int64_arg(extver, "extver");
            nb::handle units_v = opt_dict_arg(units, "units");
            nb::handle formats_v = opt_dict_arg(formats, "formats");
            // The borrow is a local of the lambda and is held until it returns or throws, so it
            // spans the whole creation below.
            common::ExclusiveBorrow borrow(f.borrow);
            // An omitted extname or extver arrives as an empty optional, and omitted units or
            // formats as an invalid handle.
            create_ascii_table_hdu(f, dtype, nrows_v, extname_v, extver_v, units_v, formats_v);
        },
        nb::arg("dtype"), nb::arg("nrows") = 0, nb::kw_only(), nb::arg("extname").none() = nb::none(),
        nb::arg("extver").none() = nb::none(), nb::arg("units").none() = nb::none(),
        nb::arg("formats").none() = nb::none(),
        nb::sig("def create_ascii_table_hdu(self, dtype: numpy.typing.DTypeLike, nrows: int = 0, *, "
                "extname: str | None = None, extver: int | None = None, units: dict[str, str] | None = None, "
                "formats: dict[str, str] | None = None) -> None"),
        "Append a new ASCII table extension (an empty primary HDU first when the file has none) with `nrows` "
        "blank rows and one column per field of the numpy structured `dtype` (ints, floats and str). `units`: "
        "{name: TUNIT}; `formats`: {name: TFORM such as \"I10\", \"F12.4\", \"E15.7\", \"D25.17\" or \"A8\"}, chosen "
        "from the dtype for the others. Raises ValueError for a negative nrows, an unsupported field type or "
        "a bad format; TypeError for arguments of the wrong type (units and formats must be dicts); OSError "
        "when the file is read-only or closed or a write fails.");
}

}  // namespace fits
