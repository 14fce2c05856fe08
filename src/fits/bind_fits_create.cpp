// FITS.create_image_hdu (and, with the table subsystems, the table
// creators): argument conversion, the exclusive borrow, then the body.
#include <nanobind/nanobind.h>

#include "fits/bind_fits_parts_py.h"
#include "fits/create_hdu_py.h"
#include "fits/create_table_py.h"
#include "lib/pyargs_py.h"

namespace nb = nanobind;

namespace fits {

// Adds the two creators to the class object that bind_fits made. Both convert their plain
// arguments first, then take the exclusive borrow, then call a body that does the work.
void bind_fits_create(nb::class_<FITS>& cls) {
    cls.def(
        "create_image_hdu",
        [](FITS& f, nb::handle dtype, nb::handle dims, nb::handle extname, nb::handle extver, nb::handle compress,
           nb::handle quantize, nb::handle blank) {
            // The conversions come before the borrow because they can run Python code of the
            // caller's objects, such as an __index__ method, which might use this same FITS. A bad
            // argument is also reported before the file is looked at.
            std::vector<int64_t> dims_v = pyargs::int64_list_arg(dims, "dims");
            // None becomes an empty optional, which keeps "not given" apart from real values:
            // blank=0 asks for a BLANK of 0, while blank=None asks for none.
            std::optional<std::string> extname_v = pyargs::opt_str_arg(extname, "extname");
            std::optional<int64_t> extver_v = pyargs::opt_int64_arg(extver, "extver");
            std::optional<int64_t> blank_v = pyargs::opt_int64_arg(blank, "blank");
            // Creating an HDU changes the file's list of HDUs, so the borrow is exclusive. It is
            // held until the lambda returns or throws, which covers both the check and the
            // creation.
            common::ExclusiveBorrow borrow(f.borrow);
            // Checked under the borrow and before the body runs, so a file that refuses changes is
            // reported under this method's name before the dtype or the compression settings are
            // examined.
            common::require_writable(f.files.storage, "create_image_hdu");
            // `dtype`, `compress` and `quantize` are passed on as raw Python handles, so what they
            // mean is worked out in the body, with the borrow already held.
            create_image_hdu(f, dtype, dims_v, extname_v, extver_v, compress, quantize, blank_v);
        },
        nb::arg("dtype"), nb::arg("dims"), nb::kw_only(), nb::arg("extname").none() = nb::none(),
        nb::arg("extver").none() = nb::none(), nb::arg("compress").none() = nb::none(),
        nb::arg("quantize").none() = nb::none(), nb::arg("blank").none() = nb::none(),
        nb::sig("def create_image_hdu(self, dtype: numpy.typing.DTypeLike, dims: collections.abc.Sequence[int], *, "
                "extname: str | None = None, extver: int | None = None, compress: str | Gzip1 | Gzip2 | Rice1 | Hcompress1 | Plio1 | None = None, "
                "quantize: Quantize | None = None, blank: int | None = None) -> None"),
        "Append a new image HDU (the primary array when the file has no HDU yet). An uncompressed image's "
        "data unit is zero-filled. A compressed image (`compress`) has no tiles until write() stores its "
        "pixels (extend() writes only the rows it adds, so dims with 0 rows suit it): reading it, or "
        "assigning a region of it, before then raises ValueError \"ZIMAGE tile 0 has no data in any of "
        "COMPRESSED_DATA / GZIP_COMPRESSED_DATA / UNCOMPRESSED_DATA\" (for a section, the first unwritten "
        "tile it touches). `dtype`: u1, i1, i2, u2, i4, u4, i8, u8, f4 or f8 (unsigned types other than u1 and i1 use "
        "BZERO); `dims`: the shape in numpy order (the first axis may be 0, to grow later with extend()). "
        "`extname`, `extver`: EXTNAME and EXTVER. `compress`: an algorithm name or a "
        "Gzip1/Gzip2/Rice1/Hcompress1/Plio1 object for a tile-compressed image; `quantize`: a Quantize for "
        "compressed float images; `blank`: the BLANK value of an integer image. Raises ValueError for an "
        "unsupported dtype, a bad dimension, blank on floats or out of range, quantize without compress or on "
        "integers, or settings the image cannot use; NotImplementedError for codec/dtype pairs not written "
        "(e.g. RICE_1 on i8); TypeError for arguments of the wrong type; OSError when the file is read-only "
        "or closed or a write fails.");

    // Follows the same steps as the image creator, but its many options are gathered in one
    // TableCreateArgs, and no writable check is made here before the body is called.
    cls.def(
        "create_table_hdu",
        [](FITS& f, nb::handle dtype, nb::handle nrows, nb::handle extname, nb::handle extver, nb::handle units,
           nb::handle var_dtypes, nb::handle bit_columns, nb::handle heap_format, nb::handle compress,
           nb::handle ztilelen) {
            // Converted ahead of the other options, so when several arguments are wrong the error
            // about nrows is the one raised. This step only needs an integer that fits in 64 bits.
            const int64_t n = pyargs::int64_arg(nrows, "nrows");
            // Turns the eight keyword options into one struct in a single call, still without a
            // borrow, so a failure here leaves the file alone.
            TableCreateArgs a = table_create_args(extname, extver, units, var_dtypes, bit_columns, heap_format,
                                                  compress, ztilelen);
            // The row count is not among the arguments of table_create_args, so it has to be set
            // separately before the struct is used.
            a.nrows = n;
            // Taken only once the options are converted, and held until the table has been created
            // or the call has failed.
            common::ExclusiveBorrow borrow(f.borrow);
            // `dtype` is still the caller's Python object at this point; the columns are derived
            // from it in the body, together with the options in `a`.
            create_table_hdu(f, dtype, a);
        },
        nb::arg("dtype"), nb::arg("nrows") = 0, nb::kw_only(), nb::arg("extname").none() = nb::none(),
        nb::arg("extver").none() = nb::none(), nb::arg("units").none() = nb::none(),
        nb::arg("var_dtypes").none() = nb::none(), nb::arg("bit_columns").none() = nb::none(),
        nb::arg("heap_format").none() = nb::none(), nb::arg("compress").none() = nb::none(),
        nb::arg("ztilelen").none() = nb::none(),
        nb::sig("def create_table_hdu(self, dtype: numpy.typing.DTypeLike, nrows: int = 0, *, extname: str | None = None, "
                "extver: int | None = None, units: collections.abc.Mapping[str, str] | None = None, "
                "var_dtypes: collections.abc.Mapping[str, numpy.typing.DTypeLike] | None = None, "
                "bit_columns: bool | collections.abc.Sequence[str] | None = None, heap_format: str | None = None, "
                "compress: bool | str | Gzip1 | Gzip2 | Rice1 | Hcompress1 | Plio1 | collections.abc.Mapping[str, str | Gzip1 | Gzip2 | Rice1 | Hcompress1 | Plio1] | None = None, "
                "ztilelen: int | None = None) -> None"),
        "Append a new binary table HDU of `nrows` zero-filled rows with one column per field of the numpy "
        "structured `dtype` (an empty primary HDU is written first when the file has none). `units`: {name: "
        "TUNIT}; `var_dtypes`: {name: element type} for object fields, which become variable-length columns "
        "with `heap_format` 'P' (default) or 'Q'; `bit_columns`: True, or names of bool fields to store as "
        "bits. `compress`: True for default codecs, an algorithm name or Gzip1/Gzip2/Rice1 object for all "
        "columns, or a {name: algorithm} dict; `ztilelen`: rows per tile (needs compress). Raises ValueError "
        "for a negative nrows, an unsupported field type, a bad heap_format, bit_columns or ztilelen, or a "
        "codec not allowed for a column; TypeError for arguments of the wrong type; OSError when the file is "
        "read-only or closed or a write fails.");
}

}  // namespace fits
