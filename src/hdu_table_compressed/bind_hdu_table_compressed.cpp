// Python classes CompressedTableHDU, CompressedColumnSubset and
// CompressedSingleColumnSubset. Every TableHDU method is replaced here, so
// that none of them reads the table that stores the compressed tiles as if
// it were the data: reads go through the compressed reader, writes through
// the compressed writers.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <string>

#include "common/errors.h"
#include "common/keywords.h"
#include "hdu_table/numpy_types_py.h"
#include "hdu_table/read_engine_py.h"
#include "hdu_table/subsets_py.h"
#include "hdu_table/table_key_py.h"
#include "hdu_table/table_docs.h"
#include "hdu_table/table_methods_py.h"
#include "hdu_table/table_repr.h"
#include "hdu_table_compressed/checksum.h"
#include "hdu_table_compressed/compressed_table_hdu.h"
#include "hdu_table_compressed/pending.h"
#include "hdu_table_compressed/read_py.h"
#include "hdu_table_compressed/setitem_py.h"
#include "hdu_table_compressed/table_write.h"
#include "hdu_table_compressed/write_py.h"
#include "hdu/header_pin.h"
#include "lib/binders.h"
#include "lib/interpreter_lock_py.h"
#include "lib/pyargs_py.h"

namespace nb = nanobind;
using hdu_table_compressed::CompressedTableHDU;
// The handles CompressedTableHDU[name] and CompressedTableHDU[[names]] return.
using CompressedSingleColumnSubset = hdu_table::ColumnHandle<CompressedTableHDU>;
using CompressedColumnSubset = hdu_table::ColumnsHandle<CompressedTableHDU>;
namespace methods = hdu_table::methods;

