// Python classes AsciiTableHDU, AsciiColumnSubset and
// AsciiSingleColumnSubset.
//
// Every method converts its Python arguments first, then borrows its object
// (shared), tests the taint flag where reads need it, fetches the cached
// schema and hands over to the read engine. No engine lock is held here.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "checksum/bind_checksum_py.h"
#include "common/errors.h"
#include "hdu/noop_extend_py.h"
#include "hdu_ascii_table/ascii_repr.h"
#include "hdu_ascii_table/ascii_table_hdu.h"
#include "hdu_ascii_table/column_edit_py.h"
#include "hdu_ascii_table/read_py.h"
#include "hdu_ascii_table/setitem_py.h"
#include "hdu_ascii_table/write_py.h"
#include "hdu_table/read_engine_py.h"
#include "hdu_table/subsets_py.h"
#include "hdu_table/table_docs.h"
#include "hdu_table/table_key_py.h"
#include "hdu_table/table_methods_py.h"
#include "lib/binders.h"
#include "lib/pyargs_py.h"

namespace nb = nanobind;

namespace {

using hdu_ascii_table::AsciiTableHDU;
namespace methods = hdu_table::methods;

// The handles AsciiTableHDU[name] and AsciiTableHDU[[names]] return.
using AsciiSingleColumnSubset = hdu_table::ColumnHandle<AsciiTableHDU>;
using AsciiColumnSubset = hdu_table::ColumnsHandle<AsciiTableHDU>;

// The length is passed along, so a string holding a zero byte is carried over whole instead of
// ending at that byte.
nb::str py_str(const std::string& s) { return nb::str(s.c_str(), s.size()); }

// The schema, refusing first while the file is tainted (the reads' rule).
hdu_ascii_table::meta::SharedAsciiMeta meta_for_read(const AsciiTableHDU& t) {
    // By its contract meta() raises the taint error only on a cache miss, so the flag has to be
    // tested here first; otherwise a cached schema would let a read start on a tainted file.
    common::check_not_tainted(t.files().taint);
    return t.meta();
}

// read(pin, meta) again with fresh metadata while the header changes under
// the read (it then returns a null object).
template <class Read>
nb::object pinned_read(const AsciiTableHDU& t, Read read) {
    // The whole body runs again on each attempt, so the pin and the schema are both taken afresh;
    // a pin kept outside the lambda would still describe the old header on the second try.
    return hdu::until_current("AsciiTableHDU.read", [&] {
        // The pin comes before the schema. If the header changes between the two calls, the pin is
        // the older one and the change can be noticed; in the opposite order an old schema could
        // be paired with a pin that looks current.
        const hdu::HeaderPin pin = hdu::pin_header(t);
        auto meta = meta_for_read(t);
        // The local shared pointer keeps the schema alive for the length of the read, even if
        // another thread replaces the cache entry meanwhile. The reader gets plain references to
        // the schema and the pin, and both end with this attempt, so it must not keep them.
        return read(pin, *meta);
    });
}

// Reads any set of columns for read(), hdu[rows] and the multi-column handle. Some of these take
// it as a template argument, so its signature is shared with those templates, and the two trailing
// flags have the same type, so swapping them would still compile. It takes no borrow itself; the
// caller has to hold the table's.
nb::object table_read(const AsciiTableHDU& t, std::optional<nb::handle> rows,
                      const std::optional<std::vector<std::string>>& columns, bool scale, bool mask_null) {
    // Capturing by reference is enough because pinned_read has finished all its attempts by the
    // time it returns the result.
    return pinned_read(t, [&](const hdu::HeaderPin& pin, const hdu_ascii_table::meta::AsciiTableMeta& meta) {
        // The row selection goes down unresolved, since the meaning of a negative index or an open
        // slice depends on the row count of the schema this attempt uses.
        return hdu_ascii_table::read::read_ascii_table(meta, t.offsets(), t.files().storage, t.index(), rows, columns,
                                                       scale, mask_null, &pin);
    });
}

// One-column counterpart of table_read, with as_bytes placed ahead of the two flags they share. It
// is called by the single-column handle's read() and is also the template argument behind
// read_column() and handle indexing, so its signature cannot change alone. As with table_read, the
// borrow is the caller's duty.
nb::object column_read(const AsciiTableHDU& t, const std::string& name, std::optional<nb::handle> rows,
                       bool as_bytes, bool scale, bool mask_null) {
    return pinned_read(t, [&](const hdu::HeaderPin& pin, const hdu_ascii_table::meta::AsciiTableMeta& meta) {
        // The column is passed by name and not by number, so a retry after a header change looks
        // it up again in the new schema, even if the column has moved.
        return hdu_ascii_table::read::read_one_column(meta, t.offsets(), t.files().storage, t.index(), name, rows,
                                                      as_bytes, scale, mask_null, &pin);
    });
}

// Serves both __len__ and nrows, so the two cannot disagree about one schema. It takes no borrow
// of its own and relies on being wrapped in shared_getter.
uint64_t row_count(const AsciiTableHDU& t) { return t.meta()->nrows; }
// The cast gives ncols the same integer type as nrows, whatever the width of size_t.
uint64_t col_count(const AsciiTableHDU& t) { return static_cast<uint64_t>(t.meta()->columns.size()); }

// Takes the object in both forms: methods::getitem works with the Python handle, while the row
// read needs the C++ pointer for the borrow and the data.
nb::object getitem(nb::pointer_and_handle<AsciiTableHDU> self, nb::handle key) {
    // The key is classified while the arguments are evaluated, before the callback can run, so a
    // key refused there never gets as far as the row read.
    return methods::getitem<AsciiTableHDU>(self.h, hdu_table::classify_table_key(key, "AsciiTableHDU"),
                                           [&](nb::handle rows) {
                                               // Taken inside the callback, so it covers the row
                                               // read and none of the key handling that comes
                                               // before it.
                                               common::SharedBorrow b(self.p->borrow);
                                               // No column list, scaling on and masking off are the
                                               // defaults of read(), so hdu[rows] asks for the same
                                               // thing as hdu.read(rows=rows).
                                               return table_read(*self.p, rows, std::nullopt, true, false);
                                           });
}

}  // namespace

