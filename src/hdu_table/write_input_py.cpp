/*
 * Turns the Python input of a table write (a structured array, a dict of arrays, or a list or
 * tuple of arrays with names=) into held buffers plus, per column, a transform and the place of
 * its cells. Input is matched to the table's columns by name, then each array is brought to native
 * byte order, checked for shape and element type, and its buffer view is added to a list the
 * caller owns. dispatch_write_input does this for fixed-width columns and build_sources then turns
 * its buffer indexes into raw pointers, so the buffer list has to outlive the result.
 * extract_per_column_inputs stops after the name matching and hands back one object per column.
 * The code calls Python nearly everywhere, so it needs the interpreter lock.
 */
#include "hdu_table/write_input_py.h"

#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/checked.h"
#include "common/errors.h"
#include "common/text.h"
#include "hdu_table/numpy_types_py.h"
#include "lib/pyargs_py.h"

namespace nb = nanobind;

namespace hdu_table::write_fixed {

namespace {

using columns::Column;

constexpr const char* kPrefix = "TableHDU.write: ";

// An unbound handle and Python's None both count as an argument that was not given.
bool present(nb::handle h) { return h.is_valid() && !h.is_none(); }

// Looked up on the first call only. The extra reference is never given back, so the static handle
// stays valid after the temporary attribute object is gone.
nb::handle ndarray_type() {
    static nb::handle t = read::numpy_api().numpy.attr("ndarray").inc_ref();
    return t;
}

bool is_ndarray(nb::handle h) { return PyObject_IsInstance(h.ptr(), ndarray_type().ptr()) == 1; }

// A zero-dimensional array gives an empty vector, so callers test for that before they read the
// first axis.
std::vector<uint64_t> shape_of(nb::handle array) {
    std::vector<uint64_t> out;
    for (nb::handle d : nb::tuple(array.attr("shape"))) out.push_back(nb::cast<uint64_t>(d));
    return out;
}

// Whether every element of `dtype` is stored in native order, looking
// through fields and subarrays (numpy reports '|' at the top of both).
bool is_native(nb::handle dtype) {
    // For a record dtype `fields` maps each name to a tuple whose item 0 is the field's dtype; one
    // foreign-order field, at whatever nesting depth, makes the whole dtype non-native.
    nb::object fields = dtype.attr("fields");
    if (!fields.is_none()) {
        for (nb::handle v : fields.attr("values")())
            if (!is_native(v[nb::int_(0)])) return false;
        return true;
    }
    // `subdtype` is a pair of element dtype and shape, so item 0 is what carries the byte order.
    nb::object sub = dtype.attr("subdtype");
    if (!sub.is_none()) return is_native(sub[nb::int_(0)]);
    return nb::cast<bool>(dtype.attr("isnative"));
}

// The array itself, or a native-order copy with the same values, shape,
// field names, order, offsets and itemsizes.
nb::object native_order(nb::handle array) {
    // When a copy is made, the returned object may be its sole owner, so the caller has to keep
    // that object, or a buffer view of it, for as long as the bytes are read.
    nb::object dtype = array.attr("dtype");
    if (is_native(dtype)) return nb::borrow(array);
    return array.attr("astype")(dtype.attr("newbyteorder")("="));
}

bool c_contiguous(nb::handle array) { return nb::cast<bool>(array.attr("flags").attr("c_contiguous")); }

// Number of elements in one cell: (2, 3) gives 6 and the empty shape of a scalar cell gives 1. A
// zero-length axis also gives 1 instead of 0.
uint64_t product_or_one(const std::vector<uint64_t>& shape) {
    uint64_t p = 1;
    for (uint64_t d : shape) p = common::checked_mul(p, d, "input cell size");
    return p == 0 ? 1 : p;
}

// The view of a checked C-contiguous array, holding at least `expected`
// bytes; `short_message` builds the refusal of a shorter buffer.
template <class ShortMessage>
size_t acquire(nb::handle array, uint64_t nrows, uint64_t row_bytes, BufferList& buffers, ShortMessage short_message) {
    // The view joins `buffers` only after both checks pass; on a refusal the local view is
    // released by the throw. The result is an index, not a pointer, so it stays right while
    // further views are appended to the list.
    common::RawBuffer view = common::RawBuffer::acquire_readonly(array.ptr());
    auto expected = common::mul_u64(nrows, row_bytes);
    if (!expected) throw common::ValueError("input size overflow");
    if (view.size() < *expected) throw common::ValueError(short_message(view.size(), *expected));
    buffers.push_back(std::move(view));
    return buffers.size() - 1;
}

// The view of an array whose rows lie a fixed positive stride apart, each
// row's cell of `cell_bytes` contiguous: its index in `buffers` and the row
// stride; nothing (no view kept) when the array is laid out otherwise.
std::optional<std::pair<size_t, uint64_t>> acquire_strided_rows(nb::handle array, uint64_t nrows,
                                                                uint64_t cell_bytes, BufferList& buffers) {
    std::optional<common::RawBuffer> held;
    try {
        // Asks for strides but not for contiguity or write access, so spaced-out and read-only
        // arrays can both be viewed.
        held.emplace(common::RawBuffer::acquire_with_flags(array.ptr(), PyBUF_STRIDES));
    } catch (const nb::python_error&) {
        return std::nullopt;  // no strided view: the caller copies
    }
    common::RawBuffer& view = *held;
    const Py_buffer* v = view.view();
    // A stride of zero or below (a broadcast or reversed array) and a stride smaller than the
    // cell, where rows would overlap, are turned away here.
    if (v->ndim < 1 || !v->strides || static_cast<uint64_t>(v->shape[0]) != nrows || v->strides[0] <= 0 ||
        static_cast<uint64_t>(v->strides[0]) < cell_bytes)
        return std::nullopt;
    uint64_t inner = static_cast<uint64_t>(v->itemsize);
    // Walks the cell axes from the last one outwards, with `inner` as the bytes that are
    // contiguous so far. For (2, 3) cells of 4-byte items the strides have to be 4, then 12, and
    // `inner` ends at 24. An axis of length 1 is never stepped along, so its stride is ignored.
    for (int k = v->ndim - 1; k >= 1; --k) {
        if (v->shape[k] > 1 && static_cast<uint64_t>(v->strides[k]) != inner) return std::nullopt;
        inner = common::checked_mul(inner, static_cast<uint64_t>(v->shape[k]), "input cell size");
    }
    if (inner != cell_bytes) return std::nullopt;
    // Read before the move below, because `v` was obtained from the view that is about to be moved
    // away.
    const uint64_t stride = static_cast<uint64_t>(v->strides[0]);
    buffers.push_back(std::move(view));
    return std::pair{buffers.size() - 1, stride};
}

// The transform for an input element type, checking that one cell of that
// type covers what the transform reads.
write_setup::WriteTransform checked_transform(const Column& c, const std::string& kind, uint64_t itemsize,
                                              uint64_t cell_bytes) {
    // Guards the later row loop against reading past a cell: the transform's input size may be
    // smaller than the cell, but not larger.
    write_setup::WriteTransform t = write_setup::column_transform(c, kind, itemsize);
    if (t.input_bytes() > cell_bytes)
        throw common::ValueError(std::string(kPrefix) + "column '" + c.name + "': input cells of " +
                                 std::to_string(cell_bytes) + " bytes are smaller than the " +
                                 std::to_string(t.input_bytes()) + " the column needs");
    return t;
}

// Both callers use the map only to ask whether a name is a table column. If two columns share a
// name, emplace keeps the first position.
std::unordered_map<std::string, size_t> column_positions(const std::vector<Column>& columns) {
    std::unordered_map<std::string, size_t> pos;
    for (size_t i = 0; i < columns.size(); ++i) pos.emplace(columns[i].name, i);
    return pos;
}

// `values` must hold one array per column, in column order; `transforms` and `sources` are filled
// in step, so index i means the same column in both.
PreparedInput from_column_arrays(const std::vector<Column>& columns, const std::vector<nb::object>& values,
                                 uint64_t nrows, BufferList& buffers) {
    PreparedInput p;
    for (size_t i = 0; i < columns.size(); ++i) {
        ColumnArray a = acquire_per_column_array(values[i], columns[i], nrows, buffers);
        p.transforms.push_back(a.transform);
        // The row stride is passed as the cell size, which holds for packed arrays only. Asking
        // for strided rows in the call above would mean using the stride it returns instead.
        p.sources.push_back(ColumnSourceMeta{a.buffer_index, 0, a.cell_bytes, a.cell_bytes});
    }
    // The columns lie in separate buffers, so there is no whole input row that could be copied at
    // once.
    p.layout_matches = false;
    return p;
}

// The dict's value for every table column, in column order.
std::vector<nb::object> dict_columns(nb::handle data, const std::vector<Column>& columns) {
    nb::dict d = nb::borrow<nb::dict>(data);
    const auto pos = column_positions(columns);
    // Unknown keys are refused before missing ones are looked for, so a misspelt column name is
    // reported as the extra key.
    for (auto [k, v] : d) {
        if (!PyUnicode_Check(k.ptr())) throw common::ValueError(std::string(kPrefix) + "dict keys must be strings");
        const std::string key = nb::cast<std::string>(k);
        if (!pos.count(key))
            throw common::ValueError(std::string(kPrefix) + "dict has extra key '" + key + "' not in table columns");
    }
    std::vector<nb::object> values;
    for (const Column& c : columns) {
        nb::str key(c.name.c_str(), c.name.size());
        // Returns a borrowed reference, and null both for a missing key and for a failed lookup;
        // the PyErr_Occurred test tells them apart. nb::borrow then takes a reference of its own,
        // so the value no longer depends on the dict.
        PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        if (!v) throw common::ValueError(std::string(kPrefix) + "dict is missing column '" + c.name + "'");
        values.push_back(nb::borrow(v));
    }
    return values;
}

std::vector<std::string> names_list(nb::handle names) {
    constexpr const char* msg = "TableHDU.write: names= must be a sequence of strings";
    // A str or bytes object is itself a sequence, so without this test "abc" would be taken as the
    // three names a, b and c.
    if (PyUnicode_Check(names.ptr()) || PyBytes_Check(names.ptr())) throw common::ValueError(msg);
    nb::object seq = nb::steal(PySequence_Fast(names.ptr(), msg));
    if (!seq.is_valid()) {
        // PySequence_Fast has left a Python exception set; it is cleared so that the ValueError
        // takes its place.
        PyErr_Clear();
        throw common::ValueError(msg);
    }
    std::vector<std::string> out;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle item = PySequence_Fast_GET_ITEM(seq.ptr(), i);
        if (!PyUnicode_Check(item.ptr())) throw common::ValueError(msg);
        out.push_back(nb::cast<std::string>(item));
    }
    return out;
}

// The list item named for every table column, in column order.
std::vector<nb::object> list_columns(nb::handle data, nb::handle names, const std::vector<Column>& columns) {
    // Pairs items with names by position, then reorders them to the table: with columns a, b and
    // names ["b", "a"], data [y, x] comes back as [x, y].
    std::vector<nb::object> items;
    for (nb::handle it : data) items.push_back(nb::borrow(it));
    const std::vector<std::string> given = names_list(names);
    if (given.size() != items.size())
        throw common::ValueError(std::string(kPrefix) + "len(data)=" + std::to_string(items.size()) +
                                 " != len(names)=" + std::to_string(given.size()));
    const auto pos = column_positions(columns);
    std::unordered_map<std::string, size_t> item_of;
    for (size_t k = 0; k < given.size(); ++k) {
        if (!pos.count(given[k]))
            throw common::ValueError(std::string(kPrefix) + "names list has extra entry '" + given[k] +
                                     "' not in table columns");
        // emplace reports false when the name is already there, so a repeated name is refused and
        // does not silently drop one of its items.
        if (!item_of.emplace(given[k], k).second)
            throw common::ValueError(std::string(kPrefix) + "duplicate name '" + given[k] + "' in names list");
    }
    std::vector<nb::object> values;
    for (const Column& c : columns) {
        auto it = item_of.find(c.name);
        // Extra and repeated names are already refused, so what is left to catch here is a table
        // column that no name covers.
        if (it == item_of.end())
            throw common::ValueError(std::string(kPrefix) + "column '" + c.name + "' is missing from names list");
        values.push_back(items[it->second]);
    }
    return values;
}

}  // namespace

