/*
 * Turns the Python keys and values of table item assignments into plain C++ data before anything
 * is planned. A whole-table key goes through classify_setitem_key, which names the key's form and
 * leaves row indices as given, so its caller still has to bound them with normalize_row_index. A
 * key that picks rows of columns chosen beforehand goes through resolve_rows_key, which returns
 * bounded row numbers at once. The value is then held against that row count by check_cells_length
 * or subset_record_fields.
 */
#include "hdu_table/setitem_keys_py.h"

#include <nanobind/stl/string.h>

#include <optional>

#include "common/errors.h"
#include "hdu_table/row_mask_py.h"
#include "hdu_table/table_key_py.h"
#include "lib/pyargs_py.h"

namespace nb = nanobind;

namespace hdu_table::setitem {

namespace {

// An exact type test is enough, because Python does not let slice be subclassed.
bool is_slice(nb::handle key) { return Py_TYPE(key.ptr()) == &PySlice_Type; }

}  // namespace

// The forms are tried in a fixed order and the first that fits wins. For a slice only the kind is
// set, so the caller has to unpack the key itself.
SetItemKey classify_setitem_key(nb::handle key, uint64_t nrows, const char* cls) {
    const std::string p = std::string(cls) + "[key] = value: ";
    SetItemKey k;
    if (is_slice(key)) {
        k.kind = SetItemKey::Kind::RowSlice;
        return k;
    }
    // Has to run before the bool refusal below, since a mask is the one boolean key accepted. On a
    // 3-row table the mask True, False, True gives rows 0 and 2.
    if (auto masked = read::mask_rows(key, nrows)) {
        k.kind = SetItemKey::Kind::RowList;
        k.rows.assign(masked->begin(), masked->end());
        return k;
    }
    // bool is a subtype of int in Python, so it is turned away before the integer test; True must
    // not pass as row 1.
    if (pyargs::is_bool_like(key))
        read::refuse_bool_key(p + "key must be an int, slice, column name, iterable of ints (fancy rows), or iterable "
                                 "of str (column subset)");
    // A str is itself iterable, so a name has to be recognised before the key is tried as a
    // sequence.
    if (auto name = try_extract_column_name(key)) {
        k.kind = SetItemKey::Kind::Column;
        k.name = std::move(*name);
        return k;
    }
    if (auto v = pyargs::int64_key(key)) {
        k.kind = SetItemKey::Kind::Row;
        k.row = *v;
        return k;
    }
    auto items = pyargs::iterable_items(key);
    if (!items)
        throw common::ValueError(p + "key must be an int, slice, column name, iterable of ints (fancy rows), or "
                                     "iterable of str (column subset)");
    // Also guarantees that element 0, read next, exists.
    if (items->empty()) throw common::ValueError(p + "empty sequence is ambiguous (rows or columns?)");
    // The first element decides what the rest must be: ['A', 3] fails as a column sequence, [3,
    // 'A'] as a row sequence.
    if (try_extract_column_name((*items)[0])) {
        k.kind = SetItemKey::Kind::Columns;
        for (const auto& item : *items) {
            auto name = try_extract_column_name(item);
            if (!name) throw common::ValueError(p + "column-name sequence contains non-string elements");
            k.names.push_back(std::move(*name));
        }
        return k;
    }
    if (pyargs::is_bool_like((*items)[0]))
        read::refuse_bool_key(p + "sequence must be all int (rows) or all str (columns)");
    if (pyargs::int64_key((*items)[0])) {
        k.kind = SetItemKey::Kind::RowList;
        // Bools are tested on every element, so [1, True] is refused rather than read as row 1
        // twice.
        for (const auto& item : *items) {
            if (pyargs::is_bool_like(item.ptr())) read::refuse_bool_key(p + "row-index sequence contains a bool");
            auto v = pyargs::int64_key(item);
            if (!v) throw common::ValueError(p + "row-index sequence mixes ints and non-ints");
            k.rows.push_back(*v);
        }
        return k;
    }
    throw common::ValueError(p + "sequence must be all int (rows) or all str (columns)");
}

// With 10 rows, -1 gives 9 and -10 gives 0, while -11 gives -1 and is refused. With 0 rows every
// index is refused.
uint64_t normalize_row_index(int64_t index, uint64_t nrows) {
    // Capped so that a huge row count does not turn negative in the cast. The addition below
    // cannot overflow, as it joins a negative r to an n of at least 0.
    const int64_t n = nrows > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(nrows);
    int64_t r = index;
    if (r < 0) r += n;
    if (r < 0 || r >= n)
        throw common::IndexError("row index " + std::to_string(index) + " out of bounds for " +
                                 std::to_string(nrows) + " rows");
    return static_cast<uint64_t>(r);
}

// Unsigned arithmetic wraps modulo 2^64, which makes negative steps work: start 8, step -3, n 3
// gives 8, 5, 2. The step taken after the last row may wrap below 0, but that value is not stored.
std::vector<uint64_t> stepped_rows(int64_t start, int64_t step, uint64_t n) {
    std::vector<uint64_t> rows;
    rows.reserve(static_cast<size_t>(n));
    uint64_t r = static_cast<uint64_t>(start);
    for (uint64_t k = 0; k < n; ++k, r += static_cast<uint64_t>(step)) rows.push_back(r);
    return rows;
}

// Unlike classify_setitem_key, an empty iterable is accepted here and gives no rows. The flag is
// true for a bare integer only: 3 gives true, [3] gives false.
std::pair<std::vector<uint64_t>, bool> resolve_rows_key(nb::handle key, uint64_t nrows) {
    if (is_slice(key)) {
        Py_ssize_t start = 0, stop = 0, step = 0;
        if (PySlice_Unpack(key.ptr(), &start, &stop, &step) < 0) throw nb::python_error();
        // Clips the bounds to the table and returns how many rows are picked: 8:100 on 10 rows
        // gives start 8 and n 2. A zero step has already raised in PySlice_Unpack; negative steps
        // are accepted.
        const Py_ssize_t n = PySlice_AdjustIndices(static_cast<Py_ssize_t>(nrows), &start, &stop, step);
        return {stepped_rows(start, step, static_cast<uint64_t>(n)), false};
    }
    if (auto masked = read::mask_rows(key, nrows)) return {std::move(*masked), false};
    if (pyargs::is_bool_like(key)) read::refuse_bool_key("row key must be an int, slice, or iterable of ints");
    if (auto v = pyargs::int64_key(key)) return {{normalize_row_index(*v, nrows)}, true};
    auto items = pyargs::iterable_items(key);
    if (!items) throw common::ValueError("row key must be an int, slice, or iterable of ints");
    std::vector<uint64_t> rows;
    rows.reserve(items->size());
    for (const auto& item : *items) {
        if (pyargs::is_bool_like(item.ptr())) read::refuse_bool_key("row iterable contains a bool");
        auto v = pyargs::int64_key(item);
        if (!v) throw common::ValueError("row iterable contains a non-int element");
        rows.push_back(normalize_row_index(*v, nrows));
    }
    return {std::move(rows), false};
}

// Python does the work because full upper-casing can change the length: 'ß' becomes 'SS'. Passing
// the size keeps an embedded NUL from cutting the name short.
std::string unicode_upper(const std::string& s) {
    return nb::cast<std::string>(nb::str(s.c_str(), s.size()).attr("upper")());
}

uint64_t resolve_column_key(const std::vector<std::string>& names, nb::handle key) {
    if (PyUnicode_Check(key.ptr())) {
        const std::string name = nb::cast<std::string>(key);
        const std::string want = unicode_upper(name);
        for (size_t i = 0; i < names.size(); ++i)
            if (unicode_upper(names[i]) == want) return i;
        throw common::ValueError("column '" + name + "' not found in table");
    }
    PyObject* index = pyargs::number_index(key.ptr());
    if (!index) {
        PyErr_Clear();
        throw common::ValueError("column key must be a string name or integer index");
    }
    const long long v = PyLong_AsLongLong(index);
    Py_DECREF(index);
    // -1 is both a legal index and the error mark of PyLong_AsLongLong, so the pending error
    // decides. An integer too large for 64 bits ends here as well.
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        throw common::ValueError("column key must be a string name or integer index");
    }
    const int64_t n = static_cast<int64_t>(names.size());
    // With 5 columns, -1 gives 4, and -6 gives -1, which is refused.
    const int64_t i = v < 0 ? v + n : v;
    if (i < 0 || i >= n)
        throw common::ValueError("column index " + std::to_string(v) + " out of range (table has " +
                                 std::to_string(n) + " columns)");
    return static_cast<uint64_t>(i);
}

