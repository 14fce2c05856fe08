/*
 * Turns an assignment to existing rows or columns into FieldWrite entries (row numbers, a byte
 * range within the row, encoded text) and commits them in one locked step. Each try_ function is
 * one attempt: it notes the header generation, takes the metadata, resolves the key against the
 * row count, encodes the value and calls commit. commit answers false when the generation has
 * moved, and until_current in the public functions then runs the attempt again. Key parsing and
 * row arithmetic come from hdu_table, the field text from write_input.
 */
#include "hdu_ascii_table/setitem_py.h"

#include <nanobind/stl/string.h>

#include <set>

#include "common/checked.h"
#include "common/errors.h"
#include "hdu/data_extent.h"
#include "hdu/header_pin.h"
#include "hdu_ascii_table/write_input_py.h"
#include "hdu_table/field_writes.h"
#include "hdu_table/setitem_keys_py.h"
#include "header/transaction.h"
#include "lib/interpreter_lock_py.h"
#include "lib/pyargs_py.h"

namespace nb = nanobind;

namespace hdu_ascii_table::setitem {

using columns::AsciiColumn;
using hdu_table::field_writes::FieldWrite;
namespace ts = hdu_table::setitem;

namespace {

constexpr const char* kCls = "AsciiTableHDU";

nb::handle numpy() {
    static nb::handle np = nb::module_::import_("numpy").release();
    return np;
}

bool is_ndarray(nb::handle v) { return nb::isinstance(v, numpy().attr("ndarray")); }

using ts::unicode_upper;

// The first column whose name equals `name` under full Unicode
// upper-casing (nothing trimmed), or ValueError.
const AsciiColumn& find_column_by_name(const std::vector<AsciiColumn>& cols, const std::string& name) {
    // The result is a reference into cols, so the metadata that owns the vector has to outlive it;
    // callers keep theirs until commit returns.
    const std::string want = unicode_upper(name);
    for (const auto& c : cols)
        if (unicode_upper(c.name) == want) return c;
    throw common::ValueError("AsciiTableHDU[name] = value: no column named '" + name + "'");
}

// Whole rows from a structured value: every table column, encoded.
FieldWrite whole_rows(const meta::AsciiTableMeta& m, nb::handle value, std::vector<uint64_t> rows) {
    // The null handle stands for an absent names=. Each table column must appear in the value with
    // exactly rows.size() entries, and rows is moved away only after its last size() call.
    const auto arrays = write_input::extract_per_column_arrays(value, nb::handle(), m.columns, rows.size());
    FieldWrite w;
    w.length = m.row_width;
    w.text = write_input::encode_input_rows(m.columns, arrays, rows.size(), m.row_width);
    w.rows = std::move(rows);
    return w;
}

// Encodes one column as a strip of c.width bytes per row, independent of its neighbours; the
// offset puts the strip in place. With tbcol 10 and width 8, the write covers bytes 10 to 17 of
// each listed row.
FieldWrite column_cells(const AsciiColumn& c, nb::handle array, std::vector<uint64_t> rows) {
    FieldWrite w;
    w.offset = c.tbcol;
    w.length = c.width;
    w.text = write_input::encode_column_cells(c, array, rows.size());
    w.rows = std::move(rows);
    return w;
}

std::vector<uint64_t> all_rows(uint64_t n) { return ts::stepped_rows(0, 1, n); }

// One cell value as a scalar: numpy.atleast_1d(numpy.asarray(v)) of shape
// exactly [1], element 0.
nb::object scalar_cell(nb::handle v) {
    // A plain 5 has shape () and becomes (1,), and [5] is (1,) already, so both pass. [1, 2] gives
    // (2,) and [[5]] gives (1, 1), and both are refused.
    nb::object a = numpy().attr("atleast_1d")(numpy().attr("asarray")(v));
    nb::object shape = a.attr("shape");
    if (nb::len(shape) != 1 || nb::cast<int64_t>(shape[0]) != 1)
        throw common::ValueError("AsciiTableHDU cell write: expected scalar value, got shape " + ts::shape_text(shape));
    return a[nb::int_(0)];
}

// Under the mutation lock: the layout the text was encoded for must still
// be the table's; then the fields are written. False, with nothing
// written, when a header change was committed since `generation` (the
// assignment then starts again against the new header). The locked part is
// plain C++: the interpreter lock is released for it when the text is
// large, and the mutation lock is then taken without it.
bool commit(const AsciiTableHDU& hdu, const meta::AsciiTableMeta& m, uint64_t generation,
            const std::vector<FieldWrite>& writes) {
    uint64_t bytes = 0;
    for (const auto& w : writes) bytes = common::sat_add(bytes, w.text.size());
    lib::ByteWorkUnlocked unlocked(bytes >= lib::kUnlockMinBytes);
    // Declared after unlocked, so it is destroyed first: the mutation lock is given up before the
    // interpreter lock is taken back, and this thread does not wait for the interpreter while
    // holding it.
    header::MutationGuard mutation = header::lock_mutation_in_place(hdu);
    // Compared under the mutation lock, so that no header commit can slip in between this test and
    // the write below.
    if (hdu.generation() != generation) return false;
    const meta::AsciiTableMeta now = meta::parse_ascii_table_meta(hdu.header_snapshot());
    // The offsets, widths and row numbers in writes were computed from m, so all three facts must
    // still match or text would land on the wrong bytes.
    if (now.columns != m.columns || now.row_width != m.row_width || now.nrows != m.nrows)
        throw common::RuntimeError(
            "AsciiTableHDU assignment: the table header changed while the value was being prepared; nothing was "
            "written, retry the call");
    hdu_table::field_writes::write_fields(hdu, m.row_width, writes);
    return true;
}

std::vector<FieldWrite> single_row(const meta::AsciiTableMeta& m, int64_t row, nb::handle value) {
    const uint64_t r = ts::normalize_row_index(row, m.nrows);
    nb::object rec = ts::coerce_to_len1_record(value, kCls);
    return {whole_rows(m, rec, {r})};
}

std::vector<FieldWrite> row_slice(const meta::AsciiTableMeta& m, nb::handle key, nb::handle value) {
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(key.ptr(), &start, &stop, &step) < 0) throw nb::python_error();
    // Clips start and stop to the table and returns the number of selected rows. With 10 rows, the
    // slice 2:9:3 gives n = 3 and rows 2, 5 and 8.
    const Py_ssize_t n = PySlice_AdjustIndices(static_cast<Py_ssize_t>(m.nrows), &start, &stop, step);
    // PySlice_Unpack has already raised for a step of 0, so a negative step is what arrives here.
    if (step < 1) throw common::ValueError("AsciiTableHDU[slice] = value: negative or zero step is not supported");
    if (!is_ndarray(value))
        throw common::ValueError(
            "AsciiTableHDU[slice] = value: value must be a structured numpy ndarray with one element per selected row");
    // An empty selection accepts an empty value, or one without a length, and yields no writes;
    // commit still runs and makes its checks.
    if (n == 0) {
        auto len = ts::try_value_length(value);
        if (len && *len != 0)
            throw common::ValueError("AsciiTableHDU[slice] = value: slice selects 0 rows but value has length " +
                                     std::to_string(*len));
        return {};
    }
    const uint64_t len = ts::value_length(value);
    if (len != static_cast<uint64_t>(n))
        throw common::ValueError("AsciiTableHDU[slice] = value: slice selects " + std::to_string(n) +
                                 " rows but value has length " + std::to_string(len));
    return {whole_rows(m, value, ts::stepped_rows(start, step, static_cast<uint64_t>(n)))};
}

std::vector<FieldWrite> fancy_rows(const meta::AsciiTableMeta& m, const std::vector<int64_t>& rows,
                                   nb::handle value) {
    if (!is_ndarray(value))
        throw common::ValueError(
            "AsciiTableHDU[[rows]] = value: value must be a structured numpy ndarray of length equal to the row list");
    const uint64_t len = ts::value_length(value);
    if (len != rows.size())
        throw common::ValueError("AsciiTableHDU[[rows]] = value: row list has " + std::to_string(rows.size()) +
                                 " entries but value has length " + std::to_string(len));
    // Value element i belongs to rows[i]: the list is neither sorted nor stripped of repeats.
    std::vector<uint64_t> normal;
    for (int64_t r : rows) normal.push_back(ts::normalize_row_index(r, m.nrows));
    return {whole_rows(m, value, std::move(normal))};
}

// Replaces one column in all rows. The value needs one entry per row: a scalar turns into an array
// without a length and is refused, not broadcast.
std::vector<FieldWrite> single_column(const meta::AsciiTableMeta& m, const std::string& name, nb::handle value) {
    const AsciiColumn& c = find_column_by_name(m.columns, name);
    nb::object arr = numpy().attr("asanyarray")(value);
    auto len = ts::try_value_length(arr);
    if (!len) throw common::ValueError("AsciiTableHDU['col'] = value: value must be array-like");
    if (*len != m.nrows)
        throw common::ValueError("AsciiTableHDU['" + c.name + "'] = value: value has length " + std::to_string(*len) +
                                 " but table NAXIS2=" + std::to_string(m.nrows));
    return {column_cells(c, arr, all_rows(m.nrows))};
}

// Checks all names and pairs each with a value field before the first column is encoded, so a
// wrong name is reported ahead of a bad cell. Fields of the value that names does not mention are
// ignored.
std::vector<FieldWrite> multi_columns(const meta::AsciiTableMeta& m, const std::vector<std::string>& names,
                                      nb::handle value) {
    const std::string p = "AsciiTableHDU[[names]] = value: ";
    if (!is_ndarray(value))
        throw common::ValueError(p + "value must be a structured numpy ndarray with one element per row");
    const uint64_t len = ts::value_length(value);
    if (len != m.nrows)
        throw common::ValueError(p + "value has " + std::to_string(len) + " rows but table NAXIS2=" +
                                 std::to_string(m.nrows));
    nb::object field_names = value.attr("dtype").attr("names");
    if (field_names.is_none()) throw common::ValueError(p + "value must be a structured ndarray with named fields");
    std::vector<std::string> fields;
    for (nb::handle f : field_names) fields.push_back(nb::cast<std::string>(f));
    std::set<std::string> seen;
    std::vector<std::pair<const AsciiColumn*, std::string>> plan;  // column, value field
    for (const auto& name : names) {
        const std::string up = unicode_upper(name);
        // Upper-cased names are compared, so 'flux' and 'FLUX' count as the same column given
        // twice.
        if (!seen.insert(up).second) throw common::ValueError(p + "duplicate column name '" + name + "'");
        const AsciiColumn* col = nullptr;
        for (const auto& c : m.columns)
            if (unicode_upper(c.name) == up) {
                col = &c;
                break;
            }
        if (!col) throw common::ValueError(p + "no column named '" + name + "'");
        const std::string* field = nullptr;
        for (const auto& f : fields)
            if (unicode_upper(f) == up) {
                field = &f;
                break;
            }
        if (!field) throw common::ValueError(p + "value structured dtype is missing field '" + name + "'");
        plan.emplace_back(col, *field);
    }
    std::vector<FieldWrite> writes;
    for (const auto& [col, field] : plan) {
        // A field of a structured array is a strided view over whole records; this packs its
        // values side by side before encoding.
        nb::object arr = numpy().attr("ascontiguousarray")(value[nb::str(field.c_str(), field.size())]);
        writes.push_back(column_cells(*col, arr, all_rows(m.nrows)));
    }
    return writes;
}

// As for binary tables: row keys are expanded against NAXIS2 only once the
// file is known to hold the rows it declares.
meta::SharedAsciiMeta meta_for_write(const AsciiTableHDU& hdu) {
    common::check_not_tainted(hdu.files().taint);
    meta::SharedAsciiMeta m = hdu.meta();
    // The byte count is rows times row width: 100 rows of 40 bytes make 4000. The multiplication
    // is checked because the two numbers describe a table of any declared size and their product
    // could overflow.
    hdu::require_data_seen_in_file(hdu, common::checked_mul(m->nrows, m->row_width, "ASCII table size"), "ASCII table");
    return m;
}

// One attempt of each assignment form: the header generation is noted
// before the schema the value is encoded for is read.
bool try_assign(const AsciiTableHDU& hdu, nb::handle key, nb::handle value) {
    // If the metadata were read first, a header commit between the two reads would pair an old
    // layout with the new generation. commit would then pass its generation test and could end in
    // the RuntimeError instead of a fresh attempt.
    const uint64_t generation = hdu.generation();
    const auto m = meta_for_write(hdu);
    const ts::SetItemKey k = ts::classify_setitem_key(key, m->nrows, kCls);
    std::vector<FieldWrite> writes;
    switch (k.kind) {
        case ts::SetItemKey::Kind::Row: writes = single_row(*m, k.row, value); break;
        case ts::SetItemKey::Kind::RowSlice: writes = row_slice(*m, key, value); break;
        case ts::SetItemKey::Kind::RowList: writes = fancy_rows(*m, k.rows, value); break;
        case ts::SetItemKey::Kind::Column: writes = single_column(*m, k.name, value); break;
        case ts::SetItemKey::Kind::Columns: writes = multi_columns(*m, k.names, value); break;
    }
    return commit(hdu, *m, generation, writes);
}

bool try_assign_column_rows(const AsciiTableHDU& hdu, const std::string& name, nb::handle key, nb::handle value) {
    const uint64_t generation = hdu.generation();
    const auto m = meta_for_write(hdu);
    auto [rows, single] = ts::resolve_rows_key(key, m->nrows);
    // Nothing is selected, so the attempt counts as done: true ends the retrying, and no lock is
    // taken.
    if (rows.empty()) return true;
    nb::list cells;
    if (single) {
        cells.append(scalar_cell(value));
    } else {
        ts::check_cells_length(value, rows.size());
        // The cells go into a plain list, which has no dtype, so the encoder converts them one by
        // one according to the column's type.
        for (size_t i = 0; i < rows.size(); ++i) cells.append(scalar_cell(value[nb::int_(i)]));
    }
    const AsciiColumn& c = find_column_by_name(m->columns, name);
    return commit(hdu, *m, generation, {column_cells(c, cells, std::move(rows))});
}

bool try_assign_columns_rows(const AsciiTableHDU& hdu, const std::vector<std::string>& names, nb::handle key,
                             nb::handle value) {
    const uint64_t generation = hdu.generation();
    const auto m = meta_for_write(hdu);
    auto [rows, single] = ts::resolve_rows_key(key, m->nrows);
    if (rows.empty()) return true;
    const auto [rec, fields] = ts::subset_record_fields(value, rows.size(), single, names, kCls);
    std::vector<FieldWrite> writes;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const std::string* field = &fields[i];
        nb::object col_values = rec[nb::str(field->c_str(), field->size())];
        nb::list cells;
        for (size_t k = 0; k < rows.size(); ++k) cells.append(scalar_cell(col_values[nb::int_(k)]));
        // rows is copied for each column because every FieldWrite owns its row list.
        writes.push_back(column_cells(find_column_by_name(m->columns, name), cells, rows));
    }
    return commit(hdu, *m, generation, writes);
}

}  // namespace

void assign(const AsciiTableHDU& hdu, nb::handle key, nb::handle value) {
    // until_current may call the lambda more than once, so the key must be readable again; a plain
    // iterator would be used up by the first attempt.
    const nb::object rows = pyargs::reusable(key);
    hdu::until_current("AsciiTableHDU.__setitem__", [&] { return try_assign(hdu, rows, value); });
}

void assign_column_rows(const AsciiTableHDU& hdu, const std::string& name, nb::handle key, nb::handle value) {
    const nb::object rows = pyargs::reusable(key);
    hdu::until_current("AsciiTableHDU.__setitem__", [&] { return try_assign_column_rows(hdu, name, rows, value); });
}

void assign_columns_rows(const AsciiTableHDU& hdu, const std::vector<std::string>& names, nb::handle key,
                         nb::handle value) {
    // With no names the column loop would have nothing to write, so the empty list is refused
    // before the key is looked at.
    if (names.empty()) throw common::ValueError("column subset is empty");
    const nb::object rows = pyargs::reusable(key);
    hdu::until_current("AsciiTableHDU.__setitem__", [&] { return try_assign_columns_rows(hdu, names, rows, value); });
}

}  // namespace hdu_ascii_table::setitem
