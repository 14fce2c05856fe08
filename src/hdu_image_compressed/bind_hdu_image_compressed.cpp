// Python class CompressedImageHDU: reads, getters, repr, tile-cache
// controls, the whole-image write and the checksums. Every ImageHDU method
// is replaced; the writers not built yet are refused so that no ImageHDU
// writer runs on the table that stores the image.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <string>
#include <variant>

#include "common/keywords.h"
#include "hdu_image_compressed/compressed_image_hdu.h"
#include "hdu_image_compressed/compression.h"
#include "hdu_image_compressed/read_py.h"
#include "hdu_image_compressed/checksum.h"
#include "hdu_image_compressed/extend_py.h"
#include "hdu_image_compressed/extending.h"
#include "hdu_image_compressed/repack.h"
#include "hdu_image_compressed/setitem_py.h"
#include "hdu_image_compressed/write_py.h"
#include "hdu_image/write_py.h"
#include "lib/binders.h"
#include "lib/pyargs_py.h"
#include "common/text.h"
#include "hdu/header_pin.h"
#include "hdu/resize_unlock_py.h"
#include "lib/interpreter_lock_py.h"

namespace nb = nanobind;
namespace cc = zimage::compression_config;
using hdu_image_compressed::CompressedImageHDU;

namespace {

// The visit picks the repr overload of whichever configuration class the variant holds, so a new
// class needs its own overload before this compiles.
std::string config_repr(const cc::CompressionConfigKind& k) {
    return std::visit([](const auto& c) { return cc::repr(c); }, k.variant());
}

// A new Python object of the configuration's class.
nb::object compression_config_kind_to_py(const cc::CompressionConfigKind& k) {
    // Each visit sees a const reference, which nanobind turns into a Python object by copying.
    // Changing the returned object therefore leaves the HDU's own settings as they were.
    return std::visit([](const auto& c) { return nb::cast(c); }, k.variant());
}

// Prefers the settings stored in the HDU's slot, because the header cannot give back everything in
// them (the level comes back as None). When the slot is empty, the settings are rebuilt from the
// header cards on each call.
nb::object compression(const CompressedImageHDU& h) {
    std::optional<cc::CompressionConfigKind> given;
    {
        // The inner braces end this lock right after the copy, so it is held neither while the
        // header is parsed nor while Python objects are built.
        auto slot = h.compress()->lock();
        given = *slot;
    }
    if (given) return compression_config_kind_to_py(*given);
    return compression_config_kind_to_py(hdu_image_compressed::compression_config_from_cards(h.header_snapshot()));
}

// Builds the text from two sources so that an HDU with a damaged header can still be shown: the
// parsed metadata when it can be had, else the cards. The compression line has a fallback of its
// own. An unsupported pixel type or a shape that cannot be parsed from the cards still raises.
std::string compressed_repr(const CompressedImageHDU& h) {
    hdu_image_compressed::SharedMeta meta;
    try {
        // When this throws, meta stays empty, and that emptiness is what selects the header path
        // further down.
        meta = h.meta();
    } catch (const common::Error&) {
        // Shown from the header below instead.
    }
    const auto cards = h.header_snapshot();
    int32_t zbitpix;
    std::vector<uint64_t> dims;
    if (meta) {
        zbitpix = meta->zbitpix;
        dims = meta->dims;
    } else {
        // Not inside a try block: with the metadata already refused there is nothing further to
        // fall back on, so an error from this parse reaches the caller.
        std::tie(zbitpix, dims) = hdu_image_compressed::parse_compressed_image_shape(cards);
    }
    // The code is looked up before any text is put together, so a ZBITPIX it refuses raises
    // without a partial result.
    const char* code = hdu_image_compressed::zbitpix_to_native_dtype(zbitpix);
    std::string compression;
    try {
        compression = config_repr(hdu_image_compressed::compression_config_from_cards(cards));
    } catch (const common::Error&) {
        // Reached when the cards do not make a valid configuration, for instance with an algorithm
        // name that is not known. The raw ZCMPTYPE text is shown then, or the word None when the
        // card is absent.
        auto raw = common::parse_string_keyword(cards, "ZCMPTYPE");
        compression = raw ? *raw : "None";
    }
    const auto extname = common::parse_string_keyword(cards, "EXTNAME");
    const auto bunit = common::parse_string_keyword(cards, "BUNIT");
    std::string s = "  file: " + h.filename() + "\n";
    s += "  extension: " + std::to_string(h.index()) + "\n";
    s += "  type: COMPRESSED_IMAGE_HDU\n";
    // The name and unit lines are left out when their cards are absent, while the other lines are
    // always present.
    if (extname) s += "  extname: " + *extname + "\n";
    s += "  image info:\n";
    s += std::string("    data type: ") + code + "\n";
    s += "    dims: " + common::list_text(dims) + "\n";
    if (bunit) s += "    unit: " + *bunit + "\n";
    s += "  compression: " + compression + "\n";
    return s;
}

// Called at the start of the methods that touch pixels, sums or the heap. It is left out of
// extend, which has to work inside an extending() context, and of the getters, which just read
// header facts or cache figures.
void guard(const CompressedImageHDU& h) { hdu_image_compressed::extending::refuse_inside_extending(h); }

// Returns a reference into the Python object, so the caller must keep that object alive; the
// context does so through its hdu field. A handle of another class makes the cast throw.
const CompressedImageHDU& compressed_of(nb::handle obj) { return nb::cast<const CompressedImageHDU&>(obj); }

// The extending() context: a strong reference to its HDU; the state lives
// in the HDU's pending buffer.
struct CompressedImageExtendContext {
    // Keeps the HDU alive for as long as the context exists, even when the caller has dropped
    // every other reference to it, as in a with statement on a temporary.
    nb::object hdu;
};

// Takes the handle along with the C++ pointer because the context has to own a Python reference,
// which the C++ object alone could not supply. Nothing is opened here: a context that is created
// and never entered leaves the HDU unchanged.
nb::object new_context(nb::pointer_and_handle<CompressedImageHDU> self) {
    // With take_ownership the Python wrapper deletes the context when it is collected, and that
    // gives up the reference to the HDU.
    return nb::cast(new CompressedImageExtendContext{nb::borrow(self.h)}, nb::rv_policy::take_ownership);
}

// Binds the two halves of the with statement. Both reach the HDU through the stored reference and
// keep no state in the context, so everything that __exit__ needs must be found in the HDU itself.
void bind_extend_context(nb::module_& m) {
    nb::class_<CompressedImageExtendContext>(
        m, "CompressedImageExtendContext",
        "Returned by CompressedImageHDU.extending(). Inside the with-block extend() only buffers (a copy of) its rows; "
        "they are written in tile-aligned batches when the buffer passes its cap, the rest at exit.")
        .def(
            "__enter__",
            [](const CompressedImageExtendContext& self) {
                // Opening comes before the return, so when it throws the with block is not entered
                // and Python does not call __exit__.
                hdu_image_compressed::extending::open_context(compressed_of(self.hdu));
                // Returns the HDU and not the context, so `with hdu.extending() as h` binds h to
                // the same object the caller already had.
                return self.hdu;
            },
            nb::sig("def __enter__(self) -> typing.Any"),
            "Open the buffer for this thread and return the HDU, after waiting for another thread's context. "
            "Raises ValueError when this thread's context is already open on it, or one whose thread ended, "
            "and OSError in a process forked from the one that opened the file (its rows could not be "
            "written there).")
        .def(
            "__exit__",
            [](const CompressedImageExtendContext& self, nb::handle, nb::handle, nb::handle) {
                const CompressedImageHDU& h = compressed_of(self.hdu);
                // Made this thread's (from a thread that resumed the block,
                // or from any once the entering thread has ended), then
                // borrowed before the buffer is taken: a refusal (a hook of
                // this thread's own call on the HDU) leaves the context open
                // for another __exit__; another thread's call is waited for.
                h.borrow.take_reservation();
                common::ExclusiveBorrow b(h.borrow);
                // Declared after the borrow, so it is destroyed before the borrow is given back.
                // As a destructor it also runs when the drain below throws.
                const common::ReservationEnd end(h.borrow);
                {
                    // The rest of the buffer is encoded and written with the
                    // interpreter lock released when that is large.
                    const uint64_t left = hdu_image_compressed::extending::buffered_bytes(h);
                    // The size is read while the interpreter lock is still held. With nothing
                    // buffered the first test is false, so the cost of a resize is not even
                    // estimated and the lock is kept. The inner braces bring the lock back before
                    // the two guards above are destroyed.
                    lib::ByteWorkUnlocked unlocked(left > 0 && hdu::resize_worth_unlocking(h, left));
                    hdu_image_compressed::extending::drain_residual_and_exit(h);
                }
                // A false result tells Python to let an exception from the with block carry on.
                // The buffered rows have been written by then, whether or not the block failed.
                return false;
            },
            nb::arg("_exc_type").none(), nb::arg("_exc_value").none(), nb::arg("_exc_tb").none(),
            nb::sig("def __exit__(self, _exc_type: type[BaseException] | None, _exc_value: BaseException | None, "
                    "_exc_tb: types.TracebackType | None) -> None"),
            "Write the buffered rows and close the buffer (also from another thread than the one that "
            "entered); never suppresses an exception. Raises the errors of CompressedImageHDU.extend when the "
            "write fails, and ValueError in a process forked from the one that entered the context (the rows "
            "are that process's to write).");
}

}  // namespace

