// FITS.write_image and FITS.write: create an HDU from an array and fill it
// in one call, over the creation steps of create_image_hdu.
//
// An uncompressed image is checked whole before the HDU is created: the
// planned header with the header= steps applied to it, and the pixels
// converted and laid out for it; then header and pixels are appended as
// one change (run_creation), so a refused, failed or interrupted call
// leaves no new HDU. A compressed image has its header= steps applied to
// its new header first; its tiles are encoded and written in chunks, a
// few at a time, inside the same one change.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "fits/bind_fits_parts_py.h"
#include "fits/create_hdu.h"
#include "fits/create_hdu_py.h"
#include "hdu_image/image_meta.h"
#include "hdu_image/input_py.h"
#include "hdu_image/write_py.h"
#include "fits/create_table_py.h"
#include "header/card_text.h"
#include "header/convert_py.h"
#include "header/keywords.h"
#include "header/update.h"
#include "lib/pyargs_py.h"

namespace nb = nanobind;

namespace fits {

namespace {

// The steps of header.update(source) without the scaling keywords: BSCALE,
// BZERO and BLANK describe the stored pixels, which are already written;
// copied afterwards they would silently re-scale the new data. Collected
// (and the source validated) before anything is created.
std::vector<header::UpdateAction> header_steps_without_scaling(nb::handle source) {
    auto steps = header::collect_update_actions(source, false);
    // Erasing in place keeps the remaining steps in their order, which matters because they are
    // applied one after another.
    std::erase_if(steps, [](const header::UpdateAction& a) {
        // Only steps that set a keyword have a key to compare; the other kinds of step are kept as
        // they are.
        const auto* set = std::get_if<header::UpdateSet>(&a);
        if (!set) return false;
        // The key is normalized before the comparison, so that the test is against the keyword's
        // standard form and not the caller's spelling.
        const std::string k = header::normalize_keyword(set->key);
        return k == "BSCALE" || k == "BZERO" || k == "BLANK";
    });
    return steps;
}

// The arguments shared by write_image and write. The three handles are borrowed, so the struct
// must not outlive the call. They must be set, to None when not given: a default-constructed
// handle is not None, and write_image_body would take such a compress for a request to compress.
struct ImageWriteArgs {
    std::optional<std::string> extname;
    std::optional<int64_t> extver;
    std::optional<int64_t> blank;
    nb::handle compress;
    nb::handle quantize;
    nb::handle header;
};

// The body of write_image; the caller holds the FITS object's exclusive
// borrow.
nb::object write_image_body(FITS& f, nb::handle data, const ImageWriteArgs& args) {
    // Works in three stages: turn the input into an array and gather its type, shape and header
    // steps; plan and check; then append. The uncompressed branch does its checking here, the
    // compressed one hands everything to write_compressed_image_hdu.
    nb::module_ np = nb::module_::import_("numpy");
    // Lists and scalars become arrays here, while an ndarray or a subclass of it is passed through
    // as it is.
    nb::object a = np.attr("asanyarray")(data);
    nb::object dtype = a.attr("dtype");
    std::vector<int64_t> dims;
    // The lengths are in numpy order, slowest axis first; a 0-d array gives an empty list.
    for (nb::handle d : nb::tuple(a.attr("shape"))) dims.push_back(nb::cast<int64_t>(d));
    // An empty optional means no header was given, which differs from a header that yields no
    // steps. Collecting them now lets a bad source fail before the image is planned.
    std::optional<std::vector<header::UpdateAction>> steps;
    if (!args.header.is_none()) steps = header_steps_without_scaling(args.header);

    // The string form has a byte-order mark, a kind and an item size, for example "<f4" or ">i2",
    // and both branches choose the pixel type from it.
    const std::string dtype_str = nb::cast<std::string>(np.attr("dtype")(dtype).attr("str"));
    // Checked ahead of the branch, so that a bad extname is refused alike with and without
    // compression.
    if (args.extname) header::check_card_text("create_image_hdu", "extname", *args.extname);
    if (args.compress.is_none()) {
        // Planning only yields the cards; the HDU is appended further down, after all the steps
        // that can refuse the input.
        PlannedImage plan = plan_uncompressed_image(f, dtype_str, dims, args.extname, args.extver, args.quantize,
                                                    args.blank);
        // A working copy: plan.cards is replaced only once the header steps have succeeded, and
        // stays as planned when there are none.
        hdu::Cards cards = trimmed_cards(plan.cards);
        // The pixel type and shape are read back from the planned cards and not from the array, so
        // the pixels are laid out for the header that gets written.
        auto [bitpix, shape] = hdu_image::parse_image_hdu_shape(cards);
        // Both this object and the prepared write built from it are named locals because the
        // callback below uses them: they have to stay alive until append_planned_image returns.
        nb::object stored = hdu_image::prepare_input_pixels(a, cards);
        const hdu_image::PreparedWrite w = hdu_image::prepare_stored_write(bitpix, shape, stored, std::nullopt, 0);
        // The header= cards go into the new header itself: the HDU, its
        // pixels and its cards are one change.
        if (steps) {
            // The plan already holds extname and extver, so an EXTNAME or EXTVER step applied now
            // wins over the argument. The pixels were converted from the cards as they stood
            // before, which is why the scaling keywords had to be filtered out of the steps.
            header::apply_update_actions(cards, *steps);
            plan.cards = std::move(cards);
        }
        // The callback receives the storage and the offsets of the new HDU, which are not known
        // while the pixels are being prepared. It captures w by reference and is meant to run
        // within this call.
        append_planned_image(f, std::move(plan), [&](const common::SharedStorage& storage, const common::HduOffsets& at) {
            hdu_image::execute_stored_write(w, storage, at);
        });
        // The list is fetched after the append, so its last entry is the HDU just created. The
        // emptiness check guards the call to back().
        auto hdus = f.hdu_list();
        if (hdus.empty()) throw common::OsError("write_image: create_image_hdu did not append an HDU");
        return hdus.back();
    }
    // Compressed: the tiles are encoded and written as the HDU is appended.
    write_compressed_image_hdu(f, a, dtype_str, dims, args.extname, args.extver, args.compress, args.quantize,
                               args.blank, steps ? &*steps : nullptr);
    // As in the uncompressed branch, the new HDU is looked up as the last one once the append is
    // done.
    auto hdus = f.hdu_list();
    if (hdus.empty()) throw common::OsError("write_image: create_image_hdu did not append an HDU");
    return hdus.back();
}

using pyargs::py_type_name;

}  // namespace

// Binds three methods, of which write is a dispatcher: it sends plain arrays to write_image_body,
// the same body write_image uses, and table data to the Python method write_table. Each path takes
// the exclusive borrow exactly once, so a new path must not call a bound writer while holding it.
void bind_fits_writers(nb::class_<FITS>& cls) {
    cls.def(
        "write_image",
        [](FITS& f, nb::handle data, nb::handle extname, nb::handle extver, nb::handle compress, nb::handle quantize,
           nb::handle blank, nb::handle header) {
            // The plain arguments are converted before the borrow is taken, so a wrong type leaves
            // the object unclaimed.
            ImageWriteArgs a;
            a.extname = pyargs::opt_str_arg(extname, "extname");
            a.extver = pyargs::opt_int64_arg(extver, "extver");
            a.blank = pyargs::opt_int64_arg(blank, "blank");
            // These three are passed on unconverted: compress and quantize are interpreted by the
            // creation steps, header by the collection of its steps.
            a.compress = compress;
            a.quantize = quantize;
            a.header = header;
            // Held over the writable check and the whole body, which requires its caller to hold
            // it.
            common::ExclusiveBorrow borrow(f.borrow);
            common::require_writable(f.files.storage, "write_image");
            return write_image_body(f, data, a);
        },
        nb::arg("data"), nb::kw_only(), nb::arg("extname").none() = nb::none(), nb::arg("extver").none() = nb::none(),
        nb::arg("compress").none() = nb::none(), nb::arg("quantize").none() = nb::none(),
        nb::arg("blank").none() = nb::none(), nb::arg("header").none() = nb::none(),
        nb::sig("def write_image(self, data: numpy.typing.ArrayLike, *, extname: str | None = None, "
                "extver: int | None = None, compress: str | Gzip1 | Gzip2 | Rice1 | Hcompress1 | Plio1 | None = None, "
                "quantize: Quantize | None = None, blank: int | None = None, "
                "header: FITSHeader | collections.abc.Mapping[str, typing.Any] | None = None) -> ImageHDU"),
        "Append a new image HDU holding `data` (created as by create_image_hdu, with the same `extname`, "
        "`extver`, `compress`, `quantize` and `blank`) and return it. `header` (a FITSHeader, or a mapping "
        "of {key: value or (value, comment)}) adds its keywords to the new header before the HDU is "
        "written, as FITSHeader.update() would: a protected keyword (see is_protected_key: SIMPLE, "
        "XTENSION, EXTEND, BITPIX, NAXIS, NAXISn, PCOUNT, GCOUNT, CHECKSUM, DATASUM, the Z* keywords, ...) or "
        "a commentary key (COMMENT, HISTORY, \"\") in a mapping raises ValueError and nothing is written; "
        "from a FITSHeader the protected keywords are skipped and its COMMENT, HISTORY and blank cards are "
        "not copied. BSCALE, BZERO and BLANK are dropped from either source without a word, since they "
        "would re-describe the pixels just written (use `blank` for BLANK). EXTNAME and EXTVER in `header` "
        "replace `extname` and `extver`. Raises the errors of create_image_hdu and of ImageHDU.write (or "
        "CompressedImageHDU.write), and of FITSHeader.update for `header`.");

    cls.def(
        "write_table",
        [](FITS& f, nb::handle data, nb::handle names, nb::handle extname, nb::handle extver, nb::handle units,
           nb::handle var_dtypes, nb::handle bit_columns, nb::handle heap_format, nb::handle compress,
           nb::handle ztilelen, nb::handle header) {
            // The creation arguments are converted and bundled before the borrow; data, names and
            // header go to write_table as they came.
            const TableCreateArgs a = table_create_args(extname, extver, units, var_dtypes, bit_columns,
                                                        heap_format, compress, ztilelen);
            common::ExclusiveBorrow borrow(f.borrow);
            return write_table(f, data, names, a, header);
        },
        nb::arg("data").none(), nb::kw_only(), nb::arg("names").none() = nb::none(),
        nb::arg("extname").none() = nb::none(), nb::arg("extver").none() = nb::none(),
        nb::arg("units").none() = nb::none(), nb::arg("var_dtypes").none() = nb::none(),
        nb::arg("bit_columns").none() = nb::none(), nb::arg("heap_format").none() = nb::none(),
        nb::arg("compress").none() = nb::none(), nb::arg("ztilelen").none() = nb::none(),
        nb::arg("header").none() = nb::none(),
        nb::sig("def write_table(self, data: numpy.typing.ArrayLike | collections.abc.Mapping[str, numpy.typing.ArrayLike], "
                "*, names: collections.abc.Sequence[str] | None = None, extname: str | None = None, "
                "extver: int | None = None, units: collections.abc.Mapping[str, str] | None = None, "
                "var_dtypes: collections.abc.Mapping[str, numpy.typing.DTypeLike] | None = None, "
                "bit_columns: bool | collections.abc.Sequence[str] | None = None, heap_format: str | None = None, "
                "compress: bool | str | Gzip1 | Gzip2 | Rice1 | Hcompress1 | Plio1 | collections.abc.Mapping[str, str | Gzip1 | Gzip2 | Rice1 | Hcompress1 | Plio1] | None = None, "
                "ztilelen: int | None = None, header: FITSHeader | collections.abc.Mapping[str, typing.Any] | None = None) -> TableHDU"),
        "Append a new binary table holding `data` (a structured array, a {name: array} dict, or a list of "
        "arrays with `names`) and return it; the other arguments are those of create_table_hdu. `header` is "
        "applied as for write_image (protected or commentary keys of a mapping refused, those of a "
        "FITSHeader skipped; EXTNAME and EXTVER in it win), except that BSCALE, BZERO and BLANK are copied "
        "like any other keyword. The whole input is checked before the table is created. Raises ValueError for empty "
        "or unequal columns, names with a dict or missing for a list, and the errors of create_table_hdu and "
        "TableHDU.write.");

    cls.def(
        "write",
        [](nb::pointer_and_handle<FITS> self, nb::handle data, nb::handle extname, nb::handle header) -> nb::object {
            // Converted on both paths, so a wrong extname is reported before the data is looked
            // at, although only the image path uses the result.
            std::optional<std::string> extname_v = pyargs::opt_str_arg(extname, "extname");
            // This comes before the data is examined, so a file that cannot be written is reported
            // ahead of unsupported data.
            common::require_writable(self.p->files.storage, "write");
            // Stays invalid for an image; a valid object selects the table path.
            nb::object table_form;
            // A dict has no dtype, so it has to be recognized before the ndarray tests below.
            if (PyDict_Check(data.ptr())) {
                table_form = nb::borrow(data);
            } else {
                nb::module_ np = nb::module_::import_("numpy");
                // Stricter than write_image, which converts its input: a list is refused here
                // because it could mean an image or a set of columns.
                if (!nb::isinstance(data, np.attr("ndarray")))
                    throw common::ValueError(
                        "FITS.write() accepts a numpy ndarray (image or structured) or a {name: array} dict "
                        "(table); got " +
                        py_type_name(data) +
                        ".  For lists of arrays with names=, or any of the type-specific kwargs (compress=, "
                        "blank=, var_dtypes=, ...), use FITS.write_image() / FITS.write_table().");
                // numpy gives None as the fields of a plain dtype such as f4, and a mapping for a
                // structured one such as [("x", "f4")].
                if (!data.attr("dtype").attr("fields").is_none()) table_form = nb::borrow(data);
            }
            // Calling through the Python object makes write_table convert its arguments as for a
            // direct call, so the original extname handle is passed and not extname_v.
            if (table_form.is_valid()) {
                // The table writer takes the object's borrow itself.
                return self.h.attr("write_table")(table_form, nb::arg("extname") = extname, nb::arg("header") = header);
            }
            FITS& f = *self.p;
            // extver and blank are left as empty optionals, since write does not offer them.
            ImageWriteArgs a;
            a.extname = extname_v;
            // None has to be stored explicitly, because write_image_body tests compress with
            // is_none() to choose the uncompressed branch.
            a.compress = nb::none();
            a.quantize = nb::none();
            a.header = header;
            // Taken only now that the table path has returned: write_table claims the same borrow,
            // and an exclusive one cannot be held twice.
            common::ExclusiveBorrow borrow(f.borrow);
            return write_image_body(f, data, a);
        },
        nb::arg("data"), nb::kw_only(), nb::arg("extname").none() = nb::none(), nb::arg("header").none() = nb::none(),
        nb::sig("def write(self, data: numpy.typing.ArrayLike | collections.abc.Mapping[str, numpy.typing.ArrayLike], "
                "*, extname: str | None = None, header: FITSHeader | collections.abc.Mapping[str, typing.Any] | None = None) -> typing.Any"),
        "Append a new HDU holding `data` and return it: an image (write_image) for a plain ndarray, a binary table "
        "(write_table) for a structured ndarray or a {name: array} dict; `extname` and `header` are passed on, and "
        "`header` is handled as each of them handles it (an image drops BSCALE, BZERO and BLANK, a table keeps them). "
        "Raises ValueError for any other data, and the errors of write_image or write_table.");
}

}  // namespace fits