namespace {

// Starts at the parenthesis because each caller puts its own qualified name in front. For example
// "CompressedTableHDU.read" plus this text reads "CompressedTableHDU.read(mask_null=True): TNULL
// masking ...". The same text serves the table methods and both column handles, so it must not
// name a method itself.
constexpr const char* kMaskNull =
    "(mask_null=True): TNULL masking on compressed-table reads is not yet implemented";
// Joined to a method name in the same way. The leading "()" completes a call such as
// "CompressedTableHDU.insert_column()", so the prefix has to end in the bare method name.
constexpr const char* kSchemaEdit = "() — schema edits on compressed tables are not planned for the current roadmap";


// nb::inst_ptr does no type check, so the object passed in must really wrap a CompressedTableHDU.
// That holds for the append context, whose hdu member is filled only by new_context, from a self
// that nanobind has already matched to that type. The reference lives as long as the Python object
// does.
const CompressedTableHDU& compressed_of(const nb::object& hdu) { return *nb::inst_ptr<CompressedTableHDU>(hdu); }

// Counts rows of the table being presented, not rows of the storing table, which are tiles. It
// goes through meta(), so a header that cannot be parsed surfaces as a common::Error from here.
// __len__, nrows and shape all rest on this one function and therefore agree.
uint64_t row_count(const CompressedTableHDU& h) { return h.meta()->row_count; }
// The size is that of table_columns, the same list that dtype, colnames and units are built from,
// so ncols always equals the length of colnames for the same metadata.
uint64_t col_count(const CompressedTableHDU& h) { return static_cast<uint64_t>(h.meta()->table_columns.size()); }

// Built from the header cards alone, without meta(), so it does not depend on the whole table
// schema being parseable. Each call makes a new dict, and a caller that changes it does not affect
// the HDU.
nb::dict compression_dict(const CompressedTableHDU& h) {
    nb::dict d;
    // The pairs come as a list and are stored one by one, so if a column name occurred twice the
    // later algorithm would replace the earlier one in the dict. compressed_repr prints the list
    // itself and would show both.
    for (const auto& [name, algo] : hdu_table_compressed::compression_algorithms(h.header_snapshot()))
        d[nb::str(name.c_str(), name.size())] = nb::str(algo.c_str(), algo.size());
    return d;
}

// Builds the text in two stages: first the values, from meta() or, when that throws, from the raw
// cards; then the lines, which don't care where the values came from. This lets a table whose
// header meta() rejects still be printed, which is when a user most needs to look at it.
std::string compressed_repr(const CompressedTableHDU& h) {
    // One snapshot serves the fallback counts, EXTNAME and the compression line, so those parts
    // describe the same state of the header.
    const auto cards = h.header_snapshot();
    std::vector<hdu_table::columns::Column> cols;
    // These zeros, and the empty cols above, are what gets printed for whatever neither source
    // manages to fill in. They need to be set before the try, since the handlers may leave them as
    // they are.
    uint64_t rows = 0, tiles = 0, tile_len = 0;
    try {
        // Called before anything is assigned: if it throws, cols and the three counts still hold
        // their starting values and the handler fills them from scratch, so values from the two
        // sources are not mixed.
        const auto meta = h.meta();
        cols = meta->table_columns;
        rows = meta->row_count;
        tiles = meta->tile_count;
        tile_len = meta->tile_len;
    } catch (const common::Error&) {
        // Shown from the header alone.
        try {
            // The storing table's own column cards describe compressed cells, so the cards are
            // first turned into those of the uncompressed table and then parsed. This has a try of
            // its own: when the columns cannot be parsed either, cols stays empty and the counts
            // below are still read.
            cols = hdu_table::columns::parse_columns(hdu_table_compressed::synthesize_uncompressed_cards(cards));
        } catch (const common::Error&) {
        }
        // In a compressed table ZNAXIS2 holds the original row count and NAXIS2 the number of
        // tiles. With 2500 rows in tiles of 1000, the cards say ZNAXIS2 = 2500, NAXIS2 = 3 and
        // ZTILELEN = 1000, giving "rows: 2500", "tiles: 3" and "rows per tile: 1000". Swapping the
        // first two would report 3 rows.
        rows = common::parse_count_keyword(cards, "ZNAXIS2");
        tiles = common::parse_count_keyword(cards, "NAXIS2");
        tile_len = common::parse_count_keyword(cards, "ZTILELEN");
    }
    std::string s = "  file: " + h.filename() + "\n";
    s += "  extension: " + std::to_string(h.index()) + "\n";
    s += "  type: BINARY_TBL (compressed)\n";
    if (auto extname = common::parse_string_keyword(cards, "EXTNAME")) s += "  extname: " + *extname + "\n";
    s += "  rows: " + std::to_string(rows) + "\n";
    s += "  tiles: " + std::to_string(tiles) + "\n";
    // tile_len is unsigned, so this leaves the line out exactly when the value is 0, which is no
    // usable tile length.
    if (tile_len >= 1) s += "  rows per tile: " + std::to_string(tile_len) + "\n";
    const auto algos = hdu_table_compressed::compression_algorithms(cards);
    if (!algos.empty()) {
        s += "  compression: ";
        // The separator goes before each entry but the first, so no comma is left at the end: flux
        // with GZIP_2 and id with RICE_1 give "flux=GZIP_2, id=RICE_1".
        for (size_t i = 0; i < algos.size(); ++i) s += (i ? ", " : "") + algos[i].first + "=" + algos[i].second;
        s += "\n";
    }
    s += "  column info:\n";
    s += hdu_table::table_column_lines(cols);
    return s;
}

// The shared path for structured reads: read(), hdu[rows] and the several-column handle all end
// here. An empty `rows` means all rows and an empty `names` all columns. It makes no check for an
// open appending() context itself; the table's read() and __getitem__ do that before they call it.
nb::object rows_read(const CompressedTableHDU& h, std::optional<nb::handle> rows,
                     const std::optional<std::vector<std::string>>& names, bool scale) {
    // Held until the array has been built, so that an exclusive borrower such as append or repack
    // cannot move tiles while they are being decoded. Callers must not hold the exclusive borrow
    // of the same HDU when they come here.
    common::SharedBorrow b(h.borrow);
    return hdu_table_compressed::read_compressed_table(h, rows, names, scale);
}

// The metadata, or null when the header cannot be parsed (the writer
// reports that itself, under the mutation lock).
hdu_table_compressed::SharedMeta meta_or_null(const CompressedTableHDU& h) {
    // A null result makes both functions below answer false, so the write goes on with the
    // interpreter lock held and raises the header error from its own parse. Letting the exception
    // out here would raise it from the decision about the lock instead of from the write.
    try {
        return h.meta();
    } catch (const common::Error&) {
        return nullptr;
    }
}

// Whether the writes that take no new rows from Python let go of the
// interpreter lock (write_py.h worth_unlocking): __exit__ of appending()
// for the rows still buffered, repack for the heap it copies.
bool unlock_for_buffer(const CompressedTableHDU& h) {
    // Asked first because it settles the common case cheaply: with nothing buffered there is
    // nothing to encode, and the header need not be looked at.
    const uint64_t bytes = hdu_table_compressed::buffered_bytes(h);
    if (bytes == 0) return false;
    const auto meta = meta_or_null(h);
    // The null test must come first, as `*meta` is evaluated only when it passes.
    return meta && hdu_table_compressed::worth_unlocking(h, *meta, bytes);
}

bool unlock_for_repack(const CompressedTableHDU& h) {
    const auto meta = meta_or_null(h);
    // The whole heap size is used as the estimate of the work. It is read before repack takes the
    // mutation lock, so it may be out of date by then; that does no harm, because the result only
    // decides whether to let go of the interpreter lock, not how many bytes are moved.
    return meta && hdu_table_compressed::worth_unlocking(h, *meta, meta->heap_bytes);
}

// Writers borrow the HDU exclusively: a read of the same object meanwhile
// (which would see the heap half moved) waits for them.
void append_rows(const CompressedTableHDU& self, nb::handle data, nb::handle names) {
    // Bound as both append and extend, so the two cannot drift apart. There is deliberately no
    // refuse_inside_appending here, unlike in repack or read: appending is the one thing allowed
    // inside the context, where the rows go to the buffer.
    common::ExclusiveBorrow b(self.borrow);
    hdu_table_compressed::append_compressed_table(self, data, names);
}

// The appending() context: a strong reference to its HDU; the state lives
// in the HDU's pending buffer.
struct CompressedTableAppendContext {
    // Keeps the HDU alive for as long as the context object exists, so __exit__ can still reach
    // the buffer when the caller has dropped every other reference, as in `with
    // fits[1].appending():`.
    nb::object hdu;
};

// Takes pointer_and_handle because it needs the Python object, not just the C++ pointer, to hold a
// counted reference. Nothing is opened here: calling appending() without entering the result
// leaves the HDU unchanged.
nb::object new_context(nb::pointer_and_handle<CompressedTableHDU> self) {
    // take_ownership hands the new object to Python, which deletes it with its wrapper; the
    // reference to the HDU is dropped at that moment.
    return nb::cast(new CompressedTableAppendContext{nb::borrow(self.h)}, nb::rv_policy::take_ownership);
}

// No constructor is bound, so Python code cannot make a context on its own; instances come from
// appending() and extending(). That is what lets compressed_of skip the type check.
void bind_append_context(nb::module_& m) {
    nb::class_<CompressedTableAppendContext>(
        m, "CompressedTableAppendContext",
        "Returned by CompressedTableHDU.appending(). Inside the with-block the only legal operations on the HDU "
        "are append and its extend alias; rows are buffered and written in tile-aligned batches, the rest at exit.")
        .def(
            "__enter__",
            [](const CompressedTableAppendContext& self) {
                // All state is set up in the HDU, so this can fail or wait before Python enters
                // the block; if it throws, the block and __exit__ do not run. The HDU itself is
                // returned, so in `with hdu.appending() as t:` t is hdu.
                hdu_table_compressed::open_append_context(compressed_of(self.hdu));
                return self.hdu;
            },
            nb::sig("def __enter__(self) -> typing.Any"),
            "Open the buffer for this thread and return the HDU, after waiting for another thread's context. "
            "Raises ValueError when this thread's context is already open on it, or one whose thread ended, "
            "and OSError in a process forked from the one that opened the file (its rows could not be "
            "written there).")
        .def(
            "__exit__",
            [](const CompressedTableAppendContext& self, nb::handle, nb::handle, nb::handle) {
                // The three exception arguments are left unnamed because they play no part: the
                // buffered rows are written whether the block ended normally or by an exception.
                const CompressedTableHDU& h = compressed_of(self.hdu);
                // Made this thread's (from a thread that resumed the block,
                // or from any once the entering thread has ended), then
                // borrowed before the buffer is taken: a refusal (a hook of
                // this thread's own call on the HDU) leaves the context open
                // for another __exit__; another thread's call is waited for.
                h.borrow.take_reservation();
                // The order of these locals matters, as they are destroyed in reverse: first
                // `unlocked`, then `end`, then this borrow. The interpreter lock is thus back
                // before the reservation is dealt with, and the exclusive borrow outlasts both.
                common::ExclusiveBorrow b(h.borrow);
                // A local object rather than a call at the end, so that it also takes effect when
                // closing the context throws, for instance on a failed write.
                const common::ReservationEnd end(h.borrow);
                // The rest of the buffer is encoded and written from C++
                // copies, with the interpreter lock released when large.
                const lib::ByteWorkUnlocked unlocked(unlock_for_buffer(h));
                // May run without the interpreter lock, so nothing from here to the end of the
                // scope may touch a Python object. `h` is a plain C++ reference, kept valid by the
                // hdu member of the context.
                hdu_table_compressed::close_append_context(h);
                return false;
            },
            nb::arg("_exc_type").none(), nb::arg("_exc_value").none(), nb::arg("_exc_tb").none(),
            nb::sig("def __exit__(self, _exc_type: type[BaseException] | None, _exc_value: BaseException | None, "
                     "_exc_tb: types.TracebackType | None) -> None"),
            "Write the buffered rows and close the buffer (also from another thread than the one that "
            "entered); never suppresses an exception. Raises the errors of CompressedTableHDU.append when the "
            "write fails, and ValueError in a process forked from the one that entered the context (the rows "
            "are that process's to write).");
}

void bind_compressed_table_hdu(nb::module_& m) {
    // As a Python subclass of TableHDU this class inherits whatever is not defined below. A method
    // added to TableHDU therefore needs a counterpart here too, even if it only raises, or it
    // would run on the storing table's tiles.
    nb::class_<CompressedTableHDU, hdu_table::TableHDU>(m, "CompressedTableHDU",
                                                        "A tile-compressed binary table (a BINTABLE with "
                                                        "ZTABLE = T), presented as the table it stores: every "
                                                        "tile of ZTILELEN rows keeps one compressed cell per "
                                                        "column. Reads decode only the (tile, column) cells "
                                                        "they need, kept in a per-HDU tile cache; append() "
                                                        "re-encodes the last tile, and inside appending() "
                                                        "buffers rows. Columns cannot be inserted or deleted.")
        .def(
            "read",
            [](const CompressedTableHDU& self, nb::handle rows, nb::handle columns, nb::handle scale,
               nb::handle mask_null) {
                // The order of checks decides which error wins. Wrong types for columns or scale
                // come first, then the open appending() context, then mask_null, and last the
                // rows. So read(mask_null=True) inside the context reports the context, not the
                // missing feature.
                auto cols = pyargs::columns_arg(columns);
                const bool s = pyargs::bool_arg(scale, "scale");
                hdu_table_compressed::refuse_inside_appending(self);
                if (pyargs::bool_arg(mask_null, "mask_null"))
                    throw common::NotImplementedError(std::string("CompressedTableHDU.read") + kMaskNull);
                // optional_rows runs while the arguments are evaluated, before rows_read takes the
                // shared borrow.
                return rows_read(self, pyargs::optional_rows(rows), cols, s);
            },
            nb::kw_only(), nb::arg("rows").none() = nb::none(), nb::arg("columns").none() = nb::none(),
            nb::arg("scale").none() = nb::bool_(true), nb::arg("mask_null").none() = nb::bool_(false),
            nb::sig("def read(self, *, rows: slice | collections.abc.Iterable[int] | None = None, columns: collections.abc.Sequence[str] | None = None, scale: bool = True, "
             "mask_null: bool = False) -> numpy.typing.NDArray[typing.Any]"),
            "Read rows and columns into a numpy structured array, decoding only the tiles and columns needed (through "
            "the tile cache). `rows`: None for all, a slice, an iterable of ints (negative counts from the end; order "
            "kept, duplicates dropped), or a numpy bool array with one entry per row (the rows where it is True). "
            "`columns`: names to read, None for all. `scale`: apply TSCAL/TZERO. `mask_null` must be False. Raises "
            "NotImplementedError for mask_null=True; ValueError while an appending() context is open, for bad or empty "
            "rows= (a bool mask of another length, a list of bools), an unknown or repeated column, or a corrupt tile; "
            "IndexError for a row out of range; OSError when the file is closed or tainted or a read fails.")
        .def(
            "read_column",
            [](const CompressedTableHDU& self, nb::handle name, nb::handle rows, nb::handle as_bytes,
               nb::handle scale, nb::handle mask_null) {
                // Here only the name is checked before the appending() test; the flags come after
                // it. Inside the context a name that is not a str is still reported as such, while
                // a bad `scale` is hidden behind the refusal.
                const std::string n = pyargs::str_arg(name, "name");
                hdu_table_compressed::refuse_inside_appending(self);
                const bool ab = pyargs::bool_arg(as_bytes, "as_bytes");
                const bool s = pyargs::bool_arg(scale, "scale");
                if (pyargs::bool_arg(mask_null, "mask_null"))
                    throw common::NotImplementedError(std::string("CompressedTableHDU.read_column") + kMaskNull);
                // Refused rather than ignored, because ignoring it would return str where the
                // caller asked for bytes. When mask_null is also True, its message comes first.
                if (ab)
                    throw common::NotImplementedError(
                        "CompressedTableHDU.read_column(as_bytes=True): raw-byte decode of compressed character "
                        "columns is not supported (the column is returned as a decoded 'U' string array)");
                // read_compressed_column is called under a borrow taken by the caller, unlike
                // rows_read, which takes its own. The borrow is taken before the rows argument is
                // converted and lasts until the array is returned.
                common::SharedBorrow b(self.borrow);
                return hdu_table_compressed::read_compressed_column(self, n, pyargs::optional_rows(rows), s);
            },
            nb::arg("name").none(), nb::kw_only(), nb::arg("rows").none() = nb::none(),
            nb::arg("as_bytes").none() = nb::bool_(false), nb::arg("scale").none() = nb::bool_(true),
            nb::arg("mask_null").none() = nb::bool_(false),
            nb::sig("def read_column(self, name: str, *, rows: slice | collections.abc.Iterable[int] | None = None, as_bytes: bool = False, "
             "scale: bool = True, mask_null: bool = False) -> numpy.typing.NDArray[typing.Any]"),
            "Read column `name` into a numpy array of shape (rows,) + cell shape (text as str). `rows` and "
            "`scale` as for read(); `as_bytes` and `mask_null` must be False. Raises NotImplementedError for "
            "as_bytes or mask_null; ValueError while an appending() context is open, for bad rows= or an "
            "unknown column; IndexError for a row out of range; OSError when the file is closed or tainted or "
            "a read fails.")
        .def("iter", &methods::iter_method<CompressedTableHDU>, nb::kw_only(),
             nb::arg("chunksize").none() = nb::none(), nb::arg("columns").none() = nb::none(),
             nb::arg("scale").none() = nb::bool_(true),
             nb::sig("def iter(self, *, chunksize: int | None = None, columns: collections.abc.Sequence[str] | None = None, "
             "scale: bool = True) -> TableIter"),
             hdu_table::docs::kIter)
        .def("__iter__", &methods::iter_dunder<CompressedTableHDU>, nb::sig("def __iter__(self) -> TableIter"))
        .def("__len__", methods::shared_getter<CompressedTableHDU>(row_count), nb::sig("def __len__(self) -> int"))
        .def(
            "__getitem__",
            [](nb::pointer_and_handle<CompressedTableHDU> self, nb::handle key) {
                // Comes before the key is even classified, so inside appending() hdu["flux"] is
                // refused as well, though it would only make a deferred handle and read nothing.
                hdu_table_compressed::refuse_inside_appending(*self.p);
                // Both halves of self are needed: the Python handle, so that a column handle can
                // refer to the HDU object, and the C++ pointer for the callback, which reads rows
                // with all columns and scaling on, as read() does by default.
                return methods::getitem<CompressedTableHDU>(
                    self.h, hdu_table::classify_table_key(key),
                    [&](nb::handle rows) { return rows_read(*self.p, rows, std::nullopt, true); });
            },
            nb::arg("key").none(), nb::sig("def __getitem__(self, key: typing.Any, /) -> typing.Any"))
        .def("__delitem__", &methods::refuse_delitem<CompressedTableHDU>, nb::arg("key").none(),
             nb::sig("def __delitem__(self, key: object, /) -> None"))
        .def("__repr__",
             common::shared_method<CompressedTableHDU>([](const CompressedTableHDU& self) {
                 return compressed_repr(self);
             }))
        .def_prop_ro("nrows", methods::shared_getter<CompressedTableHDU>(row_count),
                     "The number of rows of the table it stores (ZNAXIS2) as an int; the NAXIS2 of the storing "
                     "table counts tiles (n_tiles). Raises ValueError for a malformed header, OSError when the "
                     "file is tainted.")
        .def_prop_ro("shape", methods::shared_getter<CompressedTableHDU>(
                                  [](const CompressedTableHDU& self) { return nb::make_tuple(row_count(self)); }),
                     nb::for_getter(nb::sig("def shape(self, /) -> tuple[int]")),
                     hdu_table::docs::kShape)
        .def_prop_ro("ncols", methods::shared_getter<CompressedTableHDU>(col_count), hdu_table::docs::kNcols)
        .def_prop_ro("dtype", methods::shared_getter<CompressedTableHDU>([](const CompressedTableHDU& self) {
                         // `true` asks for the dtype with scaling applied, to match read() at its
                         // defaults. With scale=False a column that has TSCAL or TZERO may come
                         // back with another type than the one shown here.
                         return hdu_table::read::build_numpy_dtype(self.meta()->table_columns, true);
                     }),
                     nb::for_getter(nb::sig("def dtype(self, /) -> numpy.dtype[typing.Any]")),
                     "The numpy structured dtype read() returns for all columns of the original table, with "
                     "scaling. Raises ValueError for a malformed schema, OSError when the file is tainted.")
        .def_prop_ro("colnames", methods::shared_getter<CompressedTableHDU>([](const CompressedTableHDU& self) {
                         // These are the columns of the original table. The storing table has
                         // columns of the same names, but its cells are compressed blobs, so
                         // formats and shapes must not be taken from there.
                         return methods::colnames_of(self.meta()->table_columns);
                     }),
                     nb::for_getter(nb::sig("def colnames(self, /) -> tuple[str, ...]")),
                     hdu_table::docs::kColnames)
        .def_prop_ro("units", methods::shared_getter<CompressedTableHDU>([](const CompressedTableHDU& self) {
                         return methods::units_of(self.meta()->table_columns);
                     }),
                     nb::for_getter(nb::sig("def units(self, /) -> dict[str, str | None]")),
                     hdu_table::docs::kUnits)
        .def_prop_ro("compression",
                     common::shared_method<CompressedTableHDU>([](const CompressedTableHDU& self) {
                         return compression_dict(self);
                     }),
                     nb::for_getter(nb::sig("def compression(self, /) -> dict[str, str]")),
                     "A new dict {column name: algorithm name}, e.g. {\"flux\": \"GZIP_2\", \"id\": \"RICE_1\"} "
                     "(ZCTYPn). Raises ValueError for a malformed header, OSError when the file is tainted.")
        .def_prop_ro("n_tiles",
                     common::shared_method<CompressedTableHDU>([](const CompressedTableHDU& self) {
                         // Follows from the other two counts: nrows divided by ztile_rows, rounded
                         // up. 2500 rows in tiles of 1000 make 3 tiles, the last with 500 rows,
                         // which is the one append() has to re-encode.
                         return self.meta()->tile_count;
                     }),
                     "The number of tiles (rows of the storing table) as an int. Raises ValueError for a "
                     "malformed header, OSError when the file is tainted.")
        .def_prop_ro("ztile_rows",
                     common::shared_method<CompressedTableHDU>([](const CompressedTableHDU& self) {
                         return self.meta()->tile_len;
                     }),
                     "The rows per tile (ZTILELEN) as an int; the last tile may hold fewer. Raises ValueError "
                     "for a malformed header, OSError when the file is tainted.")
        .def_prop_ro("tile_cache_size",
                     common::shared_method<CompressedTableHDU>([](const CompressedTableHDU& self) -> uint64_t {
                         // Asks the cache and not the metadata, so it gives an answer even when
                         // the header cannot be parsed. The return type is spelled out so that the
                         // lambda yields a uint64_t whatever integer type the cache uses.
                         return self.tile_cache()->capacity();
                     }),
                     "The tile cache capacity in bytes as an int (32 MiB unless set; 0: no caching). Raises nothing.")
        .def_prop_ro("tile_cache_used",
                     common::shared_method<CompressedTableHDU>([](const CompressedTableHDU& self) -> uint64_t {
                         return self.tile_cache()->used_bytes();
                     }),
                     "The bytes of decoded cells held by the tile cache now, an int. Raises nothing.")
        .def(
            "clear_tile_cache",
            common::shared_method<CompressedTableHDU>([](const CompressedTableHDU& self) {
                // Changes only what is remembered, not the table: the next read of a dropped cell
                // decodes it from the file again. That is why it can be done through a const HDU.
                self.tile_cache()->clear();
            }),
            nb::sig("def clear_tile_cache(self) -> None"),
            "Drop every decoded cell held by the tile cache; its capacity stays. Raises nothing.")
        .def(
            "set_tile_cache_size",
            [](const CompressedTableHDU& self, nb::handle bytes) {
                // Converted before the borrow is taken, so a negative or non-integer argument
                // raises with the old capacity and the cached cells still in place.
                const uint64_t n = pyargs::u64_arg(bytes, "bytes");
                // Shared is enough, as the capacity is not part of the table's contents. It still
                // keeps the change apart from a writer, which holds the borrow exclusively.
                common::SharedBorrow b(self.borrow);
                self.tile_cache()->set_capacity(static_cast<size_t>(n));
            },
            nb::arg("bytes"), nb::sig("def set_tile_cache_size(self, bytes: int) -> None"),
            "Set the tile cache capacity to `bytes` (0 disables caching), evicting the least recently used "
            "cells beyond it. Raises OverflowError for a negative value, TypeError for a non-int.")
        .def(
            "insert_column",
            [](const CompressedTableHDU&, nb::handle name, nb::handle) {
                // The result is dropped; the call is there for its type check alone, which has to
                // come before the throw below to give a TypeError for a bad name.
                pyargs::str_arg(name, "_name");
                throw common::NotImplementedError(std::string("CompressedTableHDU.insert_column") + kSchemaEdit);
            },
            nb::arg("_name").none(), nb::arg("_data").none(),
            nb::sig("def insert_column(self, _name: str, _data: typing.Any) -> typing.NoReturn"),
            "Not supported on compressed tables: always raises NotImplementedError (TypeError first when `_name` "
            "is not a str). Copy the data into a new table to change its columns.")
        .def(
            "delete_column",
            [](const CompressedTableHDU&, nb::handle) {
                // Unlike insert_column this does not look at its argument, so a key of any type
                // gets the same error.
                throw common::NotImplementedError(std::string("CompressedTableHDU.delete_column") + kSchemaEdit);
            },
            nb::arg("_key").none(),
            nb::sig("def delete_column(self, _key: str | int) -> typing.NoReturn"),
            "Not supported on compressed tables: always raises NotImplementedError. Copy the data into a new "
            "table to change its columns.")
        .def(
            "write",
            common::exclusive_method<CompressedTableHDU, nb::handle, nb::handle>(
                [](const CompressedTableHDU& self, nb::handle data, nb::handle names) {
                    // The extra template arguments of exclusive_method list the parameter types
                    // after self and must match this lambda; a method without further arguments,
                    // such as repack, names just the class.
                    hdu_table_compressed::write_compressed_table(self, data, names);
                }),
            nb::arg("data").none(), nb::kw_only(), nb::arg("names").none() = nb::none(),
            nb::sig("def write(self, data: numpy.typing.ArrayLike | collections.abc.Mapping[str, numpy.typing.ArrayLike], "
             "*, names: collections.abc.Sequence[str] | None = None) -> None"),
            "Replace every row and re-encode every tile: `data` is a structured array, a {name: array} dict "
            "or a list of arrays with `names`; its row count becomes the table's, and later HDUs move. Raises "
            "ValueError while an appending() context is open, for a missing or extra column, a wrong shape or "
            "dtype, or a value the codec refuses; OSError when the file is read-only, closed or tainted or a "
            "write fails (a failure part-way taints the file).")
        .def("append", append_rows, nb::arg("data").none(), nb::kw_only(), nb::arg("names").none() = nb::none(),
             nb::sig("def append(self, data: numpy.typing.ArrayLike | collections.abc.Mapping[str, numpy.typing.ArrayLike], "
             "*, names: collections.abc.Sequence[str] | None = None) -> None"),
             "Append the rows of `data` (the input forms of write()): the last partial tile is re-encoded and "
             "new tiles added; inside `with hdu.appending():` the rows are buffered and written in tile- "
             "aligned batches. Raises ValueError for a missing or extra column, unequal lengths, a wrong "
             "shape or dtype, or a value the codec refuses; OSError when the file is read-only, closed or "
             "tainted or a write fails (a failure part-way taints the file).")
        .def("extend", append_rows, nb::arg("data").none(), nb::kw_only(), nb::arg("names").none() = nb::none(),
             nb::sig("def extend(self, data: numpy.typing.ArrayLike | collections.abc.Mapping[str, numpy.typing.ArrayLike], "
             "*, names: collections.abc.Sequence[str] | None = None) -> None"), hdu_table::docs::kExtendAlias)
        .def(
            "__setitem__",
            common::exclusive_method<CompressedTableHDU, nb::handle, nb::handle>(
                [](const CompressedTableHDU& self, nb::handle key, nb::handle value) {
                    // All whole-column assignments through the handles arrive here too: their
                    // write() without rows calls the HDU's __setitem__ with a column key. A change
                    // in how keys are understood therefore affects hdu[name].write(data) as well.
                    hdu_table_compressed::setitem_compressed(self, key, value);
                }),
            nb::arg("key").none(), nb::arg("value").none(), nb::sig("def __setitem__(self, key: typing.Any, value: typing.Any, /) -> None"))
        .def(
            "repack",
            common::exclusive_method<CompressedTableHDU>([](const CompressedTableHDU& self) {
                // Tested while the interpreter lock is still held and before any work is sized.
                // Rows waiting in the buffer are not in the file yet, so the heap is left alone
                // until the context has been closed.
                hdu_table_compressed::refuse_inside_appending(self);
                // Pure C++ under the file's mutation lock, which it takes
                // itself: the interpreter lock is released for a large heap.
                const lib::ByteWorkUnlocked unlocked(unlock_for_repack(self));
                hdu_table_compressed::repack_compressed_table(self);
            }),
            nb::sig("def repack(self) -> None"),
            "Reclaim the heap space that writes, item assignments and appends left unreferenced: the live "
            "blobs move together, PCOUNT becomes their size and later HDUs move down. Raises ValueError while "
            "an appending() context is open; OSError when the file is read-only, closed or tainted or a move "
            "fails (a failure part-way taints the file).")
        .def(
            "_repack_for_testing",
            [](const CompressedTableHDU&, nb::handle) {
                // Present so that the inherited method cannot be reached; the argument is accepted
                // in any form and not looked at.
                throw common::NotImplementedError(
                    "CompressedTableHDU._repack_for_testing: the in-memory threshold of the plain table's repack "
                    "does not apply to tile-compressed tables; use repack()");
            },
            nb::arg("memory_limit").none())
        .def("appending", new_context, nb::sig("def appending(self) -> CompressedTableAppendContext"),
             "A new CompressedTableAppendContext: inside `with hdu.appending():` append() only buffers rows; "
             "they are written in tile-aligned batches and the rest at exit. The context belongs to the thread "
             "that entered it: there, other data methods and FITS.close() are refused meanwhile; calls on this "
             "HDU from other threads (their own appending() included) and their FITS.close() wait until it "
             "exits, letting go of the interpreter lock. Once the entering thread has ended with the context "
             "open, those calls raise ValueError instead, until the context's __exit__ runs on some thread and "
             "writes the rows. Rows no __exit__ wrote are dropped with a UserWarning when the HDU object goes, "
             "or at the interpreter's exit for another thread's context. Raises nothing itself; entering raises "
             "ValueError when this thread's context is already open.")
        .def("extending", new_context, nb::sig("def extending(self) -> CompressedTableAppendContext"),
             "The same as appending(): a new CompressedTableAppendContext, which other threads wait for. "
             "Raises nothing itself; entering raises ValueError when this thread's context is already open.")
        .def(
            "_set_pending_cap_for_testing",
            [](const CompressedTableHDU& self, nb::handle bytes) {
                // Takes no borrow: the cap is an atomic, so it can be set while another call is
                // using the HDU. The argument is converted before the store, so a bad value leaves
                // the old cap in place.
                self.pending_cap().store(pyargs::u64_arg(bytes, "bytes"), std::memory_order_release);
            },
            nb::arg("bytes"), nb::sig("def _set_pending_cap_for_testing(self, bytes: int) -> None"))
        .def(
            "add_datasum",
            common::shared_method<CompressedTableHDU>([](const CompressedTableHDU& self) {
                // Done before the interpreter lock is released. The sum is meant to cover the
                // whole table, and buffered rows would be missing from it.
                hdu_table_compressed::refuse_inside_appending(self);
                // Released always, not by size as in repack. Waiting for the mutation lock with
                // the interpreter lock held would stop every other Python thread, and could
                // deadlock if the holder of the mutation lock needed the interpreter to finish.
                lib::ByteWorkUnlocked unlocked;  // the sum is taken under the mutation lock
                hdu_table_compressed::compressed_table_add_datasum(self);
            }),
            nb::sig("def add_datasum(self) -> None"),
            "Store in ZDATASUM the DATASUM of the equivalent uncompressed table (its decoded rows and heap), "
            "rewriting the header; writes never refresh it. Raises ValueError while an appending() context is "
            "open or for a corrupt tile; OSError when the file is closed or tainted or a read fails, or the "
            "file is read-only.")
        .def(
            "add_checksum",
            common::shared_method<CompressedTableHDU>([](const CompressedTableHDU& self) {
                // The same three steps as add_datasum, in the same order: refuse, release the
                // interpreter lock, then compute and store. Since this also stores ZDATASUM,
                // calling add_datasum first gains nothing.
                hdu_table_compressed::refuse_inside_appending(self);
                lib::ByteWorkUnlocked unlocked;  // the sum is taken under the mutation lock
                hdu_table_compressed::compressed_table_add_checksum(self);
            }),
            nb::sig("def add_checksum(self) -> None"),
            "Store ZDATASUM and ZHECKSUM: the DATASUM and CHECKSUM of the uncompressed table as unpackers "
            "restore it from this header; also refresh the stored table's own DATASUM and CHECKSUM where it has "
            "them. Raises ValueError while an appending() context is open or for a corrupt tile; "
            "OSError when the file is closed or tainted or a read fails, or the file is read-only.")
        .def(
            "verify_datasum",
            common::shared_method<CompressedTableHDU>([](const CompressedTableHDU& self) {
                hdu_table_compressed::refuse_inside_appending(self);
                // Must be declared before `hold`. The hold is then taken without the interpreter
                // lock and, as locals are destroyed in reverse, given up before the interpreter
                // lock is taken back, so this thread never waits for the interpreter while it
                // holds the file.
                lib::ByteWorkUnlocked unlocked;
                auto hold = hdu::hold_for_reading(self);
                // Returns a C++ value, which nanobind turns into True, False or None after the
                // lambda has returned. By then the interpreter lock is held again, as creating or
                // handing out Python objects requires.
                return hdu_table_compressed::compressed_table_verify_datasum(self);
            }),
            nb::sig("def verify_datasum(self) -> bool | None"),
            "True when ZDATASUM matches the equivalent uncompressed table, False when it does not, None when "
            "the card is absent or unreadable. Raises ValueError while an appending() context is open or for "
            "a corrupt tile; OSError when the file is closed or tainted or a read fails.")
        .def(
            "verify_checksum",
            common::shared_method<CompressedTableHDU>([](const CompressedTableHDU& self) {
                hdu_table_compressed::refuse_inside_appending(self);
                lib::ByteWorkUnlocked unlocked;
                // Kept until the comparison is done, so that the stored card and the decoded data
                // are read from the same state. The order relative to `unlocked` matters as in
                // verify_datasum.
                auto hold = hdu::hold_for_reading(self);
                return hdu_table_compressed::compressed_table_verify_checksum(self);
            }),
            nb::sig("def verify_checksum(self) -> bool | None"),
            "True when ZHECKSUM matches the uncompressed table as unpackers restore it, False when it does not, None "
            "when the card is absent. Raises ValueError while an appending() context is open or for a corrupt "
            "tile; OSError when the file is closed or tainted or a read fails.");
}


// Both handles hold the HDU object and the names, not data, so making one costs no read and a
// later use sees the table as it is then. Where a method takes two borrows, the handle's own comes
// first and the table's second; new methods should keep that order so that two threads cannot wait
// for each other.
void bind_subsets(nb::module_& m) {
    nb::class_<CompressedColumnSubset>(m, "CompressedColumnSubset",
                                       "Deferred handle on several columns of a CompressedTableHDU, from "
                                       "hdu[[names]]: read() or handle[rows] reads them, write() or "
                                       "handle[rows] = values assigns; the names are looked up at each use.")
        .def(
            "read",
            [](const CompressedColumnSubset& self, nb::handle rows, nb::handle scale, nb::handle mask_null) {
                // Both flags are checked before any borrow is taken, so a wrong type or
                // mask_null=True raises without waiting for a writer.
                const bool s = pyargs::bool_arg(scale, "scale");
                if (pyargs::bool_arg(mask_null, "mask_null"))
                    throw common::NotImplementedError(std::string("CompressedTableHDU[[names]].read") + kMaskNull);
                // Protects the handle itself; the table has a separate borrow, which rows_read
                // takes on the next line.
                common::SharedBorrow hb(self.borrow);
                return rows_read(self.table(), pyargs::optional_rows(rows), self.names, s);
            },
            nb::kw_only(), nb::arg("rows").none() = nb::none(), nb::arg("scale").none() = nb::bool_(true),
            nb::arg("mask_null").none() = nb::bool_(false),
            nb::sig("def read(self, *, rows: slice | collections.abc.Iterable[int] | None = None, scale: bool = True, mask_null: bool = False) -> "
             "numpy.typing.NDArray[typing.Any]"),
            "Read these columns into a numpy structured array, in the order they were named, decoding only "
            "the tiles needed. `rows` and `scale` as for CompressedTableHDU.read(); `mask_null` must be "
            "False. The names are looked up at each use. Raises NotImplementedError for mask_null=True; "
            "ValueError while the table is inside appending(), for bad rows= or a name the table lacks; "
            "IndexError for a row out of range; OSError when the file is closed or tainted or a read fails.")
        .def(
            "__getitem__",
            [](const CompressedColumnSubset& self, nb::handle key) {
                common::SharedBorrow hb(self.borrow);
                const CompressedTableHDU& t = self.table();
                // The helper interprets the key and calls back with the rows to read. The table's
                // borrow is taken inside the callback, by rows_read, and so covers only the read.
                // Scaling is fixed to on here; a caller who wants raw values has to use
                // read(scale=False).
                return hdu_table::read::read_rows_maybe_scalar(key, [&](nb::handle rows) {
                    return rows_read(t, pyargs::optional_rows(rows), self.names, true);
                });
            },
            nb::arg("key").none(), nb::sig("def __getitem__(self, key: typing.Any, /) -> typing.Any"))
        .def(
            "__setitem__",
            [](const CompressedColumnSubset& self, nb::handle key, nb::handle value) {
                common::SharedBorrow hb(self.borrow);
                const CompressedTableHDU& t = self.table();
                // Exclusive on the table but only shared on the handle: the assignment changes the
                // table's cells, while the handle and its names stay as they are.
                common::ExclusiveBorrow tb(t.borrow);
                // The key selects rows only, as the columns are given by self.names. This differs
                // from hdu[key] = value, where the key may name either.
                hdu_table_compressed::setitem_compressed_columns(t, self.names, key, value);
            },
            nb::arg("key").none(), nb::arg("value").none(), nb::sig("def __setitem__(self, key: typing.Any, value: typing.Any, /) -> None"))
        .def(
            "write",
            [](nb::pointer_and_handle<CompressedColumnSubset> self, nb::handle data, nb::handle rows) {
                // Goes through the Python __setitem__ instead of calling the writer, so
                // handle.write(data, rows=r) and handle[r] = data cannot differ. No borrow is
                // taken here on purpose: __setitem__ takes the exclusive one on the table, which a
                // borrow held by this call would get in the way of.
                if (!rows.is_none()) {
                    self.h.attr("__setitem__")(rows, data);
                    return;
                }
                // With no rows the assignment goes to the HDU, using a key that stands for the
                // columns as a whole, so it replaces these columns for every row. The row count
                // stays that of the table, unlike with CompressedTableHDU.write().
                self.p->hdu.attr("__setitem__")(methods::whole_column_key(self.p->names), data);
            },
            nb::arg("data").none(), nb::kw_only(), nb::arg("rows").none() = nb::none(),
            nb::sig("def write(self, data: numpy.typing.ArrayLike | collections.abc.Mapping[str, numpy.typing.ArrayLike], *, "
             "rows: int | slice | collections.abc.Iterable[int] | None = None) -> None"),
            "Assign to these columns, leaving the others: every row when `rows` is None, else the rows `rows` selects "
            "(an int, a slice, a sequence of ints or a bool mask); `data` is a structured array, a dict or a list of "
            "arrays matching them; the tiles they touch are re-encoded. Raises ValueError while the table is inside "
            "appending(), for an unknown column, a wrong shape or a value the codec refuses; IndexError for a row out "
            "of range; OSError when the file is read-only, closed or tainted or a write fails (a failure part-way "
            "taints the file).")
        .def("__delitem__", &methods::refuse_delitem<CompressedColumnSubset>, nb::arg("key").none(),
             nb::sig("def __delitem__(self, key: object, /) -> None"))
        .def(
            "__repr__",
            [](const CompressedColumnSubset& self) {
                common::SharedBorrow hb(self.borrow);
                // substr(1) drops the opening "<" of the plain handle's text so that the word can
                // be put in after it: "<ColumnSubset ...>" would become "<CompressedColumnSubset
                // ...>". It relies on that text starting with exactly one such character.
                return "<Compressed" +
                       hdu_table::column_subset_repr(self.names, self.table().index()).substr(1);
            },
            nb::sig("def __repr__(self) -> str"));

    nb::class_<CompressedSingleColumnSubset>(m, "CompressedSingleColumnSubset",
                                             "Deferred handle on one column of a CompressedTableHDU, from "
                                             "hdu[name]: read() or handle[rows] reads it, write() or "
                                             "handle[rows] = values assigns; the name is looked up at each "
                                             "use.")
        .def(
            "read",
            [](const CompressedSingleColumnSubset& self, nb::handle rows, nb::handle scale, nb::handle mask_null) {
                const bool s = pyargs::bool_arg(scale, "scale");
                if (pyargs::bool_arg(mask_null, "mask_null"))
                    throw common::NotImplementedError(std::string("CompressedTableHDU[name].read") + kMaskNull);
                // The helper passes the table to the lambda and stands in for the two borrows that
                // __getitem__ below takes by hand. The row argument is converted inside the
                // lambda, so a bad one raises from there.
                return methods::with_table_shared(self, [&](const CompressedTableHDU& t) {
                    // Gives a plain array of the column's values, not a structured array with one
                    // field as hdu[[name]].read() does.
                    return hdu_table_compressed::read_compressed_column(t, self.name, pyargs::optional_rows(rows), s);
                });
            },
            nb::kw_only(), nb::arg("rows").none() = nb::none(), nb::arg("scale").none() = nb::bool_(true),
            nb::arg("mask_null").none() = nb::bool_(false),
            nb::sig("def read(self, *, rows: slice | collections.abc.Iterable[int] | None = None, scale: bool = True, mask_null: bool = False) -> "
             "numpy.typing.NDArray[typing.Any]"),
            "Read this column into a numpy array of shape (rows,) + cell shape, decoding only the tiles "
            "needed. `rows` and `scale` as for CompressedTableHDU.read(); `mask_null` must be False. The "
            "names are looked up at each use. Raises NotImplementedError for mask_null=True; ValueError while "
            "the table is inside appending(), for bad rows= or a name the table lacks; IndexError for a row "
            "out of range; OSError when the file is closed or tainted or a read fails.")
        .def(
            "__getitem__",
            [](const CompressedSingleColumnSubset& self, nb::handle key) {
                common::SharedBorrow hb(self.borrow);
                const CompressedTableHDU& t = self.table();
                return hdu_table::read::read_rows_maybe_scalar(key, [&](nb::handle rows) {
                    // Needed here because read_compressed_column is called under its caller's
                    // borrow; the several-column handle has no such line, since rows_read takes
                    // one itself. It is taken per callback and released before the helper finishes
                    // the result.
                    common::SharedBorrow tb(t.borrow);
                    return hdu_table_compressed::read_compressed_column(t, self.name, pyargs::optional_rows(rows),
                                                                        true);
                });
            },
            nb::arg("key").none(), nb::sig("def __getitem__(self, key: typing.Any, /) -> typing.Any"))
        .def(
            "__setitem__",
            [](const CompressedSingleColumnSubset& self, nb::handle key, nb::handle value) {
                common::SharedBorrow hb(self.borrow);
                const CompressedTableHDU& t = self.table();
                // Taken after the handle's borrow and held for the whole assignment, so no reader
                // of this HDU object sees some tiles re-encoded and others not yet.
                common::ExclusiveBorrow tb(t.borrow);
                hdu_table_compressed::setitem_compressed_column(t, self.name, key, value);
            },
            nb::arg("key").none(), nb::arg("value").none(), nb::sig("def __setitem__(self, key: typing.Any, value: typing.Any, /) -> None"))
        .def(
            "write",
            [](nb::pointer_and_handle<CompressedSingleColumnSubset> self, nb::handle data, nb::handle rows) {
                // The same two routes as in the several-column write(): given rows are assigned
                // through this handle, and None goes to the HDU with the column's name as the key.
                // Both end in a __setitem__ that takes its own borrows, so none is held here.
                if (!rows.is_none()) self.h.attr("__setitem__")(rows, data);
                else self.p->hdu.attr("__setitem__")(methods::whole_column_key(self.p->name), data);
            },
            nb::arg("data").none(), nb::kw_only(), nb::arg("rows").none() = nb::none(),
            nb::sig("def write(self, data: numpy.typing.ArrayLike | collections.abc.Mapping[str, numpy.typing.ArrayLike], *, "
             "rows: int | slice | collections.abc.Iterable[int] | None = None) -> None"),
            "Assign `data` (an array or list) to this column: every row when `rows` is None, else the rows `rows` "
            "selects (an int, a slice, a sequence of ints or a bool mask); the tiles they touch are re-encoded. Raises "
            "ValueError while the table is inside appending(), for an unknown column, a wrong shape or a value the "
            "codec refuses; IndexError for a row out of range; OSError when the file is read-only, closed or tainted "
            "or a write fails (a failure part-way taints the file).")
        .def("__delitem__", &methods::refuse_delitem<CompressedSingleColumnSubset>, nb::arg("key").none(),
             nb::sig("def __delitem__(self, key: object, /) -> None"))
        .def(
            "__repr__",
            [](const CompressedSingleColumnSubset& self) {
                common::SharedBorrow hb(self.borrow);
                // Relies on the helper's text starting with "<", as in the several-column handle.
                // Only the handle is borrowed, because the text needs the name and the HDU's index
                // but no table data.
                return "<Compressed" +
                       hdu_table::single_column_subset_repr(self.name, self.table().index()).substr(1);
            },
            nb::sig("def __repr__(self) -> str"));
}

}  // namespace

// Must run after TableHDU has been bound, since nanobind needs a base class to be registered
// before a class derived from it. The three calls do not depend on each other's order: the handles
// and the context are turned into Python objects only when a method is called, by which time all
// of them are registered.
void bind_hdu_table_compressed(nb::module_& m) {
    bind_compressed_table_hdu(m);
    bind_subsets(m);
    bind_append_context(m);
}