namespace {

// Registers the two handle classes. A handle stores names and no schema: its reads go through the
// same column_read and table_read as the table's own methods, and its writes end in the setitem
// functions, so a change to any of these reaches the handles too.
void bind_ascii_subsets(nb::module_& m) {
    nb::class_<AsciiSingleColumnSubset>(m, "AsciiSingleColumnSubset",
                                        "Deferred handle on one column of an AsciiTableHDU, from hdu[name]: "
                                        "read() or handle[rows] reads it, write() or handle[rows] = values "
                                        "assigns; the name is looked up at each use.")
        .def(
            "read",
            [](const AsciiSingleColumnSubset& self, nb::handle rows, nb::handle as_bytes, nb::handle scale,
               nb::handle mask_null) {
                // The flags arrive as bare handles with None allowed, so a value of the wrong type
                // reaches bool_arg together with its argument name instead of failing in
                // nanobind's own overload matching. All three are converted before the table is
                // touched.
                bool ab = pyargs::bool_arg(as_bytes, "as_bytes");
                bool s = pyargs::bool_arg(scale, "scale");
                bool mn = pyargs::bool_arg(mask_null, "mask_null");
                // The callback gets the table behind the handle; the converted flags it captures
                // by reference live in this frame and outlast it.
                return methods::with_table_shared(self, [&](const AsciiTableHDU& t) {
                    // The row argument is converted last, so when both a flag and rows= are bad,
                    // the error is about the flag.
                    return column_read(t, self.name, pyargs::optional_rows(rows), ab, s, mn);
                });
            },
            nb::kw_only(), nb::arg("rows").none() = nb::none(), nb::arg("as_bytes").none() = nb::bool_(false),
            nb::arg("scale").none() = nb::bool_(true), nb::arg("mask_null").none() = nb::bool_(false),
            nb::sig("def read(self, *, rows: slice | collections.abc.Iterable[int] | None = None, as_bytes: bool = False, scale: bool = True, "
             "mask_null: bool = False) -> numpy.typing.NDArray[typing.Any]"),
            "Read this column into a one-dimensional numpy array. `rows` as for AsciiTableHDU.read(); "
            "`as_bytes`: text as bytes; `scale`: apply TSCAL/TZERO; `mask_null`: return a masked array "
            "masking TNULL fields. The names are looked up at each use, so the handle follows later header "
            "changes. Raises IndexError for a row out of range; ValueError for bad rows=, a name the table "
            "lacks or a field that does not parse; OSError when the file is closed or tainted or a read "
            "fails.")
        .def(
            "write",
            [](const AsciiSingleColumnSubset& self, nb::handle data, nb::handle rows) {
                // Held through both branches below, because each of them reads the name stored in
                // the handle.
                common::SharedBorrow hb(self.borrow);
                // None selects the whole-column path; an empty selection is not None and goes on
                // to the row path.
                if (rows.is_none()) {
                    // This is a Python item assignment on the table object, so it arrives in
                    // AsciiTableHDU.__setitem__, which takes the table's borrow itself. That is
                    // why this branch leaves before the table is borrowed here.
                    self.hdu[methods::whole_column_key(self.name)] = data;
                    return;
                }
                const AsciiTableHDU& t = self.table();
                // Second borrow, on the table this time: the row path calls the assignment
                // function directly, so no __setitem__ takes it on the way. The handle is borrowed
                // first and the table second, and they are released in reverse.
                common::SharedBorrow tb(t.borrow);
                // The selection comes before the data here although write() takes the data first.
                // Both are bare handles, so exchanging them would still compile.
                hdu_ascii_table::setitem::assign_column_rows(t, self.name, rows, data);
            },
            nb::arg("data").none(), nb::kw_only(), nb::arg("rows").none() = nb::none(),
            nb::sig("def write(self, data: numpy.typing.ArrayLike | collections.abc.Mapping[str, numpy.typing.ArrayLike], *, "
             "rows: int | slice | collections.abc.Iterable[int] | None = None) -> None"),
            "Assign `data` (an array or list) to this column: every row when `rows` is None, else the rows `rows` "
            "selects (an int, a slice, a sequence of ints or a bool mask). Raises IndexError for a row out of range; "
            "ValueError for an unknown column, a wrong shape or a value that does not fit its field; OSError when the "
            "file is read-only, closed or tainted or a write fails.")
        .def("__getitem__", &methods::column_getitem<AsciiSingleColumnSubset, column_read>, nb::arg("key").none(),
             nb::sig("def __getitem__(self, key: typing.Any, /) -> typing.Any"))
        .def(
            "__setitem__",
            [](const AsciiSingleColumnSubset& self, nb::handle key, nb::handle value) {
                // Does the work of write() with rows= given. The key is handed on as it is, so
                // None has no special meaning at this point, unlike in write(), where it selects
                // the whole column.
                methods::with_table_shared(self, [&](const AsciiTableHDU& t) {
                    hdu_ascii_table::setitem::assign_column_rows(t, self.name, key, value);
                });
            },
            nb::arg("key").none(), nb::arg("value").none(), nb::sig("def __setitem__(self, key: typing.Any, value: typing.Any, /) -> None"))
        .def("__delitem__", &methods::refuse_delitem<AsciiSingleColumnSubset>, nb::arg("key").none(),
             nb::sig("def __delitem__(self, key: object, /) -> None"))
        .def(
            "__repr__",
            [](const AsciiSingleColumnSubset& self) {
                // The table is needed only for its extension index. The stored name is not looked
                // up, so a handle whose column has since been renamed or deleted is not refused
                // for that reason.
                return methods::with_table_shared(self, [&](const AsciiTableHDU& t) {
                    // The label handed over is AsciiTableColumn, which is not the name of the
                    // Python class; changing it changes text that users see.
                    return hdu_table::single_column_subset_repr(self.name, t.index(), "AsciiTableColumn");
                });
            },
            nb::sig("def __repr__(self) -> str"));

    // Keeps a list of names and passes it on as the column list of table_read, so the result
    // follows the order of naming, not the order in the table. Its read() has no as_bytes, because
    // table_read has no such flag.
    nb::class_<AsciiColumnSubset>(m, "AsciiColumnSubset",
        "Deferred handle on several columns of an AsciiTableHDU, from hdu[[names]]: read() or handle[rows] "
        "reads them, write() or handle[rows] = values assigns; the names are looked up at each use.")
        .def("read", &methods::columns_read_method<AsciiColumnSubset, table_read>, nb::kw_only(),
             nb::arg("rows").none() = nb::none(), nb::arg("scale").none() = nb::bool_(true),
             nb::arg("mask_null").none() = nb::bool_(false),
             nb::sig("def read(self, *, rows: slice | collections.abc.Iterable[int] | None = None, scale: bool = True, mask_null: bool = False) -> "
             "numpy.typing.NDArray[typing.Any]"),
             "Read these columns into a numpy structured array, in the order they were named. `rows`, `scale` "
             "and `mask_null` as for AsciiTableHDU.read(). The names are looked up at each use, so the handle "
             "follows later header changes. Raises IndexError for a row out of range; ValueError for bad "
             "rows=, a name the table lacks or a field that does not parse; OSError when the file is closed "
             "or tainted or a read fails.")
        .def(
            "write",
            [](const AsciiColumnSubset& self, nb::handle data, nb::handle rows) {
                // Protects the stored list of names for the whole call, whichever branch is taken.
                common::SharedBorrow hb(self.borrow);
                if (rows.is_none()) {
                    // The key is built from the full list of names, and the assignment again goes
                    // through the table's __setitem__ and its borrow. Columns that are not in the
                    // list are not part of the key.
                    self.hdu[methods::whole_column_key(self.names)] = data;
                    return;
                }
                const AsciiTableHDU& t = self.table();
                // Needed only on this path, which bypasses __setitem__; it must stay in place
                // until the assignment below has returned.
                common::SharedBorrow tb(t.borrow);
                // Takes the list of names where the single-column handle passes one name; the
                // order of selection before data is the same in both.
                hdu_ascii_table::setitem::assign_columns_rows(t, self.names, rows, data);
            },
            nb::arg("data").none(), nb::kw_only(), nb::arg("rows").none() = nb::none(),
            nb::sig("def write(self, data: numpy.typing.ArrayLike | collections.abc.Mapping[str, numpy.typing.ArrayLike], *, "
             "rows: int | slice | collections.abc.Iterable[int] | None = None) -> None"),
            "Assign to these columns, leaving the others: every row when `rows` is None, else the rows `rows` "
            "selects; `data` is a structured array, a dict or a list of arrays matching them. Raises "
            "IndexError for a row out of range; ValueError for an unknown column, a wrong shape or a value "
            "that does not fit its field; OSError when the file is read-only, closed or tainted or a write "
            "fails.")
        .def("__getitem__", &methods::columns_getitem<AsciiColumnSubset, table_read>, nb::arg("key").none(),
             nb::sig("def __getitem__(self, key: typing.Any, /) -> typing.Any"))
        .def(
            "__setitem__",
            [](const AsciiColumnSubset& self, nb::handle key, nb::handle value) {
                // The row form of write() under another spelling: the key takes the place of
                // rows=, and both end in assign_columns_rows with the same arguments.
                methods::with_table_shared(self, [&](const AsciiTableHDU& t) {
                    hdu_ascii_table::setitem::assign_columns_rows(t, self.names, key, value);
                });
            },
            nb::arg("key").none(), nb::arg("value").none(), nb::sig("def __setitem__(self, key: typing.Any, value: typing.Any, /) -> None"))
        .def("__delitem__", &methods::refuse_delitem<AsciiColumnSubset>, nb::arg("key").none(),
             nb::sig("def __delitem__(self, key: object, /) -> None"))
        .def(
            "__repr__",
            [](const AsciiColumnSubset& self) {
                // As for the single-column handle, only the index comes from the table; the names
                // are printed as stored, without a check against the current schema.
                return methods::with_table_shared(self, [&](const AsciiTableHDU& t) {
                    return hdu_table::column_subset_repr(self.names, t.index(), "AsciiTableColumns");
                });
            },
            nb::sig("def __repr__(self) -> str"));
}

}  // namespace