std::string shape_text(nb::handle shape) {
    std::string s = "[";
    bool first = true;
    for (nb::handle d : shape) {
        if (!first) s += ", ";
        first = false;
        s += std::to_string(nb::cast<int64_t>(d));
    }
    return s + "]";
}

nb::object coerce_to_len1_record(nb::handle value, const char* cls) {
    const std::string p = std::string(cls) + "[i] = value: ";
    nb::object np = nb::module_::import_("numpy");
    // Tested before asarray, which would also turn lists and tuples into arrays.
    if (!nb::isinstance(value, np.attr("ndarray")) && !nb::isinstance(value, np.attr("void")))
        throw common::ValueError(p + "value must be a structured numpy record (numpy.void) or a structured ndarray "
                                     "with one row");
    nb::object a = np.attr("asarray")(value);
    if (a.attr("dtype").attr("names").is_none())
        throw common::ValueError(p + "value's dtype must be a structured dtype with named fields");
    nb::object shape = a.attr("shape");
    const size_t ndim = nb::len(shape);
    // asarray makes a numpy.void a 0-d array, so records and 0-d arrays both become shape (1,)
    // here.
    if (ndim == 0) return a.attr("reshape")(1);
    if (ndim == 1 && nb::cast<int64_t>(shape[0]) == 1) return a;
    throw common::ValueError(p + "expected scalar record or shape-(1,) ndarray, got shape " + shape_text(shape));
}

