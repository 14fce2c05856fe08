// Python class ImageHDU: reads, getters, repr, writes.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "checksum/bind_checksum_py.h"
#include "common/keywords.h"
#include "hdu/noop_extend_py.h"
#include "hdu_image/assign_py.h"
#include "hdu_image/extend_py.h"
#include "hdu_image/image_hdu.h"
#include "hdu_image/read_py.h"
#include "hdu_image/write_py.h"
#include "lib/binders.h"
#include "lib/pyargs_py.h"
#include "common/text.h"

namespace nb = nanobind;
using hdu_image::ImageHDU;

namespace {

// Builds the repr text from the parsed metadata and a header snapshot. It takes no borrow itself,
// so the caller has to hold one, as the __repr__ binding does. The extname and unit lines appear
// only when their keyword is found; the other lines are there for each image, also one without
// axes.
nb::object image_repr(const ImageHDU& h) {
    auto meta = h.meta();
    // The stored type, not the one read() may return: with BITPIX 16 and BZERO 32768 this names
    // the signed 16-bit type, although a scaled read gives unsigned values.
    const char* code = hdu_image::bitpix_to_native_dtype(meta->bitpix);
    // One snapshot serves both keyword lookups, so EXTNAME and BUNIT come from the same state of
    // the header.
    auto cards = h.header_snapshot();
    auto extname = common::parse_string_keyword(cards, "EXTNAME");
    auto bunit = common::parse_string_keyword(cards, "BUNIT");
    std::string s = "  file: " + h.filename() + "\n";
    s += "  extension: " + std::to_string(h.index()) + "\n";
    s += "  type: IMAGE_HDU\n";
    if (extname) s += "  extname: " + *extname + "\n";
    s += "  image info:\n";
    s += std::string("    data type: ") + code + "\n";
    s += "    dims: " + common::list_text(meta->shape) + "\n";
    if (bunit) s += "    unit: " + *bunit + "\n";
    // The length is passed along so that a zero byte inside a name or unit would not cut the text
    // short.
    return nb::str(s.c_str(), s.size());
}

}  // namespace

