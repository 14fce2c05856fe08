// Python classes of the compression settings: Gzip1, Gzip2, Rice1,
// Hcompress1, Plio1 and Quantize. Each is bound directly on its immutable
// record (zimage/compression_config.h): keyword-only constructors that
// validate through the make_* functions, read-only getters, repr, equality
// and a hash consistent with it. No engine lock is ever taken here.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <functional>
#include <string>

#include "common/errors.h"
#include "lib/binders.h"
#include "lib/pyargs_py.h"
#include "zimage/compression_config.h"
#include "zimage/compression_config_py.h"

namespace nb = nanobind;
namespace cc = zimage::compression_config;

namespace {

using pyargs::py_type_name;

// An int argument as a signed 64-bit value (TypeError / OverflowError).
int64_t extract_i64(nb::handle obj, const char* where, const char* arg) {
    // The test is on the type, not on __index__: a float or a numpy integer is refused, while a
    // bool passes as 0 or 1 because it is a subclass of int. Callers that must refuse a bool need
    // a test of their own.
    if (!PyLong_Check(obj.ptr())) {
        throw common::TypeError(std::string(where) + ": argument '" + arg + "' must be an int, not " + py_type_name(obj));
    }
    int overflow = 0;
    // For an int outside the 64-bit range this call raises nothing; it returns -1 and sets
    // overflow to 1 or -1. The flag therefore has to be read before the value: 2**63 arrives here
    // as v == -1 with overflow == 1.
    const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow != 0) {
        throw common::OverflowError(std::string(where) + ": argument '" + arg + "' does not fit a signed 64-bit integer");
    }
    // -1 is also a legitimate value, so only a pending Python error tells a failed conversion from
    // the argument -1.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// None stays distinct from 0, which is a level of its own. Only the range of uint32_t is enforced
// here: 12 passes and is left to the make_gzip functions, while -1 and 4294967296 raise
// OverflowError.
std::optional<uint32_t> extract_level(nb::handle obj, const char* where) {
    if (obj.is_none()) return std::nullopt;
    if (!PyLong_Check(obj.ptr())) {
        throw common::TypeError(std::string(where) + ": argument 'level' must be an int or None, not " + py_type_name(obj));
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    // An int beyond 64 bits gets past the line above, since overflow sets no Python error, and is
    // caught here by the flag. The tests on v cover what fits in 64 bits but not in 32 unsigned
    // bits, so the cast below loses nothing.
    if (overflow != 0 || v < 0 || v > UINT32_MAX) {
        throw common::OverflowError(std::string(where) + ": argument 'level' must be None or an int in 0..4294967295");
    }
    return static_cast<uint32_t>(v);
}

// Checks the type only; whether the text is an acceptable heap format or method is decided by the
// make_* function that receives it, so an empty str passes through unchanged.
std::string extract_str(nb::handle obj, const char* where, const char* arg) {
    if (!PyUnicode_Check(obj.ptr())) {
        throw common::TypeError(std::string(where) + ": argument '" + arg + "' must be a str, not " + py_type_name(obj));
    }
    Py_ssize_t size = 0;
    // The buffer belongs to the str object, so it is copied before returning. Taking the size as
    // well keeps text with an embedded NUL whole. A str that has no UTF-8 form, such as a lone
    // surrogate, gives null with the Python error set, which is passed on.
    const char* text = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (text == nullptr) throw nb::python_error();
    return std::string(text, static_cast<size_t>(size));
}

// None gives no value, an empty sequence gives an empty vector, and the two must not be merged:
// the first asks for the algorithm's default, the second is a shape for make_* to judge. The order
// of the items is kept, and their sign and number are not examined here.
std::optional<std::vector<int64_t>> extract_tile_shape(nb::handle obj, const char* where) {
    if (obj.is_none()) return std::nullopt;
    // A str also satisfies PySequence_Check, so it has to be refused first. Otherwise '' would
    // turn into an empty shape, and '100' would fail on its first character with a message about
    // an item instead of the argument.
    if (PyUnicode_Check(obj.ptr())) {
        throw common::TypeError(std::string(where) +
                                   ": argument 'tile_shape' must be a sequence of ints, not str "
                                   "(a str is not accepted as a sequence)");
    }
    // Sets and generators stop here, as they are not sequences. A numpy array gets through, but
    // its items are numpy integers, which extract_i64 refuses below.
    if (!PySequence_Check(obj.ptr())) {
        throw common::TypeError(std::string(where) + ": argument 'tile_shape' must be a sequence of ints or None, not " +
                                   py_type_name(obj));
    }
    std::vector<int64_t> shape;
    // Each item goes through the strict int check, so (100, 2.5) raises TypeError saying
    // 'tile_shape' must be an int, not float. The message names the argument but not the position
    // of the item.
    for (nb::handle item : obj) shape.push_back(extract_i64(item, where, "tile_shape"));
    return shape;
}

// An int is accepted and converted, so level=4 and level=4.0 mean the same. numpy.float64 passes
// as a subclass of float; numpy.float32 does not. NaN and infinity are not stopped here:
// finiteness is a matter for make_quantize.
double extract_f64(nb::handle obj, const char* where, const char* arg) {
    if (!PyFloat_Check(obj.ptr()) && !PyLong_Check(obj.ptr())) {
        throw common::TypeError(std::string(where) + ": argument '" + arg + "' must be a float, not " + py_type_name(obj));
    }
    const double v = PyFloat_AsDouble(obj.ptr());
    // As with the integers, -1.0 may be a real argument (a fixed step of 1), so the error
    // indicator decides. An int too large for a double ends here with Python's own OverflowError.
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// Builds a new tuple at each read, in the stored order. A tuple rather than a list, so that a
// caller cannot take the result for something whose change would reach the record.
nb::object tile_shape_to_py(const cc::TileShape& shape) {
    if (!shape) return nb::none();
    nb::list items;
    for (uint64_t v : *shape) items.append(nb::int_(v));
    return nb::tuple(items);
}

// Tests for presence, not for truth: level 0 comes back as 0, and only an unset level becomes
// None.
nb::object level_to_py(const std::optional<uint32_t>& level) {
    if (!level) return nb::none();
    return nb::int_(*level);
}

// repr, ==, != and hash for a record type T.
template <class T, class Class>
void def_value_protocol(Class& cls) {
    // This text is also what __hash__ is computed from, so a change to cc::repr changes the hashes
    // too.
    cls.def("__repr__", [](const T& self) { return cc::repr(self); },
            nb::sig("def __repr__(self) -> str"));
    // For an object of another type the answer is NotImplemented rather than False: Python then
    // asks the other operand and finally falls back to identity. Gzip1() == Gzip2() thus ends as
    // False without an error.
    cls.def("__eq__", [](const T& self, nb::handle other) -> nb::object {
        if (!nb::isinstance<T>(other)) return nb::not_implemented();
        return nb::bool_(self == nb::cast<const T&>(other));
    },
            nb::sig("def __eq__(self, other: object, /) -> bool"));
    cls.def("__ne__", [](const T& self, nb::handle other) -> nb::object {
        if (!nb::isinstance<T>(other)) return nb::not_implemented();
        return nb::bool_(!(self == nb::cast<const T&>(other)));
    },
            nb::sig("def __ne__(self, other: object, /) -> bool"));
    // Equal records have to give the same text, or dicts and sets would not find them; keep this
    // in mind when a field is added to the comparison or to the repr. The shift by one drops the
    // lowest bit and leaves the top bit clear, so that the unsigned hash fits Py_ssize_t without
    // turning negative.
    cls.def("__hash__", [](const T& self) {
        return static_cast<Py_ssize_t>(std::hash<std::string>{}(cc::repr(self)) >> 1);
    });
}

// For records that have both tile_shape and heap_format. Quantize has neither and does not use it.
template <class T, class Class>
void def_common_getters(Class& cls) {
    cls.def_prop_ro(
        "tile_shape", [](const T& self) { return tile_shape_to_py(self.tile_shape); },
        nb::for_getter(nb::sig("def tile_shape(self, /) -> tuple[int, ...] | None")),
        "The tile shape as a tuple of ints in numpy axis order (slowest axis first), or None for the "
        "algorithm's default at creation time.");
    cls.def_prop_ro(
        "heap_format", [](const T& self) { return std::string(1, self.heap_format); },
        "The heap descriptor format as a str: 'P' (32-bit descriptors) or 'Q' (64-bit).");
}

constexpr const char* kLevelDoc =
    "The DEFLATE level, an int 0..9, or None for the codec default (6). None on HDUs read back from a file, since a "
    "gzip stream does not record its level.";

// One body for both gzip classes, whose arguments are the same. They differ in the make function,
// chosen by the type G, and in the ZCMPTYPE text, chosen by `name`; the two must agree at each
// call.
template <class G>
void bind_gzip(nb::module_& m, const char* name, const char* doc) {
    nb::class_<G> cls(m, name, doc);
    // The constructor's lambda outlives this function, so it captures its own copy of this string;
    // a pointer into the local one would dangle. For Gzip1 the messages then begin with "Gzip1():
    // argument ...".
    const std::string where = std::string(name) + "()";
    cls.def(
        "__init__",
        [where](G* self, nb::handle tile_shape, nb::handle heap_format, nb::handle level) {
            // The arguments arrive as plain handles, so these helpers choose the error and its
            // wording. All conversion and validation comes before the object is constructed, and a
            // throw leaves no record behind. With several bad arguments, the first in this order
            // is reported: tile_shape, heap_format, level.
            const auto shape = extract_tile_shape(tile_shape, where.c_str());
            const std::string heap = extract_str(heap_format, where.c_str(), "heap_format");
            const auto lv = extract_level(level, where.c_str());
            // Settled at compile time, so each class is built only by its own make function. Any G
            // other than Gzip1 takes the second branch; a third gzip type would need a case here.
            if constexpr (std::is_same_v<G, cc::Gzip1>) {
                // `self` points to storage that nanobind has allocated but not initialised, hence
                // placement new; an assignment would treat raw memory as a live record.
                new (self) G(cc::make_gzip1(shape, heap, lv));
            } else {
                new (self) G(cc::make_gzip2(shape, heap, lv));
            }
        },
        nb::kw_only(), nb::arg("tile_shape") = nb::none(), nb::arg("heap_format") = "P", nb::arg("level") = nb::none(),
        nb::sig("def __init__(self, *, tile_shape: collections.abc.Sequence[int] | None = None, heap_format: str = 'P', level: int | None = None) -> None"),
        "Configure gzip tile compression for create_image_hdu/create_table_hdu(compress=...). "
        "`tile_shape`: None for the algorithm's default, or a non-empty sequence of positive ints in numpy axis "
        "order (slowest axis first). `heap_format`: 'P' (32-bit heap descriptors, the default) or 'Q' (64-bit), "
        "either case. `level`: the DEFLATE level 0..9 (0 stores, 9 compresses best), or None "
        "for the codec default 6. Raises ValueError for an empty or non-positive tile shape, another heap "
        "format or a level above 9; TypeError for arguments of the wrong type (a str tile shape included); "
        "OverflowError for a negative level.");
    def_common_getters<G>(cls);
    cls.def_prop_ro("level", [](const G& self) { return level_to_py(self.level); },
                    nb::for_getter(nb::sig("def level(self, /) -> int | None")), kLevelDoc);
    // Compares the Python class name, not G: "Gzip1" gives GZIP_1 and any other name gives GZIP_2,
    // so renaming the class would change this text. Only the pointer is captured, so `name` must
    // live as long as the class; the callers pass string literals.
    cls.def_prop_ro("zcmptype", [name](const G&) { return std::string(name) == "Gzip1" ? "GZIP_1" : "GZIP_2"; },
                    "The ZCMPTYPE text of this algorithm as a str (\"GZIP_1\", \"RICE_1\", ...).");
    def_value_protocol<G>(cls);
}

}  // namespace

// Registers the six classes on `m`. They share no base class; what they have in common comes from
// the templates above. The constructors below follow the gzip pattern: extract each argument,
// validate in make_*, then placement new.
void bind_zimage(nb::module_& m) {
    bind_gzip<cc::Gzip1>(m, "Gzip1",
                         "GZIP_1 tile compression: each tile is one gzip stream over its big-endian pixel bytes, "
                         "without preprocessing.");
    bind_gzip<cc::Gzip2>(m, "Gzip2",
                         "GZIP_2 tile compression: like GZIP_1 after a byte-plane shuffle (the most significant "
                         "bytes of all pixels first, then the next bytes, ...). For 1-byte pixels identical to "
                         "GZIP_1.");

    nb::class_<cc::Rice1> rice(m, "Rice1",
                               "RICE_1 tile compression: Rice coding of the differences between neighbouring "
                               "pixels in blocks of `blocksize` pixels, for 1-, 2- and 4-byte integers. 8-byte "
                               "integer images are refused (use GZIP_2 for them).");
    rice.def(
        "__init__",
        [](cc::Rice1* self, nb::handle tile_shape, nb::handle heap_format, nb::handle blocksize) {
            // The literal has static storage, so this lambda needs no captured copy of the name,
            // unlike the one in bind_gzip.
            const auto shape = extract_tile_shape(tile_shape, "Rice1()");
            const std::string heap = extract_str(heap_format, "Rice1()", "heap_format");
            // Read as signed 64-bit, wider than the permitted range, so that 0, -1 or 4294967296
            // reaches make_rice1 and is judged there as a value. Only an int beyond 64 bits raises
            // OverflowError here.
            const int64_t bs = extract_i64(blocksize, "Rice1()", "blocksize");
            new (self) cc::Rice1(cc::make_rice1(shape, heap, bs));
        },
        nb::kw_only(), nb::arg("tile_shape") = nb::none(), nb::arg("heap_format") = "P", nb::arg("blocksize") = 32,
        nb::sig("def __init__(self, *, tile_shape: collections.abc.Sequence[int] | None = None, heap_format: str = 'P', blocksize: int = 32) -> None"),
        "Configure RICE_1 tile compression for create_image_hdu/create_table_hdu(compress=...). "
        "`tile_shape`: None for the algorithm's default, or a non-empty sequence of positive ints in numpy axis "
        "order (slowest axis first). `heap_format`: 'P' (32-bit heap descriptors, the default) or 'Q' (64-bit), "
        "either case. `blocksize`: pixels per Rice block, 1..4294967295 (default 32). "
        "Raises ValueError for an empty or non-positive tile shape, another heap format or a block size "
        "out of range; TypeError for arguments of the wrong type.");
    def_common_getters<cc::Rice1>(rice);
    rice.def_prop_ro("blocksize", [](const cc::Rice1& self) { return self.blocksize; }, "Pixels per Rice block, an int (32 unless given).");
    rice.def_prop_ro("zcmptype", [](const cc::Rice1&) { return "RICE_1"; }, "The ZCMPTYPE text of this algorithm as a str (\"GZIP_1\", \"RICE_1\", ...).");
    def_value_protocol<cc::Rice1>(rice);

    nb::class_<cc::Hcompress1> hc(m, "Hcompress1",
                                  "HCOMPRESS_1 tile compression: a 2-D H-transform with quadtree bit-plane coding. "
                                  "`scale` 0 or 1 is lossless, larger values are lossy; `smooth` enables a "
                                  "smoothing pass on read, without effect at scale <= 1. Tiles must be 2-D.");
    hc.def(
        "__init__",
        [](cc::Hcompress1* self, nb::handle tile_shape, nb::handle heap_format, nb::handle scale, nb::handle smooth) {
            // The shared helper knows nothing of the 2-D rule: (10, 20, 30) passes it, and the
            // number of axes is left to make_hcompress1.
            const auto shape = extract_tile_shape(tile_shape, "Hcompress1()");
            const std::string heap = extract_str(heap_format, "Hcompress1()", "heap_format");
            const int64_t sc = extract_i64(scale, "Hcompress1()", "scale");
            // Stricter than the int arguments: 0 and 1 are refused, while a Python bool or a numpy
            // boolean is taken. This helper comes from pyargs, so its message starts at "argument
            // 'smooth'" without the "Hcompress1()" in front.
            const bool sm = pyargs::bool_arg(smooth, "smooth");
            new (self) cc::Hcompress1(cc::make_hcompress1(shape, heap, sc, sm));
        },
        nb::kw_only(), nb::arg("tile_shape") = nb::none(), nb::arg("heap_format") = "P", nb::arg("scale") = 0,
        nb::arg("smooth") = false,
        nb::sig("def __init__(self, *, tile_shape: collections.abc.Sequence[int] | None = None, heap_format: str = 'P', scale: int = 0, smooth: bool = False) -> None"),
        "Configure HCOMPRESS_1 tile compression for create_image_hdu(compress=...). `tile_shape`: None for the "
        "default, or two positive ints (rows, columns). `heap_format`: 'P' (the default) or 'Q', either case. "
        "`scale`: 0..2147483647; 0 or 1 is lossless, larger values are lossy. `smooth`: smooth lossy tiles when "
        "read. Raises ValueError for a tile shape that is empty, not 2-D or not positive, another heap format "
        "or a scale out of range; TypeError for arguments of the wrong type.");
    def_common_getters<cc::Hcompress1>(hc);
    hc.def_prop_ro("scale", [](const cc::Hcompress1& self) { return self.scale; }, "The digitizing scale, an int (0 or 1: lossless; larger: lossy).");
    hc.def_prop_ro("smooth", [](const cc::Hcompress1& self) { return self.smooth; }, "True when lossy tiles are smoothed on read (no effect at scale <= 1).");
    hc.def_prop_ro("zcmptype", [](const cc::Hcompress1&) { return "HCOMPRESS_1"; },
                   "The ZCMPTYPE text of this algorithm as a str (\"GZIP_1\", \"RICE_1\", ...).");
    def_value_protocol<cc::Hcompress1>(hc);

    nb::class_<cc::Plio1> plio(m, "Plio1",
                               "PLIO_1 tile compression: the IRAF pixel-list code for non-negative integer masks "
                               "(values 0..2**27-1) with ZBITPIX 8, 16 or 32, stored as 16-bit integers (TFORM1 "
                               "1PI or 1QI); read and written.");
    plio.def(
        "__init__",
        [](cc::Plio1* self, nb::handle tile_shape, nb::handle heap_format) {
            const auto shape = extract_tile_shape(tile_shape, "Plio1()");
            const std::string heap = extract_str(heap_format, "Plio1()", "heap_format");
            // There is nothing to set beyond the two common arguments. The limit on mask values
            // cannot be tested at this point, as the constructor sees no pixels.
            new (self) cc::Plio1(cc::make_plio1(shape, heap));
        },
        nb::kw_only(), nb::arg("tile_shape") = nb::none(), nb::arg("heap_format") = "P",
        nb::sig("def __init__(self, *, tile_shape: collections.abc.Sequence[int] | None = None, heap_format: str = 'P') -> None"),
        "Configure PLIO_1 tile compression for create_image_hdu(compress=...). "
        "`tile_shape`: None for the algorithm's default, or a non-empty sequence of positive ints in numpy axis "
        "order (slowest axis first). `heap_format`: 'P' (32-bit heap descriptors, the default) or 'Q' (64-bit), "
        "either case. Raises ValueError for an empty or "
        "non-positive tile shape or another heap format; TypeError for arguments of the wrong type.");
    def_common_getters<cc::Plio1>(plio);
    plio.def_prop_ro("zcmptype", [](const cc::Plio1&) { return "PLIO_1"; }, "The ZCMPTYPE text of this algorithm as a str (\"GZIP_1\", \"RICE_1\", ...).");
    def_value_protocol<cc::Plio1>(plio);

    // Not a tile algorithm but a companion to one, passed as quantize= rather than compress=. It
    // therefore has no common getters and no zcmptype.
    nb::class_<cc::Quantize> qz(
        m, "Quantize",
        "Quantization of floating-point tiles to 32-bit integers with the step noise / `level` (a negative level "
        "fixes the step at -level). `method` selects no dithering ('no_dither'), subtractive dithering "
        "('dither1') or subtractive dithering that also keeps exact zeros exact ('dither2'). Pass quantize=None "
        "instead to store float tiles losslessly. `seed` (0..10000) is recorded as ZDITHER0; image creation "
        "records 1 for any seed below 2, so the default 0 gives 1, and larger seeds unchanged.");
    qz.def(
        "__init__",
        [](cc::Quantize* self, nb::handle level, nb::handle method, nb::handle seed) {
            // The sign carries meaning and must survive: with noise 12.0, level 4.0 gives a step
            // of 3.0, whereas level -0.5 gives a step of 0.5 whatever the noise.
            const double lv = extract_f64(level, "Quantize()", "level");
            const std::string me = extract_str(method, "Quantize()", "method");
            const int64_t sd = extract_i64(seed, "Quantize()", "seed");
            new (self) cc::Quantize(cc::make_quantize(lv, me, sd));
        },
        nb::kw_only(), nb::arg("level") = 4.0, nb::arg("method") = "dither1", nb::arg("seed") = 0,
        nb::sig("def __init__(self, *, level: float = 4.0, method: str = 'dither1', seed: int = 0) -> None"),
        "Configure the quantization of float tiles for create_image_hdu(quantize=...). `level`: a finite "
        "float; the step is the tile's noise / level (a negative level fixes the step at -level). `method`: "
        "'no_dither', 'dither1' (default) or 'dither2' (also 'nodither', 'dither_1', "
        "'subtractive_dither_1', ...; case and surrounding blanks ignored). `seed`: the ZDITHER0 seed, "
        "0..10000. Raises ValueError for an unknown method, a level that is not finite or a seed out of "
        "range; TypeError for arguments of the wrong type.");
    qz.def_prop_ro("level", [](const cc::Quantize& self) { return self.level; }, "The noise divisor as a float: the step is noise / level, or -level when negative.");
    // The record keeps the method as a parsed value, not as the text given, so an alias such as
    // 'dither_1' reads back as 'dither1'.
    qz.def_prop_ro(
        "method", [](const cc::Quantize& self) { return std::string(cc::quantize_method_text(self.method)); },
        "The dither method as a str: 'no_dither', 'dither1' or 'dither2'.");
    // Returns the record's seed as it stands; the replacement of seeds below 2 by 1 belongs to
    // image creation and is not applied here.
    qz.def_prop_ro("seed", [](const cc::Quantize& self) { return self.seed; }, "The dither seed, an int 0..10000, recorded as ZDITHER0 (1 for seeds below 2).");
    // Derived from the same field as `method`, only in the spelling used in the header, so the two
    // getters cannot disagree: 'dither1' there is SUBTRACTIVE_DITHER_1 here.
    qz.def_prop_ro(
        "zquantiz",
        [](const cc::Quantize& self) { return std::string(zimage::quantize::dither_method_name(self.method)); },
        "The ZQUANTIZ text as a str: NO_DITHER, SUBTRACTIVE_DITHER_1 or SUBTRACTIVE_DITHER_2.");
    def_value_protocol<cc::Quantize>(qz);
}