uint64_t value_length(nb::handle value) {
    const Py_ssize_t n = PyObject_Length(value.ptr());
    if (n < 0) throw nb::python_error();
    return static_cast<uint64_t>(n);
}

std::optional<uint64_t> try_value_length(nb::handle value) {
    const Py_ssize_t n = PyObject_Length(value.ptr());
    if (n < 0) {
        // A Python error left pending would surface in some later, unrelated call.
        PyErr_Clear();
        return std::nullopt;
    }
    return static_cast<uint64_t>(n);
}

namespace {

void check_length(uint64_t len, uint64_t nrows) {
    // Strict equality: a value of length 1 is not spread over several rows.
    if (len != nrows)
        throw common::ValueError("value has length " + std::to_string(len) + " but row selector picks " +
                                 std::to_string(nrows) + " rows");
}

}  // namespace

void check_cells_length(nb::handle value, uint64_t nrows) {
    auto len = try_value_length(value);
    if (!len) throw common::ValueError("value must be indexable (ndarray, list, ...) for slice/fancy row writes");
    check_length(*len, nrows);
}

// The names returned are the value's own spellings, in the order of `names`, so the caller can
// index the record with them: 'flux' asked of a value with field 'FLUX' returns 'FLUX'.
std::pair<nb::object, std::vector<std::string>> subset_record_fields(nb::handle value, uint64_t nrows, bool single,
                                                                    const std::vector<std::string>& names,
                                                                    const char* cls) {
    nb::object rec;
    if (single) {
        rec = coerce_to_len1_record(value, cls);
    } else {
        // Released on purpose: the reference lasts as long as the process, so nothing is dropped
        // after the interpreter has shut down.
        static nb::handle ndarray = nb::object(nb::module_::import_("numpy").attr("ndarray")).release();
        if (!nb::isinstance(value, ndarray))
            throw common::ValueError("value must be a structured numpy ndarray for slice/fancy-row column-subset writes");
        // A 0-d ndarray passes the type test but has no len(), so Python's own TypeError comes out
        // here.
        check_length(value_length(value), nrows);
        rec = nb::borrow(value);
    }
    nb::object field_names = rec.attr("dtype").attr("names");
    if (field_names.is_none()) throw common::ValueError("value dtype must be a structured dtype with named fields");
    std::vector<std::string> upper, fields;
    for (nb::handle f : field_names) {
        fields.push_back(nb::cast<std::string>(f));
        upper.push_back(unicode_upper(fields.back()));
    }
    std::vector<std::string> chosen;
    for (const auto& name : names) {
        const std::string up = unicode_upper(name);
        size_t i = 0;
        while (i < upper.size() && upper[i] != up) ++i;
        if (i == upper.size()) throw common::ValueError("value is missing field '" + name + "'");
        chosen.push_back(fields[i]);
    }
    return {std::move(rec), std::move(chosen)};
}

}  // namespace hdu_table::setitem