// Registers ImageHDU as a subclass of hdu::HDU, which nanobind requires to be registered before
// this runs. The lambdas that touch the image first take h.borrow: shared for reads and for writes
// that keep the layout, exclusive for extend(). They then hand over to the read, assign, write or
// extend code.
void bind_hdu_image(nb::module_& m) {
    nb::class_<ImageHDU, hdu::HDU>(m, "ImageHDU",
        "A primary array or IMAGE extension. read() and hdu[...] give numpy arrays in numpy axis order "
        "(slowest axis first) with BSCALE/BZERO applied; write() and hdu[...] = values store them; extend() "
        "grows the slow axis. Every write goes to the file at once.")
        .def(
            "read",
            [](const ImageHDU& h, nb::handle scale, nb::handle mask_blank) {
                // Both flags are converted before the borrow is taken, so a refused argument
                // raises without the HDU being held.
                bool sc = pyargs::bool_arg(scale, "scale");
                bool mb = pyargs::bool_arg(mask_blank, "mask_blank");
                // Held until the lambda returns or throws, so it covers the whole read. extend()
                // takes the same borrow exclusively.
                common::SharedBorrow b(h.borrow);
                return hdu_image::read_image(h, sc, mb);
            },
            nb::kw_only(), nb::arg("scale") = true, nb::arg("mask_blank") = false,
            nb::sig("def read(self, *, scale: bool = True, mask_blank: bool = False) -> numpy.typing.NDArray[typing.Any]"),
            "Read the whole image into a new numpy array in numpy axis order. `scale`: apply BSCALE/BZERO "
            "(unsigned-integer BZERO gives uint arrays); False returns the stored values. `mask_blank`: return "
            "a numpy.ma.MaskedArray masking the BLANK pixels (integer images only). Raises ValueError for an "
            "HDU without axes (NAXIS=0), mask_blank on a float image or an unsupported BITPIX; OSError when "
            "the file is closed or tainted or the data unit cannot be read.")
        .def("__getitem__",
             [](const ImageHDU& h, nb::handle key) {
                 common::SharedBorrow b(h.borrow);
                 return hdu_image::read_image_selection(h, key);
             },
             nb::sig("def __getitem__(self, key: typing.SupportsIndex | slice | types.EllipsisType | tuple[typing.SupportsIndex | slice | types.EllipsisType, ...], /) -> typing.Any"))
        .def("__setitem__",
             [](const ImageHDU& h, nb::handle key, nb::handle value) {
                 // A shared borrow is enough for this write because item assignment changes
                 // neither the header nor the size of the data unit. Header changes from elsewhere
                 // are caught by the pin that each attempt of assign_image_selection takes.
                 common::SharedBorrow b(h.borrow);
                 // Checked before the key and value are looked at; assign_image_selection converts
                 // the whole value before it probes the storage itself, so a refusal here saves
                 // that work.
                 common::require_writable(h.files().storage, "item assignment");
                 hdu_image::assign_image_selection(h, key, value);
             },
             nb::sig("def __setitem__(self, key: typing.SupportsIndex | slice | types.EllipsisType | tuple[typing.SupportsIndex | slice | types.EllipsisType, ...], value: numpy.typing.ArrayLike, /) -> None"))
        .def("__delitem__",
             [](const ImageHDU&, nb::handle) -> void { throw common::NotImplementedError("can't delete item"); },
             nb::sig("def __delitem__(self, key: object, /) -> None"))
        .def("__len__",
             [](const ImageHDU& h) -> uint64_t {
                 common::SharedBorrow b(h.borrow);
                 auto meta = h.meta();
                 // The slowest axis comes first in shape, so its front is the numpy length. The
                 // empty case must be tested, since front() on an empty vector is undefined; an
                 // image without axes gives 0 here, where len() of a 0-d numpy array raises
                 // TypeError.
                 return meta->shape.empty() ? 0 : meta->shape.front();
             },
             nb::sig("def __len__(self) -> int"))
        .def("__repr__",
             [](const ImageHDU& h) {
                 common::SharedBorrow b(h.borrow);
                 return image_repr(h);
             },
             nb::sig("def __repr__(self) -> str"))
        .def_prop_ro("ndim",
                     [](const ImageHDU& h) -> uint64_t {
                         common::SharedBorrow b(h.borrow);
                         return h.meta()->shape.size();
                     },
                     "The number of axes (NAXIS) as an int. Raises OSError when the file is tainted.")
        .def_prop_ro("size",
                     [](const ImageHDU& h) -> nb::object {
                         common::SharedBorrow b(h.borrow);
                         auto meta = h.meta();
                         // Without this case the product below would keep its starting value and
                         // report 1 pixel for an image that has no axes.
                         if (meta->shape.empty()) return nb::int_(0);
                         // Python ints: the product of a hostile header may exceed 64 bits.
                         nb::object p = nb::int_(1);
                         // Two axes of 2^33 give 2^66 here, where a uint64_t product would wrap to
                         // 0. An axis of length 0 makes the result 0.
                         for (uint64_t d : meta->shape) p = p * nb::int_(d);
                         return p;
                     },
                     nb::for_getter(nb::sig("def size(self, /) -> int")),
                     "The number of pixels as an int (0 without axes). Raises OSError when the file is tainted.")
        .def_prop_ro("unit",
                     [](const ImageHDU& h) {
                         common::SharedBorrow b(h.borrow);
                         // An absent keyword comes back as an empty optional, which the
                         // nanobind/stl/optional.h caster turns into None.
                         return common::parse_string_keyword(h.header_snapshot(), "BUNIT");
                     },
                     "The BUNIT string, or None when the header has none. Raises OSError when the file is "
                     "tainted.")
        .def_prop_ro("dtype",
                     [](const ImageHDU& h) {
                         common::SharedBorrow b(h.borrow);
                         // The code carries no byte order mark (stored_array_from_sequence adds
                         // its own), so the dtype is in the machine's order even though the bytes
                         // on disk are big-endian.
                         const char* code = hdu_image::bitpix_to_native_dtype(h.meta()->bitpix);
                         return nb::module_::import_("numpy").attr("dtype")(code);
                     },
                     nb::for_getter(nb::sig("def dtype(self, /) -> numpy.dtype[typing.Any]")),
                     "The numpy dtype of the stored pixels, from BITPIX (never the scaled type read() may "
                     "return). Raises ValueError for an unsupported BITPIX, OSError when the file is tainted.")
        .def_prop_ro("shape",
                     [](const ImageHDU& h) {
                         common::SharedBorrow b(h.borrow);
                         nb::list l;
                         // Collected in a list first because the number of axes is known only at
                         // run time; the tuple is made from it at the end.
                         for (uint64_t d : h.meta()->shape) l.append(nb::int_(d));
                         return nb::tuple(l);
                     },
                     nb::for_getter(nb::sig("def shape(self, /) -> tuple[int, ...]")),
                     "The image shape as a tuple of ints in numpy axis order (slowest axis first; () without "
                     "axes). Raises OSError when the file is tainted.")
        .def_prop_ro("bitpix",
                     [](const ImageHDU& h) {
                         common::SharedBorrow b(h.borrow);
                         return h.meta()->bitpix;
                     },
                     "The BITPIX value as an int (8, 16, 32, 64, -32 or -64). Raises OSError when the file is "
                     "tainted.")
        // Typed as either context, since an ImageHDU may be a compressed one.
        .def("extending",
             [](const ImageHDU& h) { return hdu::make_noop_extend_context(nb::find(&h)); },
             nb::sig("def extending(self) -> NoopExtendContext | CompressedImageExtendContext"),
             "A context manager that yields this HDU, so code written for compressed images (whose "
             "extending() buffers extend() calls) runs unchanged; extend() writes at once here. Entering it "
             "raises OSError in a process forked from the one that opened the file, as extend() would.")
        .def(
            "write",
            [](const ImageHDU& h, nb::handle data, nb::handle start) {
                // Read once, before the borrow and outside the retried lambda, so each attempt
                // writes to the same box even if the caller's sequence could be read only once.
                auto st = hdu_image::extract_start(start);
                common::SharedBorrow b(h.borrow);
                common::require_writable(h.files().storage, "write");
                // An attempt that finds the header changed has to start over, so everything
                // derived from the header is computed inside the lambda and nothing is carried
                // from one attempt to the next.
                hdu::until_current("ImageHDU.write", [&] {
                    // The pin comes before the snapshot. A header change between the two then
                    // leaves the pin out of date and is noticed; in the reverse order old cards
                    // could be paired with a current pin.
                    const hdu::HeaderPin pin = hdu::pin_header(h);
                    auto cards = h.header_snapshot();
                    return hdu_image::write_image_data(cards, *h.offsets(), h.files().storage, data, st, pin);
                });
            },
            nb::arg("data"), nb::arg("start").none() = nb::none(),
            nb::sig("def write(self, data: numpy.typing.ArrayLike, start: collections.abc.Sequence[int] | None = None) -> None"),
            "Write a numpy array (or MaskedArray, masked pixels written as BLANK) into the image, whole or as a "
            "box at `start` (one offset per axis, numpy order); the header and the data size never change. "
            "Values are scaled back through BSCALE/BZERO. Raises ValueError when the dtype, number of axes or "
            "start does not fit or the box passes the image edge, values overflow BITPIX or the array is not "
            "C-contiguous; TypeError for a str start; OSError when the file is read-only, closed or tainted or "
            "the write fails.")
        .def(
            "extend",
            [](const ImageHDU& h, nb::handle data, nb::handle start) {
                auto st = hdu_image::extract_start(start);
                // Exclusive, unlike write(): growing the slow axis changes the shape and moves
                // later HDUs, which must not happen while another call on this HDU works from the
                // old layout.
                common::ExclusiveBorrow b(h.borrow);
                common::require_writable(h.files().storage, "extend");
                // An absent start means appending at the current end of the slow axis, whereas
                // write() takes it as the whole image.
                hdu_image::extend_image(h, data, st);
            },
            nb::arg("data"), nb::arg("start").none() = nb::none(),
            nb::sig("def extend(self, data: numpy.typing.ArrayLike, start: collections.abc.Sequence[int] | None = None) -> None"),
            "Grow the slow axis (numpy axis 0, the last NAXISn) as needed and write `data` there: at the "
            "current end when `start` is None, else at `start` (one offset per axis); later HDUs move. The "
            "other axes must fit the image. Raises ValueError when the dtype, number of axes or start does not "
            "fit or another axis would grow; TypeError for a str start; OSError when the file is read-only, "
            "closed or tainted or a write fails (a failure part-way taints the file).");
    // Has to follow the class_ statement above, since the class is looked up by name in the module
    // and the lookup would fail before it is registered.
    checksum::bind_checksum_methods_on<ImageHDU>(m.attr("ImageHDU"));
}
