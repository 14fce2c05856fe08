/*
 * Turns an assignment to a compressed table into three parallel things: target column indices,
 * disk row numbers and one numpy input per column. The three entry points cover a key on the whole
 * table, one column's rows and several columns' rows. They begin from a checked snapshot of
 * metadata and compression settings, resolve the key, check or reshape the value, and pass the
 * result to one shared routine. That routine encodes the inputs to C++ bytes first and only then
 * rewrites the touched tiles, because the interpreter lock may be released for that last step.
 */
#include "hdu_table_compressed/setitem_py.h"

#include <nanobind/stl/string.h>

#include <set>

#include "common/errors.h"
#include "common/storage.h"
#include "hdu_table/float_range_py.h"
#include "hdu_table/numpy_codes.h"
#include "hdu_table/numpy_types_py.h"
#include "hdu_table/setitem_keys_py.h"
#include "hdu_table/write_input_py.h"
#include "hdu_table/write_transform.h"
#include "hdu_table_compressed/pending.h"
#include "hdu_table_compressed/table_write.h"
#include "hdu_table_compressed/tile_fetch.h"
#include "hdu_table_compressed/write_py.h"
#include "lib/interpreter_lock_py.h"

namespace nb = nanobind;

namespace hdu_table_compressed {

namespace {

// An integer scalar outside the range of an integer cell type is
// OverflowError here, before numpy casts it (numpy 1.x would wrap it
// silently, numpy 2 refuses it: the outcome must not follow numpy's
// version).
void refuse_integer_outside(nb::handle value, const std::string& code) {
    // Only codes starting with 'i' or 'u' have a range to check; floats, text and the rest pass
    // through untouched.
    if (code.empty() || (code[0] != 'i' && code[0] != 'u')) return;
    const auto& np = hdu_table::read::numpy_api().numpy;
    nb::object given = np.attr("asarray")(value);
    const std::string kind = nb::cast<std::string>(given.attr("dtype").attr("kind"));
    // Arrays with one or more dimensions and non-integer values are left to the later cast.
    if ((kind != "i" && kind != "u") || nb::cast<int64_t>(given.attr("ndim")) != 0) return;
    // The comparison runs on Python integers, which have no width, so it cannot itself overflow.
    // For code "i2" the limits are -32768 and 32767, so 40000 is refused; for "u2" the same 40000
    // passes and -1 is refused.
    nb::object v = nb::int_(given.attr("item")());
    nb::object info = np.attr("iinfo")(nb::str(code.c_str()));
    if (v < nb::int_(info.attr("min")) || v > nb::int_(info.attr("max"))) {
        const std::string text = nb::cast<std::string>(nb::str(v));
        throw common::OverflowError("Python integer " + text + " out of bounds for " +
                                    nb::cast<std::string>(nb::str(np.attr("dtype")(nb::str(code.c_str())))));
    }
}

using common::ValueError;
using hdu_table::columns::Column;
namespace si = hdu_table::setitem;

// One text cell: kept as bytes (S) or str (U) as given, so that bytes reach
// the text check as bytes; refused when longer than the field, which numpy
// would cut silently.
void text_cell_code(nb::handle value, const Column& col, const std::string& name, std::string& code) {
    // `code` is rewritten only when the value is text; otherwise the caller's code stays as it
    // was.
    const auto& np = hdu_table::read::numpy_api().numpy;
    nb::object given = np.attr("asarray")(value);
    const std::string kind = nb::cast<std::string>(given.attr("dtype").attr("kind"));
    if (kind != "S" && kind != "U") return;  // the conversion below refuses it
    const uint64_t room = hdu_table::read::string_length(col);
    // numpy's max() raises on an array with no elements, so the length test is skipped for one.
    if (nb::cast<uint64_t>(given.attr("size")) > 0) {
        const uint64_t longest = nb::cast<uint64_t>(np.attr("char").attr("str_len")(given).attr("max")());
        if (longest > room)
            throw ValueError("CompressedTableHDU['" + name + "'][rows] = value: text of " + std::to_string(longest) +
                             " characters does not fit its " + std::to_string(room) + "-character field");
    }
    // The code takes the value's kind and the field's width, not the value's width: a 3-byte value
    // for an 8-character field gives "S8". The cast cannot cut anything, since the longest text
    // was checked against the same width.
    code = kind + std::to_string(room);
}

// What one assignment works from. Both members are taken once at the start, so key resolution,
// encoding and the tile rewrite all use the same column list and settings.
struct Ctx {
    SharedMeta meta;
    std::optional<ConfigList> configs;
};

// The state every assignment starts from; the reader's validator first.
Ctx start(const CompressedTableHDU& hdu) {
    // The taint check comes before any metadata is used, so a tainted file reports that error
    // rather than a layout one.
    common::check_not_tainted(hdu.files().taint);
    Ctx c;
    c.configs = *hdu.compress_configs()->lock();
    c.meta = hdu.meta();
    validate_layout(*c.meta, data_bytes_after_start(hdu));
    return c;
}

void require_ndarray(nb::handle value, const std::string& label) {
    if (!is_numpy_array(value)) throw ValueError(label + " = value: value must be a numpy ndarray");
}

// A value without a length counts as length 0, so it is refused whenever rows are expected.
void require_ndarray_with_length(nb::handle value, uint64_t n, const std::string& label) {
    require_ndarray(value, label);
    const uint64_t len = si::try_value_length(value).value_or(0);
    if (len != n)
        throw ValueError(label + " = value: expected length " + std::to_string(n) + ", got " + std::to_string(len));
}

// Negative indices count from the end. With 10 rows, -1 becomes 9, while -11 becomes -1 and is
// refused, as is 10. The message quotes the index as the caller gave it.
uint64_t normalize_disk_row(int64_t index, uint64_t nrows) {
    const int64_t i = index < 0 ? index + static_cast<int64_t>(nrows) : index;
    if (i < 0 || static_cast<uint64_t>(i) >= nrows)
        throw common::IndexError("CompressedTableHDU row index " + std::to_string(index) + " out of bounds for " +
                                 std::to_string(nrows) + " rows");
    return static_cast<uint64_t>(i);
}

// Names match without regard to case and the first match wins. The result indexes the full column
// list, which is what `targets` must hold.
size_t find_column(const std::vector<Column>& cols, const std::string& name) {
    const std::string want = si::unicode_upper(name);
    for (size_t i = 0; i < cols.size(); ++i)
        if (si::unicode_upper(cols[i].name) == want) return i;
    throw ValueError("CompressedTableHDU[name] = value: no column named '" + name + "'");
}

std::vector<uint64_t> all_rows(uint64_t n) {
    std::vector<uint64_t> r(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) r[i] = i;
    return r;
}

std::vector<size_t> all_columns(size_t n) {
    std::vector<size_t> c(n);
    for (size_t i = 0; i < n; ++i) c[i] = i;
    return c;
}

// inputs[i] belongs to targets[i], and entry j of every input goes to disk row rows[j], so callers
// must build all three in matching order. An empty selection returns before anything is encoded.
void run(const CompressedTableHDU& hdu, const Ctx& ctx, const std::vector<size_t>& targets,
         const std::vector<uint64_t>& rows, const std::vector<nb::object>& inputs) {
    if (rows.empty() || targets.empty()) return;
    std::vector<Column> tcols;
    for (size_t c : targets) tcols.push_back(ctx.meta->table_columns[c]);
    // Refused text is named by the table row it was meant for.
    for (size_t i = 0; i < tcols.size() && i < inputs.size(); ++i)
        hdu_table::write_fixed::refuse_bad_text_cells(inputs[i], tcols[i], rows);
    // Encoding needs Python objects, so it has to finish before the lock guard below is built. An
    // error raised up to here leaves the tiles untouched.
    const EncodedRows values = encode_columns(inputs, tcols, rows.size(), "CompressedTableHDU.__setitem__");
    // The touched tiles are decoded, patched and encoded again from C++
    // copies: no Python is needed until the call returns.
    const lib::ByteWorkUnlocked unlocked(worth_unlocking(hdu, *ctx.meta, values.bytes()));
    assign_compressed_rows(hdu, ctx.meta->table_columns, targets, rows, values, ctx.configs);
}

// The requested columns of a structured value: their indices and arrays.
std::pair<std::vector<size_t>, std::vector<nb::object>> structured_fields(nb::handle value,
                                                                          const std::vector<Column>& cols,
                                                                          const std::vector<std::string>& names) {
    // The returned indices and arrays follow the order of `names`, not the order of the value's
    // fields. Fields of the value that are not named are ignored.
    const std::string pre = "CompressedTableHDU[[names]] = value: ";
    nb::object fields = value.attr("dtype").attr("names");
    if (fields.is_none()) throw ValueError(pre + "value must be a structured ndarray with named fields");
    // The original spelling is kept beside the upper-cased one because numpy looks fields up by
    // exact name.
    std::vector<std::pair<std::string, std::string>> upper;  // (upper-cased, as named)
    for (nb::handle f : fields) {
        const std::string n = nb::cast<std::string>(f);
        upper.emplace_back(si::unicode_upper(n), n);
    }
    std::set<std::string> seen;
    std::vector<size_t> targets;
    std::vector<nb::object> inputs;
    // A field of a structured array is a view that steps over whole records; this packs its cells
    // next to each other.
    nb::object contiguous = hdu_table::read::numpy_api().numpy.attr("ascontiguousarray");
    for (const std::string& name : names) {
        const std::string u = si::unicode_upper(name);
        // Duplicates are compared upper-cased, so "flux" and "FLUX" together are refused.
        if (!seen.insert(u).second) throw ValueError(pre + "duplicate column name '" + name + "'");
        targets.push_back(find_column(cols, name));
        const std::string* field = nullptr;
        for (const auto& [fu, fn] : upper)
            if (fu == u) {
                field = &fn;
                break;
            }
        if (!field) throw ValueError(pre + "value structured dtype is missing field '" + name + "'");
        // The matching field, whatever its case.
        inputs.push_back(contiguous(value[nb::str(field->c_str(), field->size())]));
    }
    return {targets, inputs};
}

// PySlice_AdjustIndices clamps the bounds to the table and returns the row count: with 10 rows,
// 2:9:3 gives 3 rows, namely 2, 5 and 8. PySlice_Unpack already raises for a zero step, and a
// negative one is refused even when it selects nothing.
std::vector<uint64_t> slice_rows(nb::handle key, uint64_t nrows, const char* negative) {
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(key.ptr(), &start, &stop, &step) < 0) throw nb::python_error();
    const Py_ssize_t n = PySlice_AdjustIndices(static_cast<Py_ssize_t>(nrows), &start, &stop, step);
    if (step < 1) throw ValueError(negative);
    return si::stepped_rows(start, step, static_cast<uint64_t>(n));
}

// Rows of a column handle's key, and whether it was one integer.
std::pair<std::vector<uint64_t>, bool> subset_rows(nb::handle key, uint64_t nrows) {
    if (PySlice_Check(key.ptr())) {
        Py_ssize_t start, stop, step;
        if (PySlice_Unpack(key.ptr(), &start, &stop, &step) < 0) throw nb::python_error();
        const Py_ssize_t n = PySlice_AdjustIndices(static_cast<Py_ssize_t>(nrows), &start, &stop, step);
        // The empty case is tested before the step, unlike in slice_rows: with 10 rows, 2:5:-1
        // selects nothing and is accepted, while 5:2:-1 selects three rows and is refused.
        if (n < 1) return {{}, false};
        if (step < 1) throw ValueError("CompressedTableHDU subset write: negative or zero slice step is not supported");
        return {si::stepped_rows(start, step, static_cast<uint64_t>(n)), false};
    }
    return si::resolve_rows_key(key, nrows);
}

}  // namespace

