/*
 * Sorts a subscript into one of four kinds by a fixed chain of tests, from the most specific type
 * to the general iterable. The order matters, because Python's types overlap: a bool is an int,
 * and text and arrays can be iterated. For a sequence, the first element decides between rows and
 * columns.
 */
#include "hdu_table/table_key_py.h"

#include "common/errors.h"
#include "hdu_table/row_mask_py.h"
#include "lib/pyargs_py.h"

namespace nb = nanobind;

namespace hdu_table::setitem {

std::optional<std::string> try_extract_column_name(nb::handle key) {
    PyObject* k = key.ptr();
    if (pyargs::is_bool_like(k)) return std::nullopt;
    if (PyUnicode_Check(k)) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(k, &n);
        // Encoding fails for a str with lone surrogates; the Python error already set is passed
        // on.
        if (!s) throw nb::python_error();
        // The explicit length keeps embedded NUL characters in the name.
        return std::string(s, static_cast<size_t>(n));
    }
    if (PyBytes_Check(k)) {
        const char* s = PyBytes_AS_STRING(k);
        Py_ssize_t n = PyBytes_GET_SIZE(k);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (static_cast<unsigned char>(s[i]) >= 0x80)
                throw common::ValueError("bytes-like column name contains non-ASCII bytes");
        return std::string(s, static_cast<size_t>(n));
    }
    return std::nullopt;
}

}  // namespace hdu_table::setitem

namespace hdu_table {

TableKey classify_table_key(nb::handle key, const char* cls) {
    const std::string c(cls);
    TableKey k;
    if (Py_TYPE(key.ptr()) == &PySlice_Type) {
        k.kind = TableKey::Kind::Rows;
        k.rows = nb::borrow(key);
        return k;
    }
    // Has to precede the iterable branch, which would take the array apart into single elements.
    if (read::is_bool_array(key)) {
        k.kind = TableKey::Kind::Rows;  // the read checks its length
        k.rows = nb::borrow(key);
        return k;
    }
    // Tested before the integer branch, so that True is not taken for row 1.
    if (pyargs::is_bool_like(key))
        read::refuse_bool_key(c + "[key] requires a slice, an int (row index), a str/bytes column name, an iterable "
                                  "of ints (rows), or an iterable of str/bytes (columns)");
    // Tested before iteration, or "abc" would be read as a list of three one-letter columns.
    if (auto name = setitem::try_extract_column_name(key)) {
        k.kind = TableKey::Kind::Column;
        k.name = std::move(*name);
        return k;
    }
    if (auto v = pyargs::int64_key(key)) {
        k.kind = TableKey::Kind::Row;
        k.row = *v;
        return k;
    }
    auto collected = pyargs::iterable_items(key);
    if (!collected)
        throw common::ValueError(
            c + "[key] requires a slice, an int (row index), a str/bytes column name, an iterable of ints (rows), "
            "or an iterable of str/bytes (columns)");
    nb::list items;
    for (auto& item : *collected) items.append(std::move(item));
    // Emptiness is checked after collecting, as a generator has no length to ask for beforehand.
    if (items.size() == 0)
        throw common::ValueError(
            c + "[key] received an empty sequence (ambiguous: rows or columns?); pass a non-empty selection or use "
            "read() with explicit rows=/columns=");
    nb::object first = items[0];
    if (setitem::try_extract_column_name(first)) {
        k.kind = TableKey::Kind::Columns;
        // Starts again at the first element, so `names` receives the whole list in key order;
        // ["a", 3] fails at the second element.
        for (nb::handle item : items) {
            auto name = setitem::try_extract_column_name(item);
            if (!name)
                throw common::ValueError(
                    c + "[key] sequence mixes column names and non-string elements; pass all str/bytes (columns) "
                    "or all int (rows)");
            k.names.push_back(std::move(*name));
        }
        return k;
    }
    // As for a single key, bools are caught before the integer test can accept them.
    if (pyargs::is_bool_like(first))
        read::refuse_bool_key(c + "[key] sequence elements must be all int (rows) or all str/bytes (columns)");
    // Later elements are not examined here; the collected list goes on as the rows object, because
    // the caller's iterable may already be used up.
    if (pyargs::int64_key(first)) {
        k.kind = TableKey::Kind::Rows;
        k.rows = std::move(items);
        return k;
    }
    throw common::ValueError(c + "[key] sequence elements must be all int (rows) or all str/bytes (columns)");
}

}  // namespace hdu_table
