// Python classes TableHDU, ColumnSubset, SingleColumnSubset and TableIter.
//
// Every method converts its Python arguments first, then borrows its object
// (shared for reads), fetches the cached schema and hands over to the read
// engine. No engine lock is held by this layer.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <vector>

#include "checksum/bind_checksum_py.h"
#include "common/errors.h"
#include "hdu/noop_extend_py.h"
#include "hdu/resize_unlock_py.h"
#include "hdu_table/column_edit_py.h"
#include "hdu_table/columns.h"
#include "hdu_table/heap_repack.h"
#include "hdu_table/numpy_types_py.h"
#include "hdu_table/read_engine_py.h"
#include "hdu_table/setitem_py.h"
#include "hdu_table/vla_write_py.h"
#include "hdu_table/subsets_py.h"
#include "hdu_table/table_docs.h"
#include "hdu_table/table_hdu.h"
#include "hdu_table/table_iter_py.h"
#include "hdu_table/table_key_py.h"
#include "hdu_table/table_methods_py.h"
#include "hdu_table/table_repr.h"
#include "hdu_table/table_write_py.h"
#include "lib/binders.h"
#include "lib/interpreter_lock_py.h"
#include "lib/pyargs_py.h"

namespace nb = nanobind;

namespace {

using hdu_table::TableHDU;
namespace methods = hdu_table::methods;

using pyargs::optional_rows;

// Runs the structured-array read behind read(), row indexing and the ColumnSubset handles, which
// take it as a template argument. It takes no borrow itself: the row callback in `__getitem__`,
// for instance, holds a SharedBorrow around the call.
nb::object table_read(const TableHDU& t, std::optional<nb::handle> rows,
                      const std::optional<std::vector<std::string>>& columns, bool scale, bool mask_null) {
    // Again with fresh metadata when the header changed under the read.
    return hdu::until_current("TableHDU.read", [&] {
        // The pin is taken before the metadata, so a header commit between the two shows up as a
        // change against the pin. Both are taken inside the lambda, which gives a repeated attempt
        // a new pair; a pin kept outside would stay outdated however often the read was tried.
        const hdu::HeaderPin pin = hdu::pin_header(t);
        auto meta = t.meta();
        // `meta` is a local owner of the schema, so the reference passed here stays valid for the
        // whole read even if the HDU replaces its cached schema meanwhile. The pin goes along by
        // address so that the engine can check it.
        return hdu_table::read::read_table(*meta, t.offsets(), t.files().storage, t.index(), rows, columns, scale,
                                           mask_null, &pin);
    });
}

// Reads one named column under the same pin-and-retry scheme as table_read, giving the column's
// own array instead of a structured one. It is also the template argument of the
// SingleColumnSubset row indexing, so its parameter order must fit that template. Like table_read,
// it leaves borrowing to the caller.
nb::object column_read(const TableHDU& t, const std::string& name, std::optional<nb::handle> rows, bool as_bytes,
                       bool scale, bool mask_null) {
    return hdu::until_current("TableHDU.read_column", [&] {
        // Pin first, metadata second, as in table_read: the reverse order could match an old
        // schema with a newer header.
        const hdu::HeaderPin pin = hdu::pin_header(t);
        auto meta = t.meta();
        return hdu_table::read::read_one_column(*meta, t.offsets(), t.files().storage, t.index(), name, rows, as_bytes,
                                                scale, mask_null, &pin);
    });
}

// In-place writes (write, item assignment) borrow the table shared, except
// on tables with variable-length columns: a reader holds the schema it
// started with while it follows descriptors, so a write that places heap
// cells and changes PCOUNT must not run beside a read of the same object.
template <class Fn>
void with_assign_borrow(const TableHDU& t, Fn&& fn) {
    // The test covers the whole schema, not the columns being assigned. Writing an integer column
    // of a table that also has a variable-length column therefore still takes the exclusive
    // borrow.
    if (hdu_table::write_vla::any_var_column(t.meta()->columns)) {
        // The guard is a named local, so it lives until fn has returned or thrown. An unnamed
        // temporary would end the borrow before fn ran.
        common::ExclusiveBorrow b(t.borrow);
        fn();
    } else {
        common::SharedBorrow b(t.borrow);
        fn();
    }
}

// Takes no borrow. The properties wrap it in shared_getter, and the shape lambda, itself wrapped
// that way, calls it directly without borrowing a second time.
uint64_t row_count(const TableHDU& t) { return t.meta()->nrows; }
uint64_t col_count(const TableHDU& t) { return static_cast<uint64_t>(t.meta()->columns.size()); }

// Registers TableHDU as a subclass of hdu::HDU; nanobind needs that base registered before this
// runs. No constructor is bound, so Python code gets its instances from the library and cannot
// create one by calling the class.
void bind_table_hdu(nb::module_& m) {
    nb::class_<TableHDU, hdu::HDU>(m, "TableHDU",
        "A binary table extension (XTENSION = 'BINTABLE'). hdu[name] and hdu[[names]] give column handles, "
        "hdu[row] one record and hdu[rows] a structured array; hdu[key] = value assigns. read(), write(), "
        "append(), insert_column() and delete_column() work in place; variable-length cells live in the heap, "
        "compacted by repack().")
        .def("read", &methods::read_method<TableHDU, table_read>, nb::kw_only(), nb::arg("rows").none() = nb::none(),
             nb::arg("columns").none() = nb::none(), nb::arg("scale").none() = nb::bool_(true),
             nb::arg("mask_null").none() = nb::bool_(false),
             nb::sig("def read(self, *, rows: slice | collections.abc.Iterable[int] | None = None, columns: collections.abc.Sequence[str] | None = None, scale: bool = True, "
             "mask_null: bool = False) -> numpy.typing.NDArray[typing.Any]"),
             "Read rows and columns into a numpy structured array. `rows`: None for all, a slice, an iterable of ints "
             "(negative counts from the end; the result keeps their order, duplicates dropped), or a numpy bool array "
             "with one entry per row (the rows where it is True). `columns`: a sequence of column names (any case; "
             "selects and orders them), None for all. `scale`: apply TSCAL/TZERO. `mask_null`: return a "
             "numpy.ma.MaskedArray masking the cells of integer columns (B, I, J, K) that hold their TNULL; NaN is "
             "left unmasked. Raises IndexError for a row out of range; ValueError "
             "for bad or empty rows= (a bool mask of another length, a list of bools), an unknown or repeated column, "
             "or mask_null on a variable-length column with TNULL; TypeError for arguments of the wrong type; OSError "
             "when the file is closed or tainted or a read fails.")
        .def("read_column", &methods::read_column_method<TableHDU, column_read>, nb::arg("name").none(), nb::kw_only(),
             nb::arg("rows").none() = nb::none(), nb::arg("as_bytes").none() = nb::bool_(false),
             nb::arg("scale").none() = nb::bool_(true), nb::arg("mask_null").none() = nb::bool_(false),
             nb::sig("def read_column(self, name: str, *, rows: slice | collections.abc.Iterable[int] | None = None, as_bytes: bool = False, "
             "scale: bool = True, mask_null: bool = False) -> numpy.typing.NDArray[typing.Any]"),
             "Read column `name` into a numpy array of shape (rows,) + cell shape; a variable-length column gives an "
             "object array of per-row arrays. `rows`, `scale` and `mask_null` as for read(); `as_bytes`: return text "
             "columns as bytes instead of str. Raises IndexError for a row out of range; ValueError for bad or empty "
             "rows= (a bool mask of another length, a list of bools), an unknown or repeated column, or mask_null on a "
             "variable-length column with TNULL; TypeError for arguments of the wrong type; OSError when the file is "
             "closed or tainted or a read fails.")
        .def(
            "write",
            [](const TableHDU& self, nb::handle data, nb::handle names) {
                // The row count stays fixed here, so unlike append() this needs the exclusive
                // borrow only for tables with variable-length columns; with_assign_borrow makes
                // that choice.
                with_assign_borrow(self, [&] { hdu_table::write_fixed::write_rows(self, data, names); });
            },
            nb::arg("data").none(), nb::kw_only(), nb::arg("names").none() = nb::none(),
            nb::sig("def write(self, data: numpy.typing.ArrayLike | collections.abc.Mapping[str, numpy.typing.ArrayLike], "
             "*, names: collections.abc.Sequence[str] | None = None) -> None"),
            "Overwrite every row, keeping the row count: `data` is a structured array, a {name: array} dict "
            "or a list of arrays with `names`, one entry per column with NAXIS2 rows (object arrays for "
            "variable-length columns). Raises ValueError for a missing or extra column, a wrong row count, "
            "shape or dtype, or a value that does not fit; OSError when the file is read-only, closed or "
            "tainted or a write fails (a failure part-way taints the file).")
        .def(
            "append",
            [](const TableHDU& self, nb::handle data, nb::handle names) {
                // Exclusive whatever the column types are: NAXIS2 changes and later HDUs move, so
                // a read of the same object must not be halfway through with the old row count.
                common::ExclusiveBorrow b(self.borrow);
                hdu_table::write_fixed::append_rows(self, data, names);
            },
            nb::arg("data").none(), nb::kw_only(), nb::arg("names").none() = nb::none(),
            nb::sig("def append(self, data: numpy.typing.ArrayLike | collections.abc.Mapping[str, numpy.typing.ArrayLike], "
             "*, names: collections.abc.Sequence[str] | None = None) -> None"),
            "Append the rows of `data` after the last one (the input forms of write(), any row count; zero "
            "rows do nothing); NAXIS2 grows and later HDUs move. Raises ValueError for a missing or extra "
            "column, unequal column lengths, a wrong shape or dtype, or a value that does not fit; OSError "
            "when the file is read-only, closed or tainted or a write fails (a failure part-way taints the "
            "file).")
        .def(
            "extend",
            [](const TableHDU& self, nb::handle data, nb::handle names) {
                // Same borrow and same call as append(), which this method is an alias of. A
                // change to one body has to be made in the other, or the two names drift apart.
                common::ExclusiveBorrow b(self.borrow);
                hdu_table::write_fixed::append_rows(self, data, names);
            },
            nb::arg("data").none(), nb::kw_only(), nb::arg("names").none() = nb::none(),
            nb::sig("def extend(self, data: numpy.typing.ArrayLike | collections.abc.Mapping[str, numpy.typing.ArrayLike], "
             "*, names: collections.abc.Sequence[str] | None = None) -> None"), hdu_table::docs::kExtendAlias)
        .def(
            "insert_column",
            [](const TableHDU& self, nb::handle name, nb::handle data, nb::handle position, nb::handle after,
               nb::handle before, nb::handle unit, nb::handle inner_dtype, nb::handle heap_format,
               nb::handle bit_packed) {
                // The argument struct is filled before the borrow is taken, so a value of the
                // wrong type raises while the table is still free and untouched. Python conversion
                // code also runs without holding up other users of this object.
                hdu_table::edit::InsertArgs a;
                a.name = pyargs::str_arg(name, "name");
                a.data = data;
                a.position = pyargs::opt_int64_arg(position, "position");
                // `after` and `before` are passed on unconverted because either may be a column
                // name or an index. Telling the two apart, and refusing conflicting placements, is
                // therefore left to insert_column_impl.
                a.after = after;
                a.before = before;
                a.unit = pyargs::opt_str_arg(unit, "unit");
                a.inner_dtype = pyargs::opt_str_arg(inner_dtype, "inner_dtype");
                a.heap_format = pyargs::opt_str_arg(heap_format, "heap_format");
                a.bit_packed = pyargs::bool_arg(bit_packed, "bit_packed");
                // From here on the table is held exclusively: a new column changes the row width
                // and the offsets of the columns behind it, and a reader using the old offsets
                // would pick up bytes of other cells.
                common::ExclusiveBorrow b(self.borrow);
                hdu_table::edit::insert_column_impl(self, a);
            },
            nb::arg("name").none(), nb::arg("data").none(), nb::kw_only(), nb::arg("position").none() = nb::none(),
            nb::arg("after").none() = nb::none(), nb::arg("before").none() = nb::none(),
            nb::arg("unit").none() = nb::none(), nb::arg("inner_dtype").none() = nb::none(),
            nb::arg("heap_format").none() = nb::none(), nb::arg("bit_packed").none() = nb::bool_(false),
            nb::sig("def insert_column(self, name: str, data: numpy.typing.ArrayLike, *, position: int | None = None, "
                    "after: str | int | None = None, before: str | int | None = None, unit: str | None = None, "
                    "inner_dtype: numpy.typing.DTypeLike | None = None, heap_format: str | None = None, "
                    "bit_packed: bool = False) -> None"),
            "Insert column `name` holding `data` (one cell per row; an object array of per-row arrays makes a "
            "variable-length column) in place: every row is rewritten and later HDUs move. Place it with at "
            "most one of `position` (0-based index), `after` or `before` (a column name or index); default "
            "last. `unit`: TUNIT; `inner_dtype` and `heap_format` ('P' or 'Q'): element type and descriptor "
            "of a variable-length column; `bit_packed`: store a bool column as bits (X). Raises ValueError "
            "for an empty or existing name, conflicting placement, a wrong row count or dtype; TypeError for "
            "arguments of the wrong type; OSError when the file is read-only, closed or tainted or a write "
            "fails (a failure part-way taints the file).")
        .def(
            "delete_column",
            [](const TableHDU& self, nb::handle key) {
                // Exclusive because the rows shrink and later columns are renumbered. If a 4-byte
                // column is removed from 24-byte rows, row 10 starts at byte 200 instead of 240,
                // so a reader still using the old width would land in the wrong row.
                common::ExclusiveBorrow b(self.borrow);
                // The key goes through as the Python object it is, since a name and an index are
                // both allowed; the error for an unknown column comes from the callee, with the
                // borrow held.
                hdu_table::edit::delete_column_impl(self, key);
            },
            nb::arg("key").none(), nb::sig("def delete_column(self, key: str | int) -> None"),
            "Delete a column in place, given by name or by 0-based index (negative counts from the end): the "
            "rows shrink, the later columns are renumbered and later HDUs move; its heap cells stay until "
            "repack(), except that deleting the last variable-length column drops the whole heap at once "
            "(PCOUNT 0). Raises ValueError for an unknown name or an index out of range; OSError when the file "
            "is read-only, closed or tainted or a write fails (a failure part-way taints the file).")
        .def(
            "repack",
            [](const TableHDU& self) {
                // The order of these two guards matters. The borrow is taken while the interpreter
                // lock is still held, and since locals are destroyed in reverse, the interpreter
                // lock is back before the borrow ends, also when the repack throws.
                common::ExclusiveBorrow b(self.borrow);
                // The 0 is the number of added bytes: a repack only gives space back. Whether the
                // interpreter lock is really released depends on the answer of
                // resize_worth_unlocking, but the code below must act as if it were and touch no
                // Python object.
                lib::ByteWorkUnlocked unlocked(hdu::resize_worth_unlocking(self, 0));
                hdu_table::write_vla::repack_table_heap(self);
            },
            nb::sig("def repack(self) -> None"),
            "Compact the heap of the variable-length columns: bytes no descriptor refers to (left by writes, "
            "item assignments and column deletions) are given back, descriptors follow and later HDUs move "
            "down. Raises OSError when the file is read-only, closed or tainted or a move fails (a failure "
            "part-way taints the file); ValueError for a malformed descriptor.")
        .def(
            "_repack_for_testing",
            [](const TableHDU& self, uint64_t memory_limit) {
                // Guards in the same order as in repack(), so that tests run under the same
                // locking as normal calls. `memory_limit` is unsigned, so nanobind rejects a
                // negative number with a TypeError before this body is entered.
                common::ExclusiveBorrow b(self.borrow);
                lib::ByteWorkUnlocked unlocked(hdu::resize_worth_unlocking(self, 0));
                hdu_table::write_vla::repack_table_heap(self, memory_limit);
            },
            nb::arg("memory_limit"), nb::sig("def _repack_for_testing(self, memory_limit)"),
            "repack() with another bound on the heap bytes it gathers in memory (0: move them in the file).")
        .def("iter", &methods::iter_method<TableHDU>, nb::kw_only(), nb::arg("chunksize").none() = nb::none(),
             nb::arg("columns").none() = nb::none(), nb::arg("scale").none() = nb::bool_(true),
             nb::sig("def iter(self, *, chunksize: int | None = None, columns: collections.abc.Sequence[str] | None = None, "
             "scale: bool = True) -> TableIter"),
             hdu_table::docs::kIter)
        .def("__iter__", &methods::iter_dunder<TableHDU>, nb::sig("def __iter__(self) -> TableIter"))
        .def("__len__", methods::shared_getter<TableHDU>(row_count), nb::sig("def __len__(self) -> int"))
        // Typed as either context, since a TableHDU may be a compressed one.
        .def(
            "appending", [](nb::pointer_and_handle<TableHDU> self) { return hdu::make_noop_extend_context(self.h); },
            nb::sig("def appending(self) -> NoopExtendContext | CompressedTableAppendContext"),
            hdu_table::docs::kNoopAppending)
        .def(
            "extending", [](nb::pointer_and_handle<TableHDU> self) { return hdu::make_noop_extend_context(self.h); },
            nb::sig("def extending(self) -> NoopExtendContext | CompressedTableAppendContext"),
            hdu_table::docs::kNoopAppending)
        .def_prop_ro("dtype", methods::shared_getter<TableHDU>([](const TableHDU& self) {
                         // `true` asks for the types after scaling, which fits read() with its
                         // default scale=True. With scale=False, read() may return another type
                         // for a column that has TSCAL or TZERO, so this dtype must not be used to
                         // size that result.
                         return hdu_table::read::build_numpy_dtype(self.meta()->columns, true);
                     }),
                     nb::for_getter(nb::sig("def dtype(self, /) -> numpy.dtype[typing.Any]")),
                     "The numpy structured dtype read() returns for all columns, with scaling (object fields "
                     "for variable-length columns). Raises ValueError for a malformed schema, OSError when "
                     "the file is tainted.")
        .def_prop_ro("ncols", methods::shared_getter<TableHDU>(col_count), hdu_table::docs::kNcols)
        .def_prop_ro("nrows", methods::shared_getter<TableHDU>(row_count), hdu_table::docs::kNrows)
        .def_prop_ro("shape", methods::shared_getter<TableHDU>(
                                  [](const TableHDU& self) { return nb::make_tuple(row_count(self)); }),
                     nb::for_getter(nb::sig("def shape(self, /) -> tuple[int]")),
                     hdu_table::docs::kShape)
        .def_prop_ro("units", methods::shared_getter<TableHDU>(
                                  [](const TableHDU& self) { return methods::units_of(self.meta()->columns); }),
                     nb::for_getter(nb::sig("def units(self, /) -> dict[str, str | None]")),
                     hdu_table::docs::kUnits)
        .def_prop_ro("colnames", methods::shared_getter<TableHDU>([](const TableHDU& self) {
                         // The pointer returned by meta() is a temporary that lives to the end of
                         // the full expression, so the column list stays valid while the tuple is
                         // built. Keeping only a reference to `columns` past this statement would
                         // lose that owner.
                         return methods::colnames_of(self.meta()->columns);
                     }),
                     nb::for_getter(nb::sig("def colnames(self, /) -> tuple[str, ...]")),
                     hdu_table::docs::kColnames)
        .def(
            "__repr__",
            [](const TableHDU& self) {
                // One shared borrow covers both the schema and the header snapshot, so a method
                // that takes the exclusive borrow, such as append() on this object, cannot run
                // between the two.
                common::SharedBorrow b(self.borrow);
                hdu_table::SharedMeta meta;
                // A repr is often wanted just when a table is in trouble, so a failure of the
                // library's own error type to give the schema is not passed on. Other exception
                // types still leave the method.
                try {
                    meta = self.meta();
                } catch (const common::Error&) {
                    // Without metadata the columns are parsed from the snapshot below.
                }
                // The snapshot is needed on both paths: even with a cached schema, EXTNAME is
                // looked up in the cards further down.
                hdu::Cards cards = self.header_snapshot();
                std::vector<hdu_table::columns::Column> cols;
                uint64_t nrows = 0;
                // An empty pointer here means that meta() threw. With a schema the parsed columns
                // are simply copied; without one they are parsed from the cards, and an error
                // raised by that parsing does reach the caller.
                if (meta) {
                    cols = meta->columns;
                    nrows = meta->nrows;
                } else {
                    cols = hdu_table::columns::parse_columns(cards);
                    // The row count comes from the same snapshot as the columns, so the text
                    // describes one state of the header.
                    nrows = common::parse_count_keyword(cards, "NAXIS2");
                }
                auto extname = common::parse_string_keyword(cards, "EXTNAME");
                return hdu_table::table_repr_text(self.filename(), self.index(), extname, nrows, cols);
            },
            nb::sig("def __repr__(self) -> str"))
        .def(
            "__getitem__",
            [](nb::pointer_and_handle<TableHDU> self, nb::handle key) {
                // The key is classified before any borrow is taken. The Python handle goes to
                // getitem together with the classified key, while the callback uses the C++
                // pointer and serves the row selections; this is why `self` is taken as
                // pointer_and_handle.
                return methods::getitem<TableHDU>(self.h, hdu_table::classify_table_key(key), [&](nb::handle rows) {
                    // The borrow covers just the read. A key such as hdu['A'] that yields a
                    // deferred column handle has no need of this callback, so making the handle
                    // reads no rows.
                    common::SharedBorrow b(self.p->borrow);
                    // The fixed arguments are the defaults of read(): all columns, scaling on, no
                    // null mask. hdu[2:5] thus gives the same values as hdu.read(rows=slice(2,
                    // 5)); a caller who wants raw or masked values has to use read().
                    return table_read(*self.p, rows, std::nullopt, true, false);
                });
            },
            nb::arg("key").none(), nb::sig("def __getitem__(self, key: typing.Any, /) -> typing.Any"))
        .def(
            "__setitem__",
            [](const TableHDU& self, nb::handle key, nb::handle value) {
                // Key and value are interpreted inside assign, with the borrow already held. On a
                // table with variable-length columns that is the exclusive borrow, so it also
                // spans the conversion of the value.
                with_assign_borrow(self, [&] { hdu_table::setitem::assign(self, key, value); });
            },
            nb::arg("key").none(), nb::arg("value").none(), nb::sig("def __setitem__(self, key: typing.Any, value: typing.Any, /) -> None"))
        .def("__delitem__", &methods::refuse_delitem<TableHDU>, nb::arg("key").none(),
             nb::sig("def __delitem__(self, key: object, /) -> None"));
}

// Registers the two deferred column handles. They store names and a reference to the Python HDU
// object, not column positions, so inserting a column in front of theirs does not redirect them; a
// deleted column is noticed at the next use.
void bind_subsets(nb::module_& m) {
    nb::class_<hdu_table::ColumnSubset>(m, "ColumnSubset",
        "Deferred handle on several columns of a TableHDU, from hdu[[names]]: read() or handle[rows] reads "
        "them, write() or handle[rows] = values assigns; the names are looked up at each use.")
        .def("read", &methods::columns_read_method<hdu_table::ColumnSubset, table_read>, nb::kw_only(),
             nb::arg("rows").none() = nb::none(), nb::arg("scale").none() = nb::bool_(true),
             nb::arg("mask_null").none() = nb::bool_(false),
             nb::sig("def read(self, *, rows: slice | collections.abc.Iterable[int] | None = None, scale: bool = True, mask_null: bool = False) -> "
             "numpy.typing.NDArray[typing.Any]"),
             "Read these columns into a numpy structured array, in the order they were named. `rows` as for "
             "TableHDU.read(); `scale`: apply TSCAL/TZERO; `mask_null`: return a masked array. The names are "
             "looked up now, so the handle follows later header changes. Raises IndexError for a row out of "
             "range; ValueError for bad rows= or a name the table lacks; OSError when the file is closed or "
             "tainted or a read fails.")
        .def("__getitem__", &methods::columns_getitem<hdu_table::ColumnSubset, table_read>, nb::arg("key").none(),
             nb::sig("def __getitem__(self, key: typing.Any, /) -> typing.Any"))
        .def(
            "write",
            [](const hdu_table::ColumnSubset& self, nb::handle data, nb::handle rows) {
                // Two objects are involved, each with its own borrow: this one guards the handle's
                // names, and the table's is taken separately further down, always after the
                // handle's.
                common::SharedBorrow hb(self.borrow);
                if (rows.is_none()) {
                    // Assigning through the Python object runs the HDU's own `__setitem__`, which
                    // takes the table borrow that fits its columns. No table borrow may be held
                    // here, since that call would then have to borrow the same table a second
                    // time.
                    self.hdu[methods::whole_column_key(self.names)] = data;
                    return;
                }
                // The handle holds a Python object, so the C++ table is fetched for each call and
                // not stored.
                const TableHDU& t = self.table();
                // Reached only with a row selection. The row key is passed on as given, so an int,
                // a slice, a sequence or a mask is told apart in assign_columns_rows and not here.
                with_assign_borrow(t, [&] { hdu_table::setitem::assign_columns_rows(t, self.names, rows, data); });
            },
            nb::arg("data").none(), nb::kw_only(), nb::arg("rows").none() = nb::none(),
            nb::sig("def write(self, data: numpy.typing.ArrayLike | collections.abc.Mapping[str, numpy.typing.ArrayLike], *, "
             "rows: int | slice | collections.abc.Iterable[int] | None = None) -> None"),
            "Assign to these columns, leaving the others: every row when `rows` is None, else the rows `rows` selects "
            "(an int, a slice, a sequence of ints or a bool mask); `data` is a structured array, a dict or a list of "
            "arrays matching them. Raises IndexError for a row out of range; ValueError for an unknown column, a wrong "
            "shape or a value that does not fit; OSError when the file is read-only, closed or tainted or a write "
            "fails.")
        .def(
            "__setitem__",
            [](const hdu_table::ColumnSubset& self, nb::handle key, nb::handle value) {
                // Handle first, then table, the same order as in write(); keeping one order
                // throughout avoids two calls waiting on each other's object.
                common::SharedBorrow hb(self.borrow);
                const TableHDU& t = self.table();
                // The key is used as the row selection as it stands. Unlike write(), this has no
                // branch for None, so a whole-column assignment through the handle is written with
                // write() or with a full slice.
                with_assign_borrow(t, [&] { hdu_table::setitem::assign_columns_rows(t, self.names, key, value); });
            },
            nb::arg("key").none(), nb::arg("value").none(), nb::sig("def __setitem__(self, key: typing.Any, value: typing.Any, /) -> None"))
        .def("__delitem__", &methods::refuse_delitem<hdu_table::ColumnSubset>, nb::arg("key").none(),
             nb::sig("def __delitem__(self, key: object, /) -> None"))
        .def(
            "__repr__",
            [](const hdu_table::ColumnSubset& self) {
                // The names come from the handle, but the index belongs to the table, so even the
                // repr needs the table to be reachable and borrowed for the moment of the call.
                return methods::with_table_shared(
                    self, [&](const TableHDU& t) { return hdu_table::column_subset_repr(self.names, t.index()); });
            },
            nb::sig("def __repr__(self) -> str"));

    // The one-column counterpart of ColumnSubset. Its reads go through column_read and give a
    // plain array, where the other class uses table_read and gives a structured one, even for a
    // list of one name.
    nb::class_<hdu_table::SingleColumnSubset>(m, "SingleColumnSubset",
        "Deferred handle on one column of a TableHDU, from hdu[name]: read() or handle[rows] reads it, "
        "write() or handle[rows] = values assigns; the name is looked up at each use.")
        .def(
            "read",
            [](const hdu_table::SingleColumnSubset& self, nb::handle rows, nb::handle scale, nb::handle mask_null) {
                // Both flags are converted before the table is borrowed, so a wrong type raises
                // without touching it. The argument names are passed along for the error text and
                // must match the Python signature.
                bool s = pyargs::bool_arg(scale, "scale");
                bool mn = pyargs::bool_arg(mask_null, "mask_null");
                return methods::with_table_shared(self, [&](const TableHDU& t) {
                    // The `false` is as_bytes: this method has no such option, so text columns
                    // come back as str, and a caller who needs bytes uses read_column().
                    // optional_rows turns the None default into an empty optional, meaning all
                    // rows.
                    return column_read(t, self.name, optional_rows(rows), false, s, mn);
                });
            },
            nb::kw_only(), nb::arg("rows").none() = nb::none(), nb::arg("scale").none() = nb::bool_(true),
            nb::arg("mask_null").none() = nb::bool_(false),
            nb::sig("def read(self, *, rows: slice | collections.abc.Iterable[int] | None = None, scale: bool = True, mask_null: bool = False) -> "
             "numpy.typing.NDArray[typing.Any]"),
            "Read this column into a numpy array of shape (rows,) + cell shape (an object array for a "
            "variable-length column). `rows` as for TableHDU.read(); `scale`: apply TSCAL/TZERO; `mask_null`: "
            "return a masked array. The names are looked up now, so the handle follows later header changes. "
            "Raises IndexError for a row out of range; ValueError for bad rows= or a name the table lacks; "
            "OSError when the file is closed or tainted or a read fails.")
        .def("__getitem__", &methods::column_getitem<hdu_table::SingleColumnSubset, column_read>,
             nb::arg("key").none(), nb::sig("def __getitem__(self, key: typing.Any, /) -> typing.Any"))
        .def(
            "write",
            [](const hdu_table::SingleColumnSubset& self, nb::handle data, nb::handle rows) {
                common::SharedBorrow hb(self.borrow);
                if (rows.is_none()) {
                    // As in ColumnSubset.write, the whole-column case goes through the HDU's
                    // `__setitem__` and must leave the table unborrowed here. The early return
                    // keeps a None selection out of the row-wise path below.
                    self.hdu[methods::whole_column_key(self.name)] = data;
                    return;
                }
                const TableHDU& t = self.table();
                // with_assign_borrow checks all columns of the table, so even a handle on a
                // fixed-width column takes the exclusive borrow when a neighbour is
                // variable-length.
                with_assign_borrow(t, [&] { hdu_table::setitem::assign_column_rows(t, self.name, rows, data); });
            },
            nb::arg("data").none(), nb::kw_only(), nb::arg("rows").none() = nb::none(),
            nb::sig("def write(self, data: numpy.typing.ArrayLike | collections.abc.Mapping[str, numpy.typing.ArrayLike], *, "
             "rows: int | slice | collections.abc.Iterable[int] | None = None) -> None"),
            "Assign `data` to this column: every row when `rows` is None, else the rows `rows` selects (an int, a "
            "slice, a sequence of ints or a bool mask); `data` is an array or list. Raises IndexError for a row out of "
            "range; ValueError for an unknown column, a wrong shape or a value that does not fit; OSError when the "
            "file is read-only, closed or tainted or a write fails.")
        .def(
            "__setitem__",
            [](const hdu_table::SingleColumnSubset& self, nb::handle key, nb::handle value) {
                // The handle's borrow is a local of this lambda and outlives the assignment, so
                // self.name, which is passed on from the handle, stays valid until it returns.
                common::SharedBorrow hb(self.borrow);
                const TableHDU& t = self.table();
                with_assign_borrow(t, [&] { hdu_table::setitem::assign_column_rows(t, self.name, key, value); });
            },
            nb::arg("key").none(), nb::arg("value").none(), nb::sig("def __setitem__(self, key: typing.Any, value: typing.Any, /) -> None"))
        .def("__delitem__", &methods::refuse_delitem<hdu_table::SingleColumnSubset>, nb::arg("key").none(),
             nb::sig("def __delitem__(self, key: object, /) -> None"))
        .def(
            "__repr__",
            [](const hdu_table::SingleColumnSubset& self) {
                // The lambda returns a finished text, so nothing that refers to the table is left
                // once the shared borrow ends.
                return methods::with_table_shared(self, [&](const TableHDU& t) {
                    return hdu_table::single_column_subset_repr(self.name, t.index());
                });
            },
            nb::sig("def __repr__(self) -> str"));
}

// Registers the iterator type without a constructor: Python code gets instances from hdu.iter() or
// iter(hdu). Its `__iter__` returns the same object, so a second loop over it continues where the
// first one stopped instead of starting over.
void bind_table_iter(nb::module_& m) {
    using hdu_table::iter::TableIter;
    nb::class_<TableIter>(m, "TableIter",
        "Iterator over the rows (numpy.void records), or chunks of rows (structured arrays), of a table HDU, "
        "from hdu.iter() or iter(hdu); it reads through the HDU's read() as it advances, rows in batches read "
        "ahead (see iter()). len() gives the steps left.")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); }, nb::sig("def __iter__(self) -> TableIter"))
        .def(
            "__next__",
            [](TableIter& self) {
                // Exclusive because next() changes the iterator's position and its batch of rows
                // read ahead. The borrow is on the iterator, not on the table, so two iterators
                // over one table do not exclude each other here.
                common::ExclusiveBorrow b(self.borrow);
                return self.next();
            },
            nb::sig("def __next__(self) -> typing.Any"))
        .def(
            "__len__",
            [](const TableIter& self) {
                // Counting changes nothing, so a shared borrow is enough; it still keeps the count
                // from being taken in the middle of a `__next__` step.
                common::SharedBorrow b(self.borrow);
                // The count is read once into a local so that the value checked is the value
                // returned.
                uint64_t r = self.remaining();
                // Python's len() holds its result in a signed size. A count of 2^63 - 1 passes,
                // 2^63 is refused with this message; the cast keeps the comparison between two
                // unsigned numbers.
                if (r > static_cast<uint64_t>(INT64_MAX))
                    throw common::OverflowError("remaining length does not fit in a signed 64-bit integer");
                return r;
            },
            nb::sig("def __len__(self) -> int"));
}

}  // namespace

// Adds the table classes to the module. The base class hdu::HDU has to be registered before this
// is called, because bind_table_hdu names it as the parent of TableHDU.
void bind_hdu_table(nb::module_& m) {
    bind_table_hdu(m);
    // Must follow bind_table_hdu: the class object is looked up in the module by name, and the
    // lookup raises AttributeError while TableHDU has not been added.
    checksum::bind_checksum_methods_on<TableHDU>(m.attr("TableHDU"));
    // The handle and iterator classes can come after the table. The signatures that mention
    // TableIter are literal text, so nanobind needs the type only when a method actually returns
    // one.
    bind_subsets(m);
    bind_table_iter(m);
}