void setitem_compressed(const CompressedTableHDU& hdu, nb::handle key, nb::handle value) {
    refuse_inside_appending(hdu);
    const Ctx ctx = start(hdu);
    const auto& cols = ctx.meta->table_columns;
    const uint64_t nrows = ctx.meta->row_count;
    const si::SetItemKey k = si::classify_setitem_key(key, nrows, "CompressedTableHDU");
    using K = si::SetItemKey::Kind;
    // Splits a record value into one input per table column, in table order, which is why its
    // users pair it with all_columns.
    auto split = [&](nb::handle v) { return hdu_table::write_fixed::extract_per_column_inputs(v, nb::none(), cols); };
    switch (k.kind) {
        case K::Row: {
            // The index is resolved before the value is looked at, so a bad row is reported ahead
            // of a bad value.
            const std::vector<uint64_t> rows{normalize_disk_row(k.row, nrows)};
            nb::object rec = si::coerce_to_len1_record(value, "CompressedTableHDU");
            return run(hdu, ctx, all_columns(cols.size()), rows, split(rec));
        }
        case K::RowSlice: {
            const auto rows =
                slice_rows(key, nrows, "CompressedTableHDU[slice] = value: negative or zero step is not supported");
            // The length is checked before the early return, so even an empty slice needs an array
            // of length 0.
            require_ndarray_with_length(value, rows.size(), "CompressedTableHDU[slice]");
            if (rows.empty()) return;
            return run(hdu, ctx, all_columns(cols.size()), rows, split(value));
        }
        case K::Column: {
            const size_t c = find_column(cols, k.name);
            require_ndarray(value, "CompressedTableHDU['" + k.name + "']");
            return run(hdu, ctx, {c}, all_rows(nrows), {nb::borrow(value)});
        }
        case K::RowList: {
            require_ndarray_with_length(value, k.rows.size(), "CompressedTableHDU[[rows]]");
            // The list's order is kept, since value entry j belongs to the j-th listed row: with
            // 10 rows, [-1, 0] becomes 9, 0.
            std::vector<uint64_t> rows;
            for (int64_t r : k.rows) rows.push_back(normalize_disk_row(r, nrows));
            return run(hdu, ctx, all_columns(cols.size()), rows, split(value));
        }
        case K::Columns: {
            if (k.names.empty()) throw ValueError("CompressedTableHDU[[names]] = value: empty column list");
            require_ndarray_with_length(value, nrows, "CompressedTableHDU[[names]]");
            auto [targets, inputs] = structured_fields(value, cols, k.names);
            return run(hdu, ctx, targets, all_rows(nrows), inputs);
        }
    }
}

