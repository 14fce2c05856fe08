// FITS.create_image_hdu (and, with the table subsystems, the table
// creators): argument conversion, the exclusive borrow, then the body.
#include <nanobind/nanobind.h>

#include "fits/bind_fits_parts_py.h"
#include "fits/create_args_py.h"
#include "fits/create_hdu_py.h"

namespace nb = nanobind;

namespace fits {

void bind_fits_create(nb::class_<FITS>& cls) {
    cls.def(
        "create_image_hdu",
        [](FITS& f, nb::handle dtype, nb::handle dims, nb::handle extname, nb::handle extver, nb::handle compress,
           nb::handle quantize, nb::handle blank) {
            std::vector<int64_t> dims_v = args::int64_list_arg(dims, "dims");
            std::optional<std::string> extname_v = args::opt_str_arg(extname, "extname");
            std::optional<int64_t> extver_v = args::opt_int64_arg(extver, "extver");
            std::optional<int64_t> blank_v = args::opt_int64_arg(blank, "blank");
            common::ExclusiveBorrow borrow(f.borrow);
            create_image_hdu(f, dtype, dims_v, extname_v, extver_v, compress, quantize, blank_v);
        },
        nb::arg("dtype"), nb::arg("dims"), nb::kw_only(), nb::arg("extname").none() = nb::none(),
        nb::arg("extver").none() = nb::none(), nb::arg("compress").none() = nb::none(),
        nb::arg("quantize").none() = nb::none(), nb::arg("blank").none() = nb::none(),
        nb::sig("def create_image_hdu(self, dtype, dims, *, extname=None, extver=None, compress=None, "
                "quantize=None, blank=None) -> None"),
        "Append a new image HDU with a zero-filled data unit (the primary array when the file has no HDU yet).");
}

}  // namespace fits
