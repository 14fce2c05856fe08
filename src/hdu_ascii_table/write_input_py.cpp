/*
 * Converts Python table data into the fixed-width text of ASCII table rows. Data may be a dict, a
 * list or tuple with names, or a structured array; determine_input_nrows reads the row count from
 * it, and extract_per_column_arrays checks it against the schema and returns one array per column
 * in schema order. encode_input_rows then turns each array into native cells, in bulk when the
 * dtype fits and item by item otherwise, and formats all rows without calling Python.
 * encode_column_cells sends a single column through the same path.
 */
#include "hdu_ascii_table/write_input_py.h"

#include <nanobind/stl/string.h>

#include <map>
#include <optional>
#include <set>
#include <cstring>

#include "common/checked.h"
#include "common/errors.h"
#include "common/raw_buffer_py.h"
#include "common/text.h"
#include "hdu_ascii_table/encode.h"
#include "lib/interpreter_lock_py.h"
#include "lib/pyargs_py.h"

namespace nb = nanobind;

namespace hdu_ascii_table::write_input {

using columns::AsciiColumn;
using encode::CellColumn;

namespace {

using common::ascii_upper;

bool given(nb::handle h) { return h.is_valid() && !h.is_none(); }

bool is_list_or_tuple(nb::handle h) { return PyList_Check(h.ptr()) || PyTuple_Check(h.ptr()); }

uint64_t py_len(nb::handle h) {
    const Py_ssize_t n = PyObject_Length(h.ptr());
    if (n < 0) throw nb::python_error();
    return static_cast<uint64_t>(n);
}

nb::handle numpy() {
    // The reference is released into a static handle and never dropped, so no decref runs at
    // process exit after the interpreter is gone.
    static nb::handle np = nb::module_::import_("numpy").release();
    return np;
}

nb::object as_array(nb::handle value) { return numpy().attr("asanyarray")(value); }

// Compares the first dimension only: a (5, 2) array passes for 5 rows and is later converted item
// by item.
void check_column_len(nb::handle array, const std::string& name, uint64_t expected) {
    const uint64_t got = py_len(array);
    if (got != expected)
        throw common::ValueError("column '" + name + "': expected " + std::to_string(expected) + " rows, got " +
                                 std::to_string(got));
}

std::string names_list_text(const std::vector<std::string>& names) {
    std::string s = "[";
    for (size_t i = 0; i < names.size(); ++i) s += (i ? ", \"" : "\"") + names[i] + "\"";
    return s + "]";
}

// numpy dtype facts of an array: kind, itemsize and ndim.
struct ArrayFacts {
    char kind = 'O';
    uint64_t itemsize = 0;
    int64_t ndim = 0;
};

// Empty for objects without a dtype, such as lists; encode_input_rows then treats the column as
// kind 'O' and converts it item by item.
std::optional<ArrayFacts> facts_of(nb::handle array) {
    if (!nb::hasattr(array, "dtype") || !nb::hasattr(array, "ndim")) return std::nullopt;
    nb::object dtype = array.attr("dtype");
    ArrayFacts f;
    const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    f.kind = kind.empty() ? 'O' : kind[0];
    f.itemsize = nb::cast<uint64_t>(dtype.attr("itemsize"));
    f.ndim = nb::cast<int64_t>(array.attr("ndim"));
    return f;
}

// The array as a C-contiguous native array of `type` (numpy casting), and
// its buffer.
struct NativeArray {
    nb::object array;
    std::optional<common::RawBuffer> buffer;
};

NativeArray native(nb::handle array, nb::handle type) {
    NativeArray n;
    n.array = numpy().attr("ascontiguousarray")(array, type);
    n.buffer.emplace(common::RawBuffer::acquire_readonly(n.array.ptr()));
    return n;
}

template <class T>
std::vector<T> copy_values(const NativeArray& n, uint64_t count) {
    std::vector<T> v(static_cast<size_t>(count));
    // The copy below relies on count, so the buffer must hold exactly that many values: 3 rows of
    // int64 need 24 bytes.
    if (n.buffer->size() != count * sizeof(T)) throw common::InternalError("converted column has the wrong size");
    if (count) std::memcpy(v.data(), n.buffer->data(), static_cast<size_t>(count * sizeof(T)));
    return v;
}

nb::object item(nb::handle array, uint64_t i) {
    PyObject* o = PySequence_GetItem(array.ptr(), static_cast<Py_ssize_t>(i));
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// Cell-by-cell conversion through the interpreter, for inputs that are not
// plain numeric or text arrays (object arrays, lists of arrays, ...).
void fill_by_item(CellColumn& cc, nb::handle array, uint64_t nrows) {
    const AsciiColumn& c = *cc.column;
    for (uint64_t i = 0; i < nrows; ++i) {
        nb::object v = item(array, i);
        if (c.letter == 'A') {
            // numpy's bytes_ and str_ scalars are subclasses of bytes and str, so elements taken
            // from text arrays pass these checks too.
            if (PyBytes_Check(v.ptr())) {
                cc.texts.emplace_back(PyBytes_AS_STRING(v.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(v.ptr())));
            } else if (PyUnicode_Check(v.ptr())) {
                Py_ssize_t n = 0;
                const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
                if (!s) throw nb::python_error();
                // The UTF-8 bytes belong to v, which is dropped at the end of this pass, so they
                // are copied into texts now.
                cc.texts.emplace_back(s, static_cast<size_t>(n));
            } else {
                throw common::ValueError("column '" + c.name + "' row " + std::to_string(i) +
                                         ": A field cell must be bytes or str, got " + pyargs::py_type_name(v));
            }
        } else if (c.letter == 'I') {
            nb::object index = nb::steal(pyargs::number_index(v.ptr()));
            if (!index.is_valid()) throw nb::python_error();
            if (cc.kind == CellColumn::Kind::UInt64) {
                // Raises OverflowError for a negative number or one above 2^64 - 1. The error
                // return value is also a possible cell, so the error flag is what tells failure.
                const unsigned long long u = PyLong_AsUnsignedLongLong(index.ptr());
                if (PyErr_Occurred()) throw nb::python_error();
                cc.uints.push_back(u);
            } else {
                const long long s = PyLong_AsLongLong(index.ptr());
                if (PyErr_Occurred()) throw nb::python_error();
                cc.ints.push_back(s);
            }
        } else {
            const double d = PyFloat_AsDouble(v.ptr());
            // -1.0 is the error return but also a legal cell, so the error flag decides.
            if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
            cc.floats.push_back(d);
        }
    }
}

}  // namespace

// Takes the count from the first column, or from the length of data itself when it is neither a
// dict nor a list or tuple. Whether the other columns agree is left to extract_per_column_arrays,
// which compares each of them with the count it is given.
uint64_t determine_input_nrows(nb::handle data, nb::handle names) {
    if (PyDict_Check(data.ptr())) {
        if (given(names)) throw common::ValueError("names= is only valid with list/tuple data, not dict");
        if (PyDict_Size(data.ptr()) == 0) throw common::ValueError("data dict is empty");
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        // Sets key and value only because the dict was found non-empty above; both references are
        // borrowed.
        PyDict_Next(data.ptr(), &pos, &key, &value);
        return py_len(value);
    }
    if (!is_list_or_tuple(data)) {
        if (given(names))
            throw common::ValueError("names= is only valid with list/tuple data, not a structured ndarray");
        return py_len(data);
    }
    if (!given(names)) throw common::ValueError("when data is a list/tuple, names= is required");
    if (PySequence_Size(data.ptr()) == 0) throw common::ValueError("data list/tuple is empty");
    return py_len(item(data, 0));
}

// out[k] belongs to cols[k] whatever order the input has; encode_input_rows relies on that
// pairing. Names match after ASCII upper-casing, so a key 'flux' serves column FLUX.
std::vector<nb::object> extract_per_column_arrays(nb::handle data, nb::handle names,
                                                  const std::vector<AsciiColumn>& cols, uint64_t nrows) {
    std::vector<nb::object> out;
    if (PyDict_Check(data.ptr())) {
        if (given(names)) throw common::ValueError("names= is not valid with dict input");
        std::map<std::string, nb::handle> by_key;
        for (auto [k, v] : nb::borrow<nb::dict>(data)) {
            if (!PyUnicode_Check(k.ptr())) throw common::ValueError("dict keys must be strings (column names)");
            by_key[ascii_upper(nb::cast<std::string>(k))] = v;
        }
        std::set<std::string> used;
        for (const auto& c : cols) {
            auto it = by_key.find(ascii_upper(c.name));
            if (it == by_key.end()) throw common::ValueError("data dict missing column '" + c.name + "'");
            used.insert(it->first);
            nb::object a = as_array(it->second);
            check_column_len(a, c.name, nrows);
            out.push_back(std::move(a));
        }
        // Runs after all columns were found, so a missing column is reported before an extra one.
        for (const auto& [key, v] : by_key)
            if (!used.count(key))
                throw common::ValueError("data dict has extra column '" + key + "' not in the table schema");
        return out;
    }
    if (is_list_or_tuple(data)) {
        if (!given(names)) throw common::ValueError("when data is a list/tuple, names= is required");
        if (!is_list_or_tuple(names)) throw common::ValueError("names= must be a list/tuple of str");
        const uint64_t n_names = py_len(names), n_data = py_len(data);
        std::map<std::string, uint64_t> by_name;
        for (uint64_t i = 0; i < n_names; ++i) {
            nb::object nm = item(names, i);
            if (!PyUnicode_Check(nm.ptr())) throw common::ValueError("names= must be a list/tuple of str");
            // Maps a name to its position in data. With names ['B', 'A'] and schema A, B, the loop
            // below takes data[1] first and then data[0].
            by_name[ascii_upper(nb::cast<std::string>(nm))] = i;
        }
        if (n_names != n_data)
            throw common::ValueError("names= length " + std::to_string(n_names) + " does not match data length " +
                                     std::to_string(n_data));
        for (const auto& c : cols) {
            auto it = by_name.find(ascii_upper(c.name));
            if (it == by_name.end()) throw common::ValueError("names= missing column '" + c.name + "'");
            nb::object a = as_array(item(data, it->second));
            check_column_len(a, c.name, nrows);
            out.push_back(std::move(a));
        }
        return out;
    }
    if (!nb::isinstance(data, numpy().attr("ndarray")))
        throw common::ValueError(
            "data must be a structured numpy ndarray, a dict {name: ndarray}, or a list/tuple of ndarrays with "
            "names=[...]");
    nb::object field_names = data.attr("dtype").attr("names");
    if (field_names.is_none()) throw common::ValueError("data ndarray must be structured (dtype must have named fields)");
    std::vector<std::string> fields;
    for (nb::handle f : field_names) fields.push_back(nb::cast<std::string>(f));
    std::set<size_t> used;
    for (const auto& c : cols) {
        const std::string want = ascii_upper(c.name);
        size_t k = 0;
        while (k < fields.size() && ascii_upper(fields[k]) != want) ++k;
        if (k == fields.size()) throw common::ValueError("data ndarray missing column '" + c.name + "'");
        used.insert(k);
        // This is a view into the records, not a copy; native() packs it when the column is
        // converted in bulk.
        nb::object a = data[nb::str(fields[k].c_str(), fields[k].size())];
        check_column_len(a, c.name, nrows);
        out.push_back(std::move(a));
    }
    std::vector<std::string> extra;
    for (size_t k = 0; k < fields.size(); ++k)
        if (!used.count(k)) extra.push_back(ascii_upper(fields[k]));
    if (!extra.empty())
        throw common::ValueError("data ndarray has extra columns not in the table schema: " + names_list_text(extra));
    return out;
}

// cols, arrays and cells run in parallel by index. cells points into cols and into the buffers
// kept by held, so both have to live until encode_rows returns.
std::vector<uint8_t> encode_input_rows(const std::vector<AsciiColumn>& cols, const std::vector<nb::object>& arrays,
                                       uint64_t nrows, uint64_t row_width) {
    std::vector<CellColumn> cells(cols.size());
    std::vector<NativeArray> held;  // text buffers stay acquired until the rows are encoded
    // Keeps earlier entries from being moved as later text columns are added.
    held.reserve(cols.size());
    for (size_t k = 0; k < cols.size(); ++k) {
        CellColumn& cc = cells[k];
        const AsciiColumn& c = cols[k];
        cc.column = &c;
        const bool unsigned_offset = encode::uses_unsigned_offset(c);
        cc.kind = c.letter == 'A' ? CellColumn::Kind::Texts
                  : c.letter == 'I' ? (unsigned_offset ? CellColumn::Kind::UInt64 : CellColumn::Kind::Int64)
                                    : CellColumn::Kind::Float64;
        const auto f = facts_of(arrays[k]);
        const bool flat = f && f->ndim == 1;
        const char kind = f ? f->kind : 'O';
        if (flat && c.letter == 'A' && (kind == 'S' || kind == 'U')) {
            // Text stays as stored, in native byte order for UCS-4.
            nb::object type = arrays[k].attr("dtype").attr("newbyteorder")("=");
            held.push_back(native(arrays[k], type));
            cc.kind = kind == 'S' ? CellColumn::Kind::Bytes : CellColumn::Kind::Ucs4;
            cc.data = held.back().buffer->data();
            cc.itemsize = nb::cast<uint64_t>(held.back().array.attr("dtype").attr("itemsize"));
            // A text dtype of width 0 has no bytes to point at, so each row gets an empty string
            // instead.
            if (cc.itemsize == 0) cc.kind = CellColumn::Kind::Texts, cc.texts.assign(nrows, std::string());
        } else if (flat && c.letter == 'I' && !unsigned_offset &&
                   (kind == 'i' || kind == 'b' || (kind == 'u' && f->itemsize < 8))) {
            // Signed integers, booleans and unsigned integers under 8 bytes all fit int64. 64-bit
            // unsigned input takes the item path, where a value above 2^63 - 1 raises instead of
            // wrapping to a negative number.
            cc.ints = copy_values<int64_t>(native(arrays[k], nb::str("=i8")), nrows);
        } else if (flat && c.letter == 'I' && unsigned_offset && (kind == 'u' || kind == 'b')) {
            // Signed input for such a column goes item by item, so that -1 raises instead of
            // becoming 2^64 - 1.
            cc.uints = copy_values<uint64_t>(native(arrays[k], nb::str("=u8")), nrows);
        } else if (flat && c.letter != 'A' && c.letter != 'I' &&
                   (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b')) {
            cc.floats = copy_values<double>(native(arrays[k], nb::str("=f8")), nrows);
        } else {
            // Everything else lands here: lists, object arrays, arrays that are not
            // one-dimensional, and dtypes that do not suit the column. A cell that cannot be
            // converted raises and ends the whole encoding.
            fill_by_item(cc, arrays[k], nrows);
        }
    }
    // Formatting the fields is plain C++ over native values and the held
    // text buffers: other Python threads run meanwhile when the text is large.
    lib::ByteWorkUnlocked unlocked(common::sat_mul(nrows, row_width) >= lib::kUnlockMinBytes);
    // unlocked was declared after held, so it is destroyed first: the interpreter lock is back
    // before the numpy arrays and buffers are released. Nothing in this call may touch Python
    // objects.
    return encode::encode_rows(cells, nrows, row_width);
}

std::vector<uint8_t> encode_column_cells(const AsciiColumn& column, nb::handle array, uint64_t nrows) {
    // The column is encoded as a table of its own, with tbcol 0 and a row width equal to its field
    // width, so 3 cells of width 8 form three 8-byte rows. The caller supplies the real offset
    // within the table row.
    AsciiColumn alone = column;
    alone.tbcol = 0;
    return encode_input_rows({alone}, {nb::borrow(array)}, nrows, alone.width);
}

}  // namespace hdu_ascii_table::write_input