bool native_byte_order(nb::handle dtype) { return is_native(dtype); }

// Checks run from the cheapest to the buffer itself: type, first axis, cell shape, element type,
// contiguity. The result refers to its bytes by index in `buffers`, and the view stored there
// keeps the array alive, including a native-order or packed copy made here, after the local object
// goes.
ColumnArray acquire_per_column_array(nb::handle value, const Column& c, uint64_t nrows, BufferList& buffers,
                                     bool strided_rows) {
    const std::string col = std::string(kPrefix) + "column '" + c.name + "': ";
    if (!is_ndarray(value)) throw common::ValueError(col + "value must be a numpy ndarray");
    nb::object array = native_order(value);
    const std::vector<uint64_t> shape = shape_of(array);
    if (shape.empty() || shape[0] != nrows)
        throw common::ValueError(col + "array shape " + common::list_text(shape) + " does not have first axis == nrows (" +
                                 std::to_string(nrows) + ")");
    // Everything after the row axis: an array of shape (10, 3) has cells of shape (3), while a
    // one-dimensional array has the empty shape.
    const std::vector<uint64_t> cell(shape.begin() + 1, shape.end());
    const std::vector<uint64_t> expected = write_setup::column_expected_shape(c);
    if (cell != expected)
        throw common::ValueError(col + "per-cell shape " + common::list_text(cell) +
                                 " does not match table column expected shape " + common::list_text(expected));
    nb::object dtype = array.attr("dtype");
    const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    const uint64_t itemsize = nb::cast<uint64_t>(dtype.attr("itemsize"));
    // The transform is dropped here; the call is made so that an element type the column refuses
    // is reported before contiguity or buffer size. checked_transform builds the one that is kept,
    // once the cell size is known.
    write_setup::column_transform(c, kind, itemsize);
    const uint64_t cell_bytes = common::checked_mul(itemsize, product_or_one(cell), "input cell size");
    if (!c_contiguous(array)) {
        if (!strided_rows) throw common::ValueError(col + "ndarray must be C-contiguous");
        // Typical for one field of a record array: an 8-byte field in 24-byte records gives a cell
        // size of 8 and a row stride of 24, and the data is read in place without a copy.
        if (auto strided = acquire_strided_rows(array, nrows, cell_bytes, buffers))
            return ColumnArray{checked_transform(c, kind, itemsize, cell_bytes), cell_bytes, strided->first,
                               strided->second};
        // Layouts the strided path turned away, such as reversed rows or Fortran-ordered cells,
        // are packed into a new array, whose stride is then the cell size.
        array = read::numpy_api().numpy.attr("ascontiguousarray")(array);
    }
    const size_t index = acquire(array, nrows, cell_bytes, buffers, [&](size_t have, uint64_t want) {
        return col + "buffer length " + std::to_string(have) + " smaller than expected " + std::to_string(want);
    });
    return ColumnArray{checked_transform(c, kind, itemsize, cell_bytes), cell_bytes, index, cell_bytes};
}