// Registers the table class, then its checksum methods and its handles. nanobind has to know
// hdu::HDU already when this runs, since it is named as the base class. Arguments are mostly
// declared as handles that accept None, which leaves the type checks and their messages to the
// code behind each method.
void bind_hdu_ascii_table(nb::module_& m) {
    nb::class_<AsciiTableHDU, hdu::HDU>(m, "AsciiTableHDU",
        "An ASCII table extension (XTENSION = 'TABLE'): fixed-width text fields (Aw, Iw, Fw.d, Ew.d, Dw.d) "
        "read into and written from numpy structured arrays. Indexing works as on TableHDU, with "
        "AsciiSingleColumnSubset and AsciiColumnSubset handles.")
        .def("read", &methods::read_method<AsciiTableHDU, table_read>, nb::kw_only(),
             nb::arg("rows").none() = nb::none(), nb::arg("columns").none() = nb::none(),
             nb::arg("scale").none() = nb::bool_(true), nb::arg("mask_null").none() = nb::bool_(false),
             nb::sig("def read(self, *, rows: slice | collections.abc.Iterable[int] | None = None, columns: collections.abc.Sequence[str] | None = None, scale: bool = True, "
             "mask_null: bool = False) -> numpy.typing.NDArray[typing.Any]"),
             "Read rows and columns into a numpy structured array, parsing each text field. `rows`: None for "
             "all, a slice, an iterable of ints (negative counts from the end; the result keeps their "
             "order, duplicates dropped), or a numpy bool array with one entry per row (the rows where it is "
             "True). `columns`: a sequence of column names (any case; selects and orders "
             "them), None for all. `scale`: apply TSCAL/TZERO. `mask_null`: return a numpy.ma.MaskedArray "
             "masking TNULL fields. Raises IndexError for a row out of range; ValueError for bad or empty "
             "rows=, an unknown or repeated column, or a field that does not parse; TypeError for arguments "
             "of the wrong type; OSError when the file is closed or tainted or a read fails.")
        .def("read_column", &methods::read_column_method<AsciiTableHDU, column_read>, nb::arg("name").none(),
             nb::kw_only(), nb::arg("rows").none() = nb::none(), nb::arg("as_bytes").none() = nb::bool_(false),
             nb::arg("scale").none() = nb::bool_(true), nb::arg("mask_null").none() = nb::bool_(false),
             nb::sig("def read_column(self, name: str, *, rows: slice | collections.abc.Iterable[int] | None = None, as_bytes: bool = False, "
             "scale: bool = True, mask_null: bool = False) -> numpy.typing.NDArray[typing.Any]"),
             "Read column `name` into a one-dimensional numpy array. `rows`, `scale` and `mask_null` as for read(); "
             "`as_bytes`: return text columns as bytes instead of str. Raises IndexError for a row out of range; "
             "ValueError for bad or empty rows= (a bool mask of another length, a list of bools), an unknown or "
             "repeated column, or a field that does not parse; TypeError for arguments of the wrong type; OSError when "
             "the file is closed or tainted or a read fails.")
        .def(
            "write",
            [](const AsciiTableHDU& self, nb::handle data, nb::handle names) {
                // A shared borrow even though the method writes: it guards the C++ object, whose
                // methods are const here, not the bytes in the file.
                common::SharedBorrow b(self.borrow);
                // Both arguments go down unconverted, because whether names is needed depends on
                // the form of data: a dict brings its own names, a list of arrays does not.
                hdu_ascii_table::write_ascii_table_full(self, data, names);
            },
            nb::arg("data").none(), nb::kw_only(), nb::arg("names").none() = nb::none(),
            nb::sig("def write(self, data: numpy.typing.ArrayLike | collections.abc.Mapping[str, numpy.typing.ArrayLike], "
             "*, names: collections.abc.Sequence[str] | None = None) -> None"),
            "Overwrite every row, keeping the row count: `data` is a structured array, a {name: array} dict "
            "or a list of arrays with `names`, one entry per column; values are formatted into their fields. "
            "Raises ValueError for a missing or extra column, a wrong row count or shape, or a value that "
            "does not fit its field (TFORM width); OSError when the file is read-only, closed or tainted or a "
            "write fails.")
        .def(
            "append",
            [](const AsciiTableHDU& self, nb::handle data, nb::handle names) {
                // Held until the append has returned, so the object stays borrowed while the
                // header and the rows change.
                common::SharedBorrow b(self.borrow);
                hdu_ascii_table::append_ascii_table(self, data, names);
            },
            nb::arg("data").none(), nb::kw_only(), nb::arg("names").none() = nb::none(),
            nb::sig("def append(self, data: numpy.typing.ArrayLike | collections.abc.Mapping[str, numpy.typing.ArrayLike], "
             "*, names: collections.abc.Sequence[str] | None = None) -> None"),
            "Append the rows of `data` (the input forms of write(), any row count) after the last one; NAXIS2 "
            "grows and later HDUs move. Raises ValueError for a missing or extra column, a wrong row count or "
            "shape, or a value that does not fit its field (TFORM width); OSError when the file is read-only, "
            "closed or tainted or a write fails. A failure part-way taints the file.")
        .def(
            "extend",
            [](const AsciiTableHDU& self, nb::handle data, nb::handle names) {
                common::SharedBorrow b(self.borrow);
                // The same call as in append(), so the two methods cannot drift apart; a change
                // meant for only one of them needs a function of its own.
                hdu_ascii_table::append_ascii_table(self, data, names);
            },
            nb::arg("data").none(), nb::kw_only(), nb::arg("names").none() = nb::none(),
            nb::sig("def extend(self, data: numpy.typing.ArrayLike | collections.abc.Mapping[str, numpy.typing.ArrayLike], "
             "*, names: collections.abc.Sequence[str] | None = None) -> None"), hdu_table::docs::kExtendAlias)
        .def(
            "insert_column",
            [](const AsciiTableHDU& self, nb::handle name, nb::handle data, nb::handle position, nb::handle after,
               nb::handle before, nb::handle unit, nb::handle format) {
                // The four plain arguments are converted before the borrow, in this order, so a
                // bad name is reported ahead of a bad position, unit or format, and none of these
                // errors can occur with the object borrowed.
                const std::string n = pyargs::str_arg(name, "name");
                // Signed and optional: an absent position stays distinct from 0, the first column,
                // and a negative number arrives as such instead of wrapping to a huge index.
                const std::optional<int64_t> pos = pyargs::opt_int64_arg(position, "position");
                // None becomes an empty optional, which keeps "no unit" apart from a unit given as
                // an empty string.
                const std::optional<std::string> u = pyargs::opt_str_arg(unit, "unit");
                const std::optional<std::string> fmt = pyargs::opt_str_arg(format, "format");
                common::SharedBorrow b(self.borrow);
                // after and before stay Python handles because each may be a name or an index, and
                // only the schema can tell where that is. The check that at most one placement is
                // given is likewise left to this call.
                hdu_ascii_table::edit::insert_column_impl(self, n, data, pos, after, before, u, fmt);
            },
            nb::arg("name").none(), nb::arg("data").none(), nb::kw_only(), nb::arg("position").none() = nb::none(),
            nb::arg("after").none() = nb::none(), nb::arg("before").none() = nb::none(),
            nb::arg("unit").none() = nb::none(), nb::arg("format").none() = nb::none(),
            nb::sig("def insert_column(self, name: str, data: numpy.typing.ArrayLike, *, position: int | None = None, "
                    "after: str | int | None = None, before: str | int | None = None, unit: str | None = None, "
                    "format: str | None = None) -> None"),
            "Insert column `name` holding `data` (a 1-D array with one value per row) in place: every row is "
            "rewritten and later HDUs move. Place it with at most one of `position` (0-based index), `after` "
            "or `before` (a column name or index); default last. `unit`: TUNIT; `format`: the TFORM (Aw, Iw, "
            "Fw.d, Ew.d or Dw.d), chosen from the dtype when None. Raises ValueError for an empty or existing "
            "name, conflicting placement, a wrong shape, an unsupported format or values that do not fit it; "
            "TypeError for arguments of the wrong type; OSError when the file is read-only, closed or tainted "
            "or a write fails.")
        .def(
            "delete_column",
            [](const AsciiTableHDU& self, nb::handle key) {
                common::SharedBorrow b(self.borrow);
                // The key may be a name or an index, possibly negative, so it is passed on raw and
                // resolved against the columns by the callee.
                hdu_ascii_table::edit::delete_column_impl(self, key);
            },
            nb::arg("key").none(), nb::sig("def delete_column(self, key: str | int) -> None"),
            "Delete a column in place, given by name or by 0-based index (negative counts from the end): the "
            "rows shrink, later columns move left and are renumbered, later HDUs move. Raises ValueError for "
            "an unknown name or an index out of range; OSError when the file is read-only, closed or tainted "
            "or a write fails.")
        .def("iter", &methods::iter_method<AsciiTableHDU>, nb::kw_only(), nb::arg("chunksize").none() = nb::none(),
             nb::arg("columns").none() = nb::none(), nb::arg("scale").none() = nb::bool_(true),
             nb::sig("def iter(self, *, chunksize: int | None = None, columns: collections.abc.Sequence[str] | None = None, "
             "scale: bool = True) -> TableIter"),
             hdu_table::docs::kIter)
        .def("__iter__", &methods::iter_dunder<AsciiTableHDU>, nb::sig("def __iter__(self) -> TableIter"))
        .def("__len__", methods::shared_getter<AsciiTableHDU>(row_count), nb::sig("def __len__(self) -> int"))
        .def(
            "appending",
            [](nb::pointer_and_handle<AsciiTableHDU> self) { return hdu::make_noop_extend_context(self.h); },
            nb::sig("def appending(self) -> NoopExtendContext"), hdu_table::docs::kNoopAppending)
        .def(
            "extending",
            [](nb::pointer_and_handle<AsciiTableHDU> self) { return hdu::make_noop_extend_context(self.h); },
            nb::sig("def extending(self) -> NoopExtendContext"), hdu_table::docs::kNoopAppending)
        .def_prop_ro("dtype", methods::shared_getter<AsciiTableHDU>([](const AsciiTableHDU& self) {
                         // The flag asks for the types after scaling, which matches the default of
                         // read(). An array read with scale=False can therefore have other types
                         // than this property reports.
                         return hdu_ascii_table::read::build_ascii_numpy_dtype(self.meta()->columns, true);
                     }),
                     nb::for_getter(nb::sig("def dtype(self, /) -> numpy.dtype[typing.Any]")),
                     "The numpy structured dtype read() returns for all columns, with scaling. Raises "
                     "ValueError for a malformed schema, OSError when the file is tainted.")
        .def_prop_ro("ncols", methods::shared_getter<AsciiTableHDU>(col_count), hdu_table::docs::kNcols)
        .def_prop_ro("nrows", methods::shared_getter<AsciiTableHDU>(row_count), hdu_table::docs::kNrows)
        .def_prop_ro("units", methods::shared_getter<AsciiTableHDU>(
                                  [](const AsciiTableHDU& self) { return methods::units_of(self.meta()->columns); }),
                     nb::for_getter(nb::sig("def units(self, /) -> dict[str, str | None]")),
                     hdu_table::docs::kUnits)
        .def_prop_ro("formats",
                     [](const AsciiTableHDU& self) {
                         // Borrowed by hand, since this getter is a plain lambda and is not
                         // wrapped in shared_getter like its neighbours.
                         common::SharedBorrow b(self.borrow);
                         // A dict keeps insertion order, which is what puts the entries in column
                         // order. If two columns had the same name, they would share one entry
                         // holding the later TFORM.
                         nb::dict d;
                         for (const auto& c : self.meta()->columns)
                             d[py_str(c.name)] = py_str(hdu_ascii_table::columns::tform_text(c));
                         return d;
                     },
                     "A new dict {column name: TFORM text such as \"I10\", \"F8.3\" or \"A12\"}, in column order. "
                     "Raises ValueError for a malformed schema, OSError when the file is tainted.")
        .def_prop_ro("colnames", methods::shared_getter<AsciiTableHDU>([](const AsciiTableHDU& self) {
                         // The temporary shared pointer from meta() lives until the end of this
                         // statement, so the column list stays valid while the tuple is built.
                         return methods::colnames_of(self.meta()->columns);
                     }),
                     nb::for_getter(nb::sig("def colnames(self, /) -> tuple[str, ...]")),
                     hdu_table::docs::kColnames)
        .def(
            "__repr__",
            [](const AsciiTableHDU& self) {
                common::SharedBorrow b(self.borrow);
                // Stays null when no schema can be had; the code below tests it to choose the
                // source of the row count and of the column list.
                hdu_ascii_table::meta::SharedAsciiMeta meta;
                // Lets a table with a malformed schema still be printed. Only common::Error is
                // caught, so an exception of another kind leaves __repr__ as usual.
                try {
                    meta = self.meta();
                } catch (const common::Error&) {
                    // Without a schema the text ends after the row count.
                }
                // Needed with or without a schema, because the extension name is always read from
                // the cards. It stands outside the try block, so an error raised here reaches the
                // caller.
                hdu::Cards cards = self.header_snapshot();
                uint64_t nrows = 0;
                if (meta) {
                    // Taken from the schema when there is one, so that the count and the column
                    // lines below it describe the same header.
                    nrows = meta->nrows;
                } else {
                    // The fallback reads the count straight from its keyword: with NAXIS2 = 5 and
                    // a TFORM that makes the schema parser throw, the text still says 5 rows and
                    // then ends.
                    nrows = common::parse_count_keyword(cards, "NAXIS2");
                }
                // Optional: without an EXTNAME value the text has no extname line at all.
                auto extname = common::parse_string_keyword(cards, "EXTNAME");
                // An lvalue of the same const type as meta->columns, so the conditional below
                // yields a reference; a temporary vector in its place would make it copy the
                // column list on each call.
                static const std::vector<hdu_ascii_table::columns::AsciiColumn> none;
                // The empty list does more than shorten the text: it makes ascii_table_repr_text
                // return right after the row count, without the column info heading.
                return hdu_ascii_table::ascii_table_repr_text(self.filename(), self.index(), extname, nrows,
                                                              meta ? meta->columns : none);
            },
            nb::sig("def __repr__(self) -> str"))
        .def("__getitem__", &getitem, nb::arg("key").none(), nb::sig("def __getitem__(self, key: typing.Any, /) -> typing.Any"))
        .def(
            "__setitem__",
            [](const AsciiTableHDU& self, nb::handle key, nb::handle value) {
                // Whole-column writes from the handles also arrive here, with the handle already
                // borrowed but not the table, so this borrow is the one that covers them.
                common::SharedBorrow b(self.borrow);
                // Sorting out what the key means, rows or columns, is left to assign, which gets
                // key and value untouched.
                hdu_ascii_table::setitem::assign(self, key, value);
            },
            nb::arg("key").none(), nb::arg("value").none(), nb::sig("def __setitem__(self, key: typing.Any, value: typing.Any, /) -> None"))
        .def("__delitem__", &methods::refuse_delitem<AsciiTableHDU>, nb::arg("key").none(),
             nb::sig("def __delitem__(self, key: object, /) -> None"));
    // Fetches the class back from the module by its Python name, so it has to come after the
    // registration above, and the two strings must stay the same.
    checksum::bind_checksum_methods_on<AsciiTableHDU>(m.attr("AsciiTableHDU"));
    // The handles go into the same module. Their classes must be registered before Python code can
    // be given one, which holds because indexing a table cannot happen until the module is set up.
    bind_ascii_subsets(m);
}