void setitem_compressed_column(const CompressedTableHDU& hdu, const std::string& name, nb::handle key,
                               nb::handle value) {
    const Ctx ctx = start(hdu);
    const auto& cols = ctx.meta->table_columns;
    const size_t c = find_column(cols, name);
    const Column& col = cols[c];
    auto [rows, scalar] = subset_rows(key, ctx.meta->row_count);
    // An empty selection returns here, before the value is checked at all.
    if (rows.empty()) return;
    nb::object input;
    const auto& np = hdu_table::read::numpy_api().numpy;
    if (scalar && col.is_var()) {
        // A one-element object array holds the value as a single cell; converting the value
        // directly would let numpy spread a list over several rows.
        input = np.attr("empty")(1, "O");
        input[nb::int_(0)] = value;
    } else if (scalar) {
        // The column's own (unsigned, unscaled) type, so that 40000 lands
        // in a TZERO = 32768 column as the plain table takes it.
        auto code = hdu_table::read::field_dtype_and_shape(col, true);
        if (col.letter == 'A') text_cell_code(value, col, name, code.code);
        // The target shape is one row followed by the cell shape. For a cell of shape (3,) it is
        // (1, 3), so a lone 7 fills all three elements, a list of three fills them in order, and a
        // list of two fails to broadcast.
        nb::list shape;
        shape.append(1);
        for (uint64_t d : hdu_table::write_setup::column_expected_shape(col)) shape.append(d);
        // Both range checks must see the value as given, so they come before the cast to the
        // column's type.
        refuse_integer_outside(value, code.code);
        hdu_table::write_setup::refuse_float32_overflow(value, code.code,
                                                        "CompressedTableHDU['" + name + "'][rows] = value: ");
        // broadcast_to repeats elements without storing them again, so ascontiguousarray is needed
        // to lay the cell out in real, packed memory.
        input = np.attr("ascontiguousarray")(
            np.attr("broadcast_to")(np.attr("asarray")(value, nb::str(code.code.c_str())), nb::tuple(shape)));
    } else {
        require_ndarray_with_length(value, rows.size(), "CompressedTableHDU['" + name + "'][rows]");
        input = nb::borrow(value);
    }
    run(hdu, ctx, {c}, rows, {input});
}

void setitem_compressed_columns(const CompressedTableHDU& hdu, const std::vector<std::string>& names,
                                nb::handle key, nb::handle value) {
    const Ctx ctx = start(hdu);
    if (names.empty()) throw ValueError("CompressedTableHDU[[names]][rows] = value: empty column list");
    auto [rows, scalar] = subset_rows(key, ctx.meta->row_count);
    if (rows.empty()) return;
    nb::object v;
    if (scalar) {
        // A single row becomes a record array of length 1, matching the one entry in `rows`, so
        // that fields can be looked up by name as for many rows.
        v = si::coerce_to_len1_record(value, "CompressedTableHDU");
    } else {
        require_ndarray_with_length(value, rows.size(), "CompressedTableHDU[[names]][rows]");
        v = nb::borrow(value);
    }
    auto [targets, inputs] = structured_fields(v, ctx.meta->table_columns, names);
    run(hdu, ctx, targets, rows, inputs);
}

}  // namespace hdu_table_compressed