// All columns share one buffer here: each source has the same buffer index and the record size as
// its stride, and differs in field offset and cell size. Fields may stand in another order than
// the table's columns, since they are matched by name.
PreparedInput prepare_structured_input(nb::handle value, const std::vector<Column>& columns, uint64_t nrows,
                                       uint64_t row_width, BufferList& buffers) {
    const std::string pre(kPrefix);
    nb::object array = native_order(value);
    const std::vector<uint64_t> shape = shape_of(array);
    if (shape.size() != 1)
        throw common::ValueError(pre + "structured input must be 1-D, got shape " + common::list_text(shape));
    nb::object dtype = array.attr("dtype");
    nb::object names_obj = dtype.attr("names");
    if (names_obj.is_none()) throw common::ValueError(pre + "structured input must have named fields");
    std::vector<std::string> names;
    for (nb::handle n : names_obj) names.push_back(nb::cast<std::string>(n));
    if (names.size() != columns.size())
        throw common::ValueError(pre + "input has " + std::to_string(names.size()) + " columns, table has " +
                                 std::to_string(columns.size()));
    // Equal counts, no repeated field and every column found together mean that there is no extra
    // field either, given that the table's own column names are distinct.
    std::unordered_set<std::string> seen;
    for (const auto& n : names)
        if (!seen.insert(n).second) throw common::ValueError(pre + "input dtype has duplicate field name '" + n + "'");
    for (const Column& c : columns)
        if (!seen.count(c.name))
            throw common::ValueError(pre + "input dtype is missing field '" + c.name + "' (table column)");
    if (shape[0] != nrows)
        throw common::ValueError(pre + "input has " + std::to_string(shape[0]) + " rows but table NAXIS2=" +
                                 std::to_string(nrows));
    if (!c_contiguous(array)) throw common::ValueError(pre + "input ndarray must be C-contiguous");
    const uint64_t itemsize = nb::cast<uint64_t>(dtype.attr("itemsize"));
    const size_t index = acquire(array, nrows, itemsize, buffers, [&](size_t have, uint64_t want) {
        return pre + "source buffer length " + std::to_string(have) + " smaller than expected " + std::to_string(want);
    });

    PreparedInput p;
    // Starts from the record size alone and can only be lowered below. A 4-byte and an 8-byte
    // field packed into 12 bytes can match a 12-byte row, while the same fields padded to 16 bytes
    // cannot.
    p.layout_matches = itemsize == row_width;
    nb::object fields = dtype.attr("fields");
    for (size_t i = 0; i < columns.size(); ++i) {
        const Column& c = columns[i];
        nb::object entry = fields[nb::str(c.name.c_str(), c.name.size())];
        nb::object fdt = entry[nb::int_(0)];
        // Item 1 of a field's entry is its byte offset within the record; item 0, read above, is
        // its dtype.
        const uint64_t offset = nb::cast<uint64_t>(entry[nb::int_(1)]);
        const uint64_t fsize = nb::cast<uint64_t>(fdt.attr("itemsize"));
        // The saturating sum keeps a huge offset from wrapping round to a small number and passing
        // the test.
        if (common::sat_add(offset, fsize) > itemsize)
            throw common::ValueError(pre + "column '" + c.name + "': field lies outside the record");
        // validate_field_for_column: the cell shape, then the element type.
        std::vector<uint64_t> cell;
        for (nb::handle d : nb::tuple(fdt.attr("shape"))) cell.push_back(nb::cast<uint64_t>(d));
        const std::vector<uint64_t> expected = write_setup::column_expected_shape(c);
        if (cell != expected)
            throw common::ValueError(pre + "column '" + c.name + "' per-cell shape " + common::list_text(cell) +
                                     " does not match table column expected shape " + common::list_text(expected));
        // For a subarray field `base` is the element dtype, and for a plain field it is the dtype
        // itself. The transform is chosen from the element size, while `fsize` covers the whole
        // cell: (3,) of 4-byte elements has 4 and 12.
        nb::object base = fdt.attr("base");
        const std::string kind = nb::cast<std::string>(base.attr("kind"));
        p.transforms.push_back(
            checked_transform(c, kind, nb::cast<uint64_t>(base.attr("itemsize")), fsize));
        p.sources.push_back(ColumnSourceMeta{index, offset, itemsize, fsize});
        // The record can stand in for a table row only if each field has its column's position,
        // offset and width. Bit columns rule it out even when all of these agree.
        if (names[i] != c.name || offset != c.offset || fsize != c.width || c.letter == 'X')
            p.layout_matches = false;
    }
    // Copying whole rows and converting in place needs every transform to
    // keep the cell size (U text and bit columns never do).
    for (const auto& t : p.transforms)
        if (t.kind == WriteTransform::Kind::UnicodeToAscii || t.kind == WriteTransform::Kind::BitsPackMsb)
            p.layout_matches = false;
    return p;
}