// Registers the class on top of ImageHDU, so that base must already be bound when this runs.
// Python finds a method here before the one of the same name in the base, so an ImageHDU writer
// added later without a replacement here would run on the table's raw bytes.
void bind_hdu_image_compressed(nb::module_& m) {
    nb::class_<CompressedImageHDU, hdu_image::ImageHDU>(m, "CompressedImageHDU",
                                                        "A tile-compressed image (a BINTABLE with ZIMAGE = "
                                                        "T), presented as the image it stores: shape, dtype "
                                                        "and bitpix describe the uncompressed image. Reads "
                                                        "decode only the tiles they need, kept in a per-HDU "
                                                        "tile cache; write() re-encodes every tile, "
                                                        "hdu[region] = values the tiles it touches, extend() "
                                                        "the last one; repack() reclaims the heap space they "
                                                        "leave behind.")
        .def(
            "read",
            [](const CompressedImageHDU& h, nb::handle scale, nb::handle mask_blank) {
                // Both flags are converted before the borrow is taken, so a bad argument is
                // refused without waiting for the HDU.
                const bool sc = pyargs::bool_arg(scale, "scale");
                const bool mb = pyargs::bool_arg(mask_blank, "mask_blank");
                // Held until the array is returned. It lets other reads run alongside but keeps
                // out extend and repack, which move the heap that the tiles are read from.
                common::SharedBorrow b(h.borrow);
                guard(h);
                return hdu_image_compressed::read_compressed_image(h, sc, mb);
            },
            nb::kw_only(), nb::arg("scale") = true, nb::arg("mask_blank") = false,
            nb::sig("def read(self, *, scale: bool = True, mask_blank: bool = False) -> numpy.typing.NDArray[typing.Any]"),
            "Decode the whole image into a new numpy array (tiles come from the tile cache when held). "
            "`scale`: apply BSCALE/BZERO (False: the stored integers or restored floats). `mask_blank`: return a "
            "numpy.ma.MaskedArray masking the ZBLANK pixels (integer images only). Raises ValueError "
            "while an extending() context is open, for mask_blank on a float image, a corrupt tile or a tile "
            "never written (\"ZIMAGE tile {} has no data in any of COMPRESSED_DATA / GZIP_COMPRESSED_DATA / "
            "UNCOMPRESSED_DATA\"); OSError when the file is closed or tainted or a read fails.")
        .def("__getitem__",
             common::shared_method<CompressedImageHDU, nb::handle>([](const CompressedImageHDU& h, nb::handle key) {
                 guard(h);
                 return hdu_image_compressed::slice_compressed_image(h, key);
             }),
             nb::sig("def __getitem__(self, key: typing.SupportsIndex | slice | types.EllipsisType | tuple[typing.SupportsIndex | slice | types.EllipsisType, ...], /) -> typing.Any"))
        .def("__setitem__",
             common::shared_method<CompressedImageHDU, nb::handle, nb::handle>(
                 [](const CompressedImageHDU& h, nb::handle key, nb::handle value) {
                     // Assignment runs as a shared method, like reads and write, whereas extend
                     // and repack are exclusive. Any ordering between an assignment and a read of
                     // the same HDU must therefore come from further down, not from this borrow.
                     guard(h);
                     hdu_image_compressed::setitem_compressed_image(h, key, value);
                 }),
             nb::sig("def __setitem__(self, key: typing.SupportsIndex | slice | types.EllipsisType | tuple[typing.SupportsIndex | slice | types.EllipsisType, ...], value: numpy.typing.ArrayLike, /) -> None"))
        .def("__delitem__",
             [](const CompressedImageHDU&, nb::handle) -> void {
                 // Defined so that `del hdu[key]` gets a clear refusal of its own whatever the key
                 // is; the key is not looked at.
                 throw common::NotImplementedError("can't delete item");
             },
             nb::sig("def __delitem__(self, key: object, /) -> None"))
        .def("__len__",
             common::shared_method<CompressedImageHDU>([](const CompressedImageHDU& h) -> uint64_t {
                 // Dims are in numpy order, so the first entry is the slowest axis and an image of
                 // 100 x 50 has length 100, as the equal numpy array would. At least one axis is
                 // needed.
                 return h.meta()->dims.front();
             }),
             nb::sig("def __len__(self) -> int"))
        .def("__repr__",
             common::shared_method<CompressedImageHDU>([](const CompressedImageHDU& h) {
                 // There is no guard here, so an HDU can be printed while its extending() context
                 // is open.
                 return compressed_repr(h);
             }))
        .def_prop_ro("shape",
                     common::shared_method<CompressedImageHDU>([](const CompressedImageHDU& h) {
                         // Gathered in a list first because the number of axes is known only at
                         // run time, then turned into the tuple that numpy users expect.
                         nb::list l;
                         for (uint64_t d : h.meta()->dims) l.append(nb::int_(d));
                         return nb::tuple(l);
                     }),
                     nb::for_getter(nb::sig("def shape(self, /) -> tuple[int, ...]")),
                     "The image shape (ZNAXISn) as a tuple of ints in numpy axis order. Raises OSError when the file is "
                     "tainted, ValueError for a malformed header.")
        .def_prop_ro("ndim",
                     common::shared_method<CompressedImageHDU>([](const CompressedImageHDU& h) -> uint64_t {
                         return h.meta()->dims.size();
                     }),
                     "The number of image axes (ZNAXIS) as an int. Raises OSError when the file is tainted, ValueError for "
                     "a malformed header.")
        .def_prop_ro("size",
                     common::shared_method<CompressedImageHDU>([](const CompressedImageHDU& h) -> nb::object {
                         // Multiplies Python integers, which have no upper limit: axes of 2^40 and
                         // 2^40 give 2^80, where a 64-bit product would wrap to 0.
                         nb::object p = nb::int_(1);
                         for (uint64_t d : h.meta()->dims) p = p * nb::int_(d);
                         return p;
                     }),
                     nb::for_getter(nb::sig("def size(self, /) -> int")),
                     "The number of pixels as an int. Raises OSError when the file is tainted, ValueError for a malformed "
                     "header.")
        .def_prop_ro("dtype",
                     common::shared_method<CompressedImageHDU>([](const CompressedImageHDU& h) {
                         // The lookup comes first, so an unsupported ZBITPIX raises before numpy
                         // is imported. The code carries no byte-order mark, so the dtype is in
                         // native order, like the arrays built from such codes.
                         const char* code = hdu_image_compressed::zbitpix_to_native_dtype(h.meta()->zbitpix);
                         return nb::module_::import_("numpy").attr("dtype")(code);
                     }),
                     nb::for_getter(nb::sig("def dtype(self, /) -> numpy.dtype[typing.Any]")),
                     "The numpy dtype of the stored pixels, from ZBITPIX (never the scaled type). Raises ValueError for an "
                     "unsupported ZBITPIX or a malformed header, OSError when the file is tainted.")
        .def_prop_ro("bitpix",
                     common::shared_method<CompressedImageHDU>([](const CompressedImageHDU& h) {
                         return h.meta()->zbitpix;
                     }),
                     "The ZBITPIX of the image as an int (the BITPIX of the uncompressed image). Raises OSError when the "
                     "file is tainted, ValueError for a malformed header.")
        .def_prop_ro("n_tiles",
                     common::shared_method<CompressedImageHDU>([](const CompressedImageHDU& h) {
                         return h.meta()->naxis2;
                     }),
                     "The number of tiles (rows of the storing table) as an int. Raises OSError when the file is tainted, "
                     "ValueError for a malformed header.")
        .def_prop_ro("unit",
                     common::shared_method<CompressedImageHDU>([](const CompressedImageHDU& h) {
                         // Read from the header cards and not from the parsed metadata, so a
                         // header whose image keywords are malformed can still give its unit.
                         return common::parse_string_keyword(h.header_snapshot(), "BUNIT");
                     }),
                     "The BUNIT string, or None when the header has none. Raises OSError when the file is tainted.")
        .def_prop_ro("compression",
                     common::shared_method<CompressedImageHDU>([](const CompressedImageHDU& h) {
                         return compression(h);
                     }),
                     nb::for_getter(nb::sig("def compression(self, /) -> Gzip1 | Gzip2 | Rice1 | Hcompress1 | Plio1")),
                     "The compression settings as a new Gzip1, Gzip2, Rice1, Hcompress1 or Plio1 object: the one given at "
                     "creation, else read from the header (level None). Raises OSError when the file is tainted, "
                     "ValueError for a malformed header.")
        .def_prop_ro("tile_cache_size",
                     common::shared_method<CompressedImageHDU>([](const CompressedImageHDU& h) -> uint64_t {
                         // Asks the cache object alone, with no look at the header or the file,
                         // which is why the cache properties still work on a tainted file.
                         return h.tile_cache()->capacity();
                     }),
                     "The tile cache capacity in bytes as an int (32 MiB unless set; 0: no caching). Raises nothing.")
        .def_prop_ro("tile_cache_used",
                     common::shared_method<CompressedImageHDU>([](const CompressedImageHDU& h) -> uint64_t {
                         return h.tile_cache()->used_bytes();
                     }),
                     "The bytes of decoded tiles held by the tile cache now, an int. Raises nothing.")
        .def(
            "clear_tile_cache",
            common::shared_method<CompressedImageHDU>([](const CompressedImageHDU& h) {
                // Affects memory and speed, not results: a tile dropped here is decoded again from
                // the file when a read next needs it.
                h.tile_cache()->clear();
            }),
            nb::sig("def clear_tile_cache(self) -> None"),
            "Drop every decoded tile held by the tile cache; its capacity stays. Raises nothing.")
        .def(
            "set_tile_cache_size",
            [](const CompressedImageHDU& h, nb::handle bytes) {
                // Converted before the borrow, so a negative or non-integer size is refused with
                // the cache unchanged.
                const uint64_t n = pyargs::u64_arg(bytes, "bytes");
                common::SharedBorrow b(h.borrow);
                h.tile_cache()->set_capacity(static_cast<size_t>(n));
            },
            nb::arg("bytes"), nb::sig("def set_tile_cache_size(self, bytes: int) -> None"),
            "Set the tile cache capacity to `bytes` (0 disables caching), evicting the least recently used "
            "tiles beyond it. Raises OverflowError for a negative value, TypeError for a non-int.")
        .def(
            "write",
            [](const CompressedImageHDU& h, nb::handle data, nb::handle start) {
                // Runs before the borrow because it may call Python code, such as an item's
                // __index__. It also means that a str start gives TypeError even though any start
                // is refused further down.
                const auto st = hdu_image::extract_start(start);
                common::SharedBorrow b(h.borrow);
                // Comes before the start test, so inside an extending() context the caller sees
                // the ValueError about the context and not the one about start.
                guard(h);
                // Tests whether a start was given, not what it holds: start=[0, 0] and even an
                // empty list are refused, although the first would name the whole image. None is
                // the one value that passes.
                if (st) {
                    throw common::NotImplementedError(
                        "start= is not supported for compressed-image writes; the encoder operates per-tile and "
                        "partial writes would mean partial tiles, which don't compose with the single-pass encode "
                        "model");
                }
                hdu_image_compressed::write_compressed_image(h, data);
            },
            nb::arg("data"), nb::arg("start").none() = nb::none(),
            nb::sig("def write(self, data: numpy.typing.ArrayLike, start: collections.abc.Sequence[int] | None = None) -> None"),
            "Replace the whole image with `data` (an array, or a MaskedArray whose masked pixels become ZBLANK "
            "or NaN), re-encoding every tile; the table grows or shrinks and later HDUs move. `start` must be "
            "None (assign hdu[...] = values for a region). Raises NotImplementedError for a `start`; ValueError "
            "while an extending() context is open, for a shape or dtype that does not match the image, or data "
            "the codec refuses; TypeError for a str start; OSError when the file is read-only, closed or "
            "tainted or a write fails (a failure part-way taints the file).")
        .def(
            "add_datasum",
            common::shared_method<CompressedImageHDU>([](const CompressedImageHDU& h) {
                guard(h);
                // The guard has already run with the interpreter lock held; from here to the end
                // of the call no Python object may be touched. The lock is let go without a size
                // test, unlike in repack and __exit__.
                lib::ByteWorkUnlocked unlocked;  // the sum is taken under the mutation lock
                hdu_image_compressed::checksum::compressed_add_datasum(h);
            }),
            nb::sig("def add_datasum(self) -> None"),
            "Store in ZDATASUM the data checksum of the equivalent uncompressed image (its decoded pixels), "
            "rewriting the header. Raises ValueError while an extending() context is open or for a corrupt tile; "
            "OSError when the file is closed or tainted or a read fails, or the file is read-only.")
        .def(
            "add_checksum",
            common::shared_method<CompressedImageHDU>([](const CompressedImageHDU& h) {
                guard(h);
                lib::ByteWorkUnlocked unlocked;  // the sum is taken under the mutation lock
                // No read hold is taken around this call, in contrast to the two verify methods
                // below. The work takes the mutation lock itself, and a hold taken here first
                // would be in its way.
                hdu_image_compressed::checksum::compressed_add_checksum(h);
            }),
            nb::sig("def add_checksum(self) -> None"),
            "Store ZDATASUM and ZHECKSUM: the DATASUM and CHECKSUM of the uncompressed image as unpackers restore "
            "it from this header (ZTENSION, ZPCOUNT and ZGCOUNT are added where unpackers need them to keep the "
            "sums); also refresh the stored table's own DATASUM and CHECKSUM where it has them (it adds none, "
            "so a compressed image skyloom wrote gets ZDATASUM and ZHECKSUM alone); writes never refresh them. "
            "Raises ValueError while an extending() context is open or for a corrupt tile; OSError when the file "
            "is closed or tainted or a read fails, or the file is read-only.")
        .def(
            "verify_datasum",
            common::shared_method<CompressedImageHDU>([](const CompressedImageHDU& h) {
                guard(h);
                lib::ByteWorkUnlocked unlocked;
                // Taken after the interpreter lock is let go, so a wait for the file does not stop
                // other Python threads, including one that needs the interpreter to finish its own
                // file work. Being declared later, it is also dropped before the interpreter lock
                // is asked for again.
                auto hold = hdu::hold_for_reading(h);
                // The result is a plain C++ value. nanobind turns it into True, False or None
                // after this function has returned, when the interpreter lock is held again.
                return hdu_image_compressed::checksum::compressed_verify_datasum(h);
            }),
            nb::sig("def verify_datasum(self) -> bool | None"),
            "True when ZDATASUM matches the decoded image, False when it does not, None when the card is absent "
            "or unreadable. Raises ValueError while an extending() context is open or for a corrupt tile; OSError "
            "when the file is closed or tainted or a read fails.")
        .def(
            "verify_checksum",
            common::shared_method<CompressedImageHDU>([](const CompressedImageHDU& h) {
                guard(h);
                lib::ByteWorkUnlocked unlocked;
                // Same order as in verify_datasum: interpreter lock released first, file hold
                // second, and the reverse on the way out.
                auto hold = hdu::hold_for_reading(h);
                return hdu_image_compressed::checksum::compressed_verify_checksum(h);
            }),
            nb::sig("def verify_checksum(self) -> bool | None"),
            "True when ZHECKSUM matches the uncompressed image as unpackers restore it, False when it does not, None "
            "when the card is absent. Raises ValueError while an extending() context is open or for a corrupt "
            "tile; OSError when the file is closed or tainted or a read fails.")
        .def(
            "extend",
            // Exclusive: the old heap moves behind the longer table, which a
            // read of this object must not see half-way.
            common::exclusive_method<CompressedImageHDU, nb::handle>([](const CompressedImageHDU& h, nb::handle data) {
                // There is no guard on purpose: this is the one data method that is meant to run
                // inside extending(), where the rows go to the pending buffer. Adding the guard
                // here as in the neighbouring methods would make every such context useless.
                hdu_image_compressed::extend_compressed_image(h, data);
            }),
            nb::arg("data"), nb::sig("def extend(self, data: numpy.typing.ArrayLike) -> None"),
            "Append `data` along the slow axis (numpy axis 0); every other axis must match the image. Only the "
            "last partial tile is re-encoded; inside extending() the rows are buffered instead. Raises ValueError "
            "for a wrong number of axes, no rows, a differing inner axis, or values outside a quantized tile's "
            "scale; OSError when the file is read-only, closed or tainted or a write fails (a failure part-way "
            "taints the file).")
        .def("extending", new_context, nb::sig("def extending(self) -> CompressedImageExtendContext"),
             "A new CompressedImageExtendContext: inside `with hdu.extending():` extend() buffers its rows and "
             "writes them in tile-aligned batches, the rest at exit. The context belongs to the thread that "
             "entered it: there, other data methods and FITS.close() are refused meanwhile; calls on this HDU "
             "from other threads (their own extending() included) and their FITS.close() wait until it exits, "
             "letting go of the interpreter lock. Once the entering thread has ended with the context open, "
             "those calls raise ValueError instead, until the context's __exit__ runs on some thread and writes "
             "the rows. Rows no __exit__ wrote are dropped with a UserWarning when the HDU object goes, or at "
             "the interpreter's exit for another thread's context. Raises nothing itself; entering raises "
             "ValueError when this thread's context is already open.")
        .def(
            "_set_pending_cap_for_testing",
            [](const CompressedImageHDU& h, nb::handle bytes) {
                // Converted first, so a bad value throws with the old cap still in place.
                const uint64_t n = pyargs::u64_arg(bytes, "bytes");
                // A single atomic store with no borrow, so it can run next to other calls on the
                // HDU. Release order makes this thread's earlier writes visible to a thread that
                // reads the new cap with acquire order.
                h.pending_cap().store(n, std::memory_order_release);
            },
            nb::arg("bytes"), nb::sig("def _set_pending_cap_for_testing(self, bytes: int) -> None"))
        .def(
            "repack",
            // Exclusive: blobs move, which a read of this object must not see half-way.
            common::exclusive_method<CompressedImageHDU>([](const CompressedImageHDU& h) {
                // Repacking moves blobs and shrinks the heap, so it is refused while rows still
                // wait in the pending buffer to be written behind it.
                guard(h);
                // Pure C++ under the file's mutation lock, which it takes
                // itself: the interpreter lock is released for a large heap.
                common::check_not_tainted(h.files().taint);
                // Heap_end stands in for the amount of work, as an upper figure for the bytes that
                // may have to move. It is read before the lock is released, because the argument
                // is evaluated before the guard object is constructed.
                lib::ByteWorkUnlocked unlocked(hdu::resize_worth_unlocking(h, h.meta()->heap_end));
                hdu_image_compressed::repack::repack_compressed_heap(h);
            }),
            nb::sig("def repack(self) -> None"),
            "Reclaim the heap space that region updates and extends left unreferenced: the live tiles move "
            "together, PCOUNT shrinks and later HDUs move down. Raises ValueError while an extending() context is "
            "open; OSError when the file is read-only, closed or tainted or a move fails (a failure part-way "
            "taints the file).");
    // Registers the type that extending() returns. nanobind cannot wrap a class it does not know,
    // so this must have run before the first call of extending(); running it after the HDU class
    // is enough, since nothing calls the method while the module is being set up.
    bind_extend_context(m);
}
