// Method bodies that every table class (TableHDU, AsciiTableHDU,
// CompressedTableHDU) and its column handles bind alike. Each class keeps
// its own names, docstrings and signatures at its binding; what differs
// between the classes (which read a subscript runs, which borrow it takes,
// the compressed table's refusals inside appending()) stays there too and
// reaches these helpers as a function: a template argument or a callable.
//
// Every helper may call Python; none holds an engine lock. Borrows are
// stated per helper.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/sync.h"
#include "hdu_table/read_engine_py.h"
#include "hdu_table/subsets_py.h"
#include "hdu_table/table_iter_py.h"
#include "hdu_table/table_key_py.h"
#include "lib/pyargs_py.h"

namespace hdu_table::methods {

// A new Python object that owns `p`.
template <class T>
nanobind::object new_handle(T* p) {
    return nanobind::cast(p, nanobind::rv_policy::take_ownership);
}

// hdu[key] once `key` is classified: a name gives a handle on that column, a
// list of names a handle on those columns, rows `read_rows(rows)` and one row
// element 0 of `read_rows([row])`. `read_rows` takes the borrow its read needs.
template <class HDU, class ReadRows>
nanobind::object getitem(nanobind::handle self, TableKey k, ReadRows&& read_rows) {
    using K = TableKey::Kind;
    switch (k.kind) {
        case K::Column:
            return new_handle(new ColumnHandle<HDU>{nanobind::borrow(self), std::move(k.name)});
        case K::Columns:
            return new_handle(new ColumnsHandle<HDU>{nanobind::borrow(self), std::move(k.names)});
        case K::Rows:
            return read_rows(k.rows);
        case K::Row: {
            nanobind::list one;
            one.append(nanobind::int_(k.row));
            return read_rows(one)[0];
        }
    }
    return nanobind::none();
}

// hdu.read(*, rows, columns, scale, mask_null) of a table class whose read
// is `Read(hdu, rows, columns, scale, mask_null)`: the arguments converted
// in order, then the read with `self` borrowed shared.
template <class HDU, auto Read>
nanobind::object read_method(const HDU& self, nanobind::handle rows, nanobind::handle columns,
                             nanobind::handle scale, nanobind::handle mask_null) {
    auto cols = pyargs::columns_arg(columns);
    const bool s = pyargs::bool_arg(scale, "scale");
    const bool mn = pyargs::bool_arg(mask_null, "mask_null");
    common::SharedBorrow b(self.borrow);
    return Read(self, pyargs::optional_rows(rows), cols, s, mn);
}

// hdu.read_column(name, *, rows, as_bytes, scale, mask_null) likewise, through
// `ReadColumn(hdu, name, rows, as_bytes, scale, mask_null)`.
template <class HDU, auto ReadColumn>
nanobind::object read_column_method(const HDU& self, nanobind::handle name, nanobind::handle rows,
                                    nanobind::handle as_bytes, nanobind::handle scale, nanobind::handle mask_null) {
    const std::string n = pyargs::str_arg(name, "name");
    const bool ab = pyargs::bool_arg(as_bytes, "as_bytes");
    const bool s = pyargs::bool_arg(scale, "scale");
    const bool mn = pyargs::bool_arg(mask_null, "mask_null");
    common::SharedBorrow b(self.borrow);
    return ReadColumn(self, n, pyargs::optional_rows(rows), ab, s, mn);
}

// hdu.iter(chunksize=None, columns=None, scale=True): a TableIter reading
// through the object's own `read`. Takes no borrow (each step of the
// iterator reads, and borrows, anew).
template <class HDU>
nanobind::object iter_method(nanobind::pointer_and_handle<HDU> self, nanobind::handle chunksize,
                             nanobind::handle columns, nanobind::handle scale) {
    auto cs = pyargs::chunksize_arg(chunksize);
    const bool s = pyargs::bool_arg(scale, "scale");
    std::optional<nanobind::object> cols;
    if (!columns.is_none()) cols = nanobind::borrow(columns);
    return hdu_table::iter::into_pyobject(hdu_table::iter::make_table_iter(self.h, cs, std::move(cols), s));
}

// iter(hdu): every row, scaled.
template <class HDU>
nanobind::object iter_dunder(nanobind::pointer_and_handle<HDU> self) {
    return hdu_table::iter::into_pyobject(hdu_table::iter::make_table_iter(self.h, std::nullopt, std::nullopt, true));
}

// A getter (or method without arguments) returning `fn(self)` with `self`
// borrowed shared.
template <class HDU, class Fn>
auto shared_getter(Fn fn) {
    return common::shared_method<HDU>(std::move(fn));
}

// `fn(table)` with the column handle `handle`, then its table, borrowed
// shared (the order every handle method that reads takes them in).
template <class Handle, class Fn>
decltype(auto) with_table_shared(const Handle& handle, Fn&& fn) {
    common::SharedBorrow hb(handle.borrow);
    const typename Handle::Table& t = handle.table();
    common::SharedBorrow tb(t.borrow);
    return fn(t);
}

// hdu.colnames: the column names as a tuple (any column type with `name`).
template <class Column>
nanobind::tuple colnames_of(const std::vector<Column>& cols) {
    nanobind::list l;
    for (const auto& c : cols) l.append(nanobind::str(c.name.c_str(), c.name.size()));
    return nanobind::tuple(l);
}

// hdu.units: {name: unit or None} (any column type with `name` and an
// optional `unit`).
template <class Column>
nanobind::dict units_of(const std::vector<Column>& cols) {
    nanobind::dict d;
    for (const auto& c : cols) {
        nanobind::str key(c.name.c_str(), c.name.size());
        if (c.unit) d[key] = nanobind::str(c.unit->c_str(), c.unit->size());
        else d[key] = nanobind::none();
    }
    return d;
}

// handle.read(*, rows, scale, mask_null) of a handle on several columns:
// `Read(table, rows, names, scale, mask_null)` with the handle and its
// table borrowed shared.
template <class Handle, auto Read>
nanobind::object columns_read_method(const Handle& self, nanobind::handle rows, nanobind::handle scale,
                                     nanobind::handle mask_null) {
    const bool s = pyargs::bool_arg(scale, "scale");
    const bool mn = pyargs::bool_arg(mask_null, "mask_null");
    return with_table_shared(self, [&](const typename Handle::Table& t) {
        return Read(t, pyargs::optional_rows(rows), self.names, s, mn);
    });
}

// handle[key] of a handle on several columns: the rows `key` selects (one
// row for an integer key), scaled and unmasked, read as above.
template <class Handle, auto Read>
nanobind::object columns_getitem(const Handle& self, nanobind::handle key) {
    return with_table_shared(self, [&](const typename Handle::Table& t) {
        return hdu_table::read::read_rows_maybe_scalar(key, [&](nanobind::handle rows) {
            return Read(t, pyargs::optional_rows(rows), self.names, true, false);
        });
    });
}

// handle[key] of a handle on one column, likewise through
// `ReadColumn(table, name, rows, as_bytes, scale, mask_null)`.
template <class Handle, auto ReadColumn>
nanobind::object column_getitem(const Handle& self, nanobind::handle key) {
    return with_table_shared(self, [&](const typename Handle::Table& t) {
        return hdu_table::read::read_rows_maybe_scalar(key, [&](nanobind::handle rows) {
            return ReadColumn(t, self.name, pyargs::optional_rows(rows), false, true, false);
        });
    });
}

// The key that assigns to every row of a handle's columns: hdu[key] = data.
inline nanobind::object whole_column_key(const std::string& name) { return nanobind::str(name.c_str(), name.size()); }
inline nanobind::object whole_column_key(const std::vector<std::string>& names) {
    nanobind::list key;
    for (const auto& n : names) key.append(nanobind::str(n.c_str(), n.size()));
    return key;
}

// __delitem__ of every table class and handle: NotImplementedError.
template <class T>
void refuse_delitem(const T&, nanobind::handle) {
    throw common::NotImplementedError("can't delete item");
}

}  // namespace hdu_table::methods