// The container type decides the route: dicts and lists become one buffer per column, a structured
// array becomes one shared buffer. `row_width` matters for the structured route only, where it
// decides whether whole rows can be copied.
PreparedInput dispatch_write_input(nb::handle data, nb::handle names, const std::vector<Column>& columns,
                                   uint64_t nrows, uint64_t row_width, BufferList& buffers) {
    const bool have_names = present(names);
    if (PyDict_Check(data.ptr())) {
        if (have_names) throw common::ValueError("names= is only valid with list/tuple data, not dict");
        return from_column_arrays(columns, dict_columns(data, columns), nrows, buffers);
    }
    if (PyList_Check(data.ptr()) || PyTuple_Check(data.ptr())) {
        if (!have_names) throw common::ValueError("when data is a list/tuple, names= is required");
        return from_column_arrays(columns, list_columns(data, names, columns), nrows, buffers);
    }
    // Tested before the array check, so with names= given, data of an unsupported type gets this
    // message and not the one about accepted types.
    if (have_names) throw common::ValueError("names= is only valid with list/tuple data, not a structured ndarray");
    if (is_ndarray(data)) return prepare_structured_input(data, columns, nrows, row_width, buffers);
    throw common::ValueError(
        "data must be a structured numpy ndarray, a dict {name: ndarray}, or a list/tuple of ndarrays with "
        "names=[...]");
}

