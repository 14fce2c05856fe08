// Method bodies that every table class (TableHDU, AsciiTableHDU,
// CompressedTableHDU) and its column handles bind alike. Each class keeps
// its own names, docstrings and signatures at its binding; what differs
// between the classes (which read a subscript runs, which borrow it takes,
// the compressed table's refusals inside appending()) stays there too and
// reaches these helpers as a callable.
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
            return new_handle(new ColumnHandle<HDU>{nanobind::borrow(self), std::move(k.name), {}});
        case K::Columns:
            return new_handle(new ColumnsHandle<HDU>{nanobind::borrow(self), std::move(k.names), {}});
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
    return [fn](const HDU& self) {
        common::SharedBorrow b(self.borrow);
        return fn(self);
    };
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