// `rows` has one entry per row of `array` and gives the table row that the cell belongs to, so the
// refusal can name the table's row and not the array's. Input that does not fit the column returns
// quietly.
void refuse_bad_text_cells(nb::handle array, const Column& column, const std::vector<uint64_t>& rows) {
    if (column.letter != 'A' || column.is_var() || !is_ndarray(array)) return;
    // Packed first, because the per-column check refuses arrays that are not contiguous unless
    // strided rows are asked for.
    nb::object cells = read::numpy_api().numpy.attr("ascontiguousarray")(array);
    // Holds the view for this check only; it is released on return, so nothing read through it may
    // be kept.
    BufferList buffers;
    std::optional<ColumnArray> a;
    try {
        a = acquire_per_column_array(cells, column, rows.size(), buffers);
    } catch (const common::ValueError&) {
        return;  // not text cells of this column: its writer says why
    }
    const common::RawBuffer& b = buffers[a->buffer_index];
    if (auto bad = find_non_ascii(a->transform, b.data(), a->cell_bytes, rows.size())) {
        // With rows {7, 9, 12}, a bad cell in array row 1 is reported as row 9.
        bad->row = rows[bad->row];
        throw common::ValueError(non_ascii_message(column.name, *bad));
    }
}

// Raises TypeError, whereas acquire_per_column_array refuses the same kind of value with
// ValueError.
void refuse_non_ndarray(nb::handle value, const std::string& what, const char* accepted) {
    if (!is_ndarray(value))
        throw common::TypeError(what + " must be " + accepted + "; got " + pyargs::py_type_name(value));
}

// For dict and list input only the names are checked: the returned objects may be of any type,
// shape or byte order, and the caller has to check each one. For a structured array, fields that
// match no table column are passed over, where prepare_structured_input refuses them.
std::vector<nb::object> extract_per_column_inputs(nb::handle data, nb::handle names,
                                                 const std::vector<Column>& columns, bool field_views) {
    const bool have_names = present(names);
    if (PyDict_Check(data.ptr())) {
        if (have_names) throw common::ValueError("names= is only valid with list/tuple data, not dict");
        return dict_columns(data, columns);
    }
    if (PyList_Check(data.ptr()) || PyTuple_Check(data.ptr())) {
        if (!have_names) throw common::ValueError("when data is a list/tuple, names= is required");
        return list_columns(data, names, columns);
    }
    if (have_names) throw common::ValueError("names= is only valid with list/tuple data, not a structured ndarray");
    if (!is_ndarray(data))
        throw common::ValueError(
            "data must be a structured numpy ndarray, a dict {name: ndarray}, or a list/tuple of ndarrays with "
            "names=[...]");
    const std::string pre(kPrefix);
    const std::vector<uint64_t> shape = shape_of(data);
    if (shape.size() != 1)
        throw common::ValueError(pre + "structured input must be 1-D, got shape " + common::list_text(shape));
    nb::object field_names = data.attr("dtype").attr("names");
    if (field_names.is_none()) throw common::ValueError(pre + "structured input must have named fields");
    std::unordered_set<std::string> fields;
    for (nb::handle n : field_names) fields.insert(nb::cast<std::string>(n));
    std::vector<nb::object> out;
    nb::handle ascontiguous = read::numpy_api().numpy.attr("ascontiguousarray");
    for (const Column& c : columns) {
        if (!fields.count(c.name))
            throw common::ValueError(pre + "input dtype is missing field '" + c.name + "' (table column)");
        nb::object field = data[nb::str(c.name.c_str(), c.name.size())];
        // Indexing by field name gives a view whose rows lie a whole record apart. With
        // `field_views` it is returned like that, to be read with strided rows; otherwise it is
        // packed so that contiguous readers can take it.
        out.push_back(field_views ? field : ascontiguous(field));
    }
    return out;
}

// Reads the row count from the first array alone and does not compare it with the others; a column
// of another length is caught when it is acquired against this count. A value that is not an
// ndarray, or has no axes, counts as 0 rows.
uint64_t determine_input_nrows(nb::handle data, nb::handle names) {
    const bool have_names = present(names);
    auto first_axis = [](nb::handle v) -> uint64_t {
        if (!is_ndarray(v)) return 0;
        const std::vector<uint64_t> s = shape_of(v);
        return s.empty() ? 0 : s[0];
    };
    if (PyDict_Check(data.ptr())) {
        if (have_names) throw common::ValueError("names= is only valid with list/tuple data, not dict");
        nb::dict d = nb::borrow<nb::dict>(data);
        if (d.size() == 0) throw common::ValueError("data dict is empty");
        // Returns on the first pass, so only the first inserted entry is looked at; the empty dict
        // was refused just above.
        for (auto [k, v] : d) return first_axis(v);
    }
    if (PyList_Check(data.ptr()) || PyTuple_Check(data.ptr())) {
        if (!have_names) throw common::ValueError("when data is a list/tuple, names= is required");
        if (PySequence_Size(data.ptr()) == 0) throw common::ValueError("data list/tuple is empty");
        nb::object first = nb::steal(PySequence_GetItem(data.ptr(), 0));
        if (!first.is_valid()) throw nb::python_error();
        return first_axis(first);
    }
    if (have_names) throw common::ValueError("names= is only valid with list/tuple data, not a structured ndarray");
    // No refusal at this point: unsupported data counts as 0 rows, and dispatch_write_input and
    // extract_per_column_inputs are the ones that reject its type.
    if (!is_ndarray(data)) return 0;
    const std::vector<uint64_t> s = shape_of(data);
    if (s.size() != 1)
        throw common::ValueError(std::string(kPrefix) + "structured input must be 1-D, got shape " +
                                 common::list_text(s));
    return s[0];
}

// The result owns neither the columns nor the bytes: it keeps the address of `columns` and raw
// pointers into `buffers`, so both must stay in place and alive until the rows are written.
// Sources keep the order of the transforms, one per column.
RowInput build_sources(const PreparedInput& prepared, const BufferList& buffers, const std::vector<Column>& columns) {
    RowInput in;
    in.columns = &columns;
    in.transforms = prepared.transforms;
    in.layout_matches = prepared.layout_matches;
    for (const ColumnSourceMeta& m : prepared.sources) {
        // at() throws on an index outside the list, for instance when `prepared` is paired with a
        // buffer list other than the one it was built with.
        const common::RawBuffer& b = buffers.at(m.buffer_index);
        in.sources.push_back(ColumnSource{b.data(), b.size(), m.base_offset, m.row_stride, m.cell_bytes});
    }
    return in;
}

}  // namespace hdu_table::write_fixed
