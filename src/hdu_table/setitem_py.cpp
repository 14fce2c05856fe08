/*
 * Carries out item assignment on a table, for a whole-table key, for rows of one column and for
 * rows of several columns. The public functions make the key reusable and run a try_ function
 * through until_current. An attempt reads the layout, checks key and value, encodes the new bytes
 * into an AssignPlan in memory and hands it to commit, so a refusal while planning comes before
 * any write. Heap offsets and row numbers in a plan follow from the layout it was built on, so
 * when commit returns false the plan is dropped and the next attempt starts from a new layout.
 */
#include "hdu_table/setitem_py.h"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <optional>
#include <set>
#include <span>

#include "common/checked.h"
#include "common/errors.h"
#include "hdu/data_extent.h"
#include "hdu/header_pin.h"
#include "hdu/resize_unlock_py.h"
#include "hdu_table/assign_commit.h"
#include "hdu_table/descriptor.h"
#include "hdu_table/float_range_py.h"
#include "hdu_table/numpy_codes.h"
#include "hdu_table/record_row_py.h"
#include "hdu_table/row_writer.h"
#include "hdu_table/setitem_keys_py.h"
#include "hdu_table/table_write_py.h"
#include "hdu_table/vla_write_py.h"
#include "hdu_table/write_input_py.h"
#include "hdu_table/write_transform.h"
#include "lib/interpreter_lock_py.h"
#include "lib/pyargs_py.h"

namespace nb = nanobind;

namespace hdu_table::setitem {

namespace {

using assign::AssignPlan;
using assign::FieldWrite;
using assign::TableLayout;
using columns::Column;

constexpr const char* kCls = "TableHDU";
constexpr const char* kCellPrefix = "TableHDU[(row, col)] = value: ";

nb::handle numpy() {
    // Imported on first use and then held for the life of the process; releasing the object avoids
    // a reference drop after the interpreter has shut down.
    static nb::handle np = nb::module_::import_("numpy").release();
    return np;
}

bool is_ndarray(nb::handle v) { return nb::isinstance(v, numpy().attr("ndarray")); }

std::vector<uint64_t> shape_of(nb::handle a) {
    std::vector<uint64_t> s;
    for (nb::handle d : nb::tuple(a.attr("shape"))) s.push_back(nb::cast<uint64_t>(d));
    return s;
}

nb::tuple shape_tuple(const std::vector<uint64_t>& s) {
    nb::list l;
    for (uint64_t d : s) l.append(nb::int_(d));
    return nb::tuple(l);
}

// The layout an assignment works from, once the file is known to hold the
// data unit it declares: a row key is expanded against NAXIS2, which a
// damaged header may set far past anything the file could hold. A length
// seen before answers it; the commit checks the file itself under the lock.
TableLayout layout_for_write(const TableHDU& hdu) {
    common::check_not_tainted(hdu.files().taint);
    TableLayout l = assign::read_layout(hdu);
    // The sizes come from the header, so the arithmetic is checked: a product that wrapped to a
    // small number would pass as a table that fits the file.
    hdu::require_data_seen_in_file(
        hdu, common::checked_add(common::checked_mul(l.nrows, l.row_width, "table size"), l.pcount, "table size"),
        "table");
    return l;
}

// The first column whose name equals `name` under full Unicode upper-casing
// (nothing trimmed), as its index.
std::optional<size_t> find_column(const std::vector<Column>& cols, const std::string& name) {
    const std::string want = unicode_upper(name);
    for (size_t i = 0; i < cols.size(); ++i)
        if (unicode_upper(cols[i].name) == want) return i;
    return std::nullopt;
}

size_t column_or_refuse(const TableLayout& l, const std::string& name, const std::string& prefix) {
    auto i = find_column(l.columns, name);
    if (!i) throw common::ValueError(prefix + "no column named '" + name + "'");
    return *i;
}

// Variable-length cells are written only where the heap follows the rows.
void require_heap_after_rows(const TableLayout& l, const char* op) {
    // Descriptor offsets count from the start of the heap, while plan.heap_start is PCOUNT, which
    // counts from the end of the rows. The two agree only when the heap begins right at nrows *
    // row_width, for instance at byte 2000 for 100 rows of 20 bytes.
    write_vla::refuse_moved_heap(l.theap, common::checked_mul(l.nrows, l.row_width, "table size"), op);
}

std::vector<uint8_t> zeroed(uint64_t n, uint64_t width) {
    // A wrapped product would give a buffer shorter than the encoders are told to fill, hence the
    // checked multiplication. The vector starts as zeros, so a byte no encoder sets is stored as
    // 0.
    return std::vector<uint8_t>(static_cast<size_t>(common::checked_mul(n, width, "assigned bytes")));
}

// ---- whole rows -------------------------------------------------------------

// Every column of the listed rows from a structured value of rows.size()
// rows (value row k -> table row rows[k]).
void add_rows(AssignPlan& plan, const TableLayout& l, nb::handle value, std::vector<uint64_t> rows) {
    const uint64_t n = rows.size();
    FieldWrite w;
    w.length = l.row_width;
    // Rows are packed in value order, row k at byte k * row_width, wherever they go in the table;
    // w.rows carries the destinations.
    w.text = zeroed(n, l.row_width);
    if (!write_vla::any_var_column(l.columns)) {
        write_fixed::BufferList buffers;
        const auto prepared = write_fixed::prepare_structured_input(value, l.columns, n, l.row_width, buffers);
        const auto in = write_fixed::build_sources(prepared, buffers, l.columns);
        if (auto fault = write_fixed::first_text_fault(in, n, l.row_width, &rows)) throw common::ValueError(*fault);
        write_fixed::encode_rows(in, w.text.data(), 0, n, l.row_width);
    } else {
        require_heap_after_rows(l, "TableHDU[key] = value");
        write_vla::VlaInput in;
        // The new cells are numbered from the end of what the plan already holds: with heap_start
        // 1000 and 40 bytes planned, the first one lies at 1040. For that to hold, in.heap must be
        // appended whole at the end of plan.heap, as is done below.
        write_vla::prepare_vla_rows(in, value, nb::handle(), l.columns, n, plan.heap_start + plan.heap.size(),
                                    "selected rows");
        if (auto fault = write_fixed::first_text_fault(in.rows, n, l.row_width, &rows))
            throw common::ValueError(*fault);
        write_fixed::encode_rows(in.rows, w.text.data(), 0, n, l.row_width);
        plan.heap.insert(plan.heap.end(), in.heap.begin(), in.heap.end());
        for (size_t i = 0; i < l.columns.size(); ++i) {
            const Column& c = l.columns[i];
            if (!c.is_var()) continue;
            // Records where each new descriptor sits: the index of its write, its byte position in
            // that write's text, and its kind. With rows of 24 bytes and a column at offset 8, row
            // k = 2 has its descriptor at byte 56.
            for (uint64_t k = 0; k < n; ++k)
                plan.descriptors.push_back({plan.writes.size(), k * l.row_width + c.offset, *c.var_kind});
            plan.longest.emplace_back(i, in.max_count[i]);
        }
    }
    // These two steps come last. first_text_fault above still reads rows, and the descriptors were
    // given plan.writes.size() as the index that this write takes only when it is pushed.
    w.rows = std::move(rows);
    plan.writes.push_back(std::move(w));
}

void row_slice(AssignPlan& plan, const TableLayout& l, nb::handle key, nb::handle value) {
    const bool vla = write_vla::any_var_column(l.columns);
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(key.ptr(), &start, &stop, &step) < 0) throw nb::python_error();
    // Clips the slice to the table and counts its rows: 2:8:3 on 10 rows gives n = 2, rows 2 and
    // 5.
    const Py_ssize_t n = PySlice_AdjustIndices(static_cast<Py_ssize_t>(l.nrows), &start, &stop, step);
    // Zero has already raised in PySlice_Unpack, so negative steps are what this stops. It applies
    // even when the slice picks no rows.
    if (step < 1) throw common::ValueError("TableHDU[slice] = value: negative or zero step is not supported");
    const char* not_array =
        "TableHDU[slice] = value: value must be a structured numpy ndarray with one element per selected row";
    // Tables of fixed-width columns want an ndarray even for an empty slice; with variable-length
    // columns the same test waits until after the empty case.
    if (!vla && !is_ndarray(value)) throw common::ValueError(not_array);
    // An empty slice takes a value of length 0 or one without a len(). Nothing is added to the
    // plan, and commit treats an empty plan as done.
    if (n == 0) {
        auto len = try_value_length(value);
        if (len && *len != 0)
            throw common::ValueError("TableHDU[slice] = value: slice selects 0 rows but value has length " +
                                     std::to_string(*len));
        return;
    }
    if (!is_ndarray(value)) throw common::ValueError(not_array);
    // The length is compared here only for tables with variable-length columns; otherwise add_rows
    // passes the count on to prepare_structured_input.
    if (vla) {
        const uint64_t len = value_length(value);
        if (len != static_cast<uint64_t>(n))
            throw common::ValueError("TableHDU[slice] = value: slice selects " + std::to_string(n) +
                                     " rows but value has length " + std::to_string(len));
    }
    add_rows(plan, l, value, stepped_rows(start, step, static_cast<uint64_t>(n)));
}

void fancy_rows(AssignPlan& plan, const TableLayout& l, const std::vector<int64_t>& given, nb::handle value) {
    const bool vla = write_vla::any_var_column(l.columns);
    std::vector<uint64_t> rows;
    auto normalize = [&] {
        for (int64_t r : given) rows.push_back(normalize_row_index(r, l.nrows));
    };
    // The moment of normalising decides which error is reported when both key and value are bad:
    // the row index for fixed-width tables, the value for tables with variable-length columns.
    if (!vla) normalize();
    if (!is_ndarray(value))
        throw common::ValueError(
            "TableHDU[[rows]] = value: value must be a structured numpy ndarray of length equal to the row list");
    const uint64_t len = value_length(value);
    if (len != given.size())
        throw common::ValueError("TableHDU[[rows]] = value: row list has " + std::to_string(given.size()) +
                                 " entries but value has length " + std::to_string(len));
    // Must happen before add_rows on either path, because the given indices may still be negative
    // or out of bounds.
    if (vla) normalize();
    add_rows(plan, l, value, std::move(rows));
}

// ---- whole columns ----------------------------------------------------------

void add_fixed_column(AssignPlan& plan, const TableLayout& l, const Column& c, nb::handle value) {
    write_fixed::BufferList buffers;
    const auto a = write_fixed::acquire_per_column_array(value, c, l.nrows, buffers);
    FieldWrite w;
    w.offset = c.offset;
    w.length = c.width;
    w.text = zeroed(l.nrows, c.width);
    // The array is known by its index into buffers, so buffers has to stay alive until
    // encode_cells has read from it.
    const common::RawBuffer& b = buffers[a.buffer_index];
    write_fixed::encode_cells(a.transform, b.data(), a.cell_bytes, w.text.data(), c.width, l.nrows, c.name, 0);
    // A whole column covers rows 0 .. nrows - 1, so position k in the text is table row k.
    w.rows = stepped_rows(0, 1, l.nrows);
    plan.writes.push_back(std::move(w));
}

// New heap cells for column `index` at the listed rows; cell(k) gives the
// value of rows[k]. The cell refusals name the table row.
template <class Cell>
void add_vla_cells(AssignPlan& plan, const TableLayout& l, size_t index, std::vector<uint64_t> rows, Cell&& cell) {
    const Column& c = l.columns[index];
    const char kind = *c.var_kind;
    FieldWrite w;
    w.offset = c.offset;
    w.length = c.width;
    // Holds descriptors only, c.width bytes per row; the cells' data goes to plan.heap.
    w.text = zeroed(rows.size(), c.width);
    uint64_t longest = 0;
    for (size_t k = 0; k < rows.size(); ++k) {
        // Read before encoding, because encode_vla_cell appends to plan.heap and the cell starts
        // where the heap ended until then. With heap_start 500 and 24 bytes planned, the
        // descriptor gets offset 524.
        const size_t before = plan.heap.size();
        const uint64_t n = write_vla::encode_vla_cell(cell(k), c, rows[k], plan.heap);
        const uint64_t offset = common::checked_add(plan.heap_start, before, "heap size");
        std::span<uint8_t> slot(w.text.data() + k * c.width, static_cast<size_t>(c.width));
        descriptor::encode(kind, n, offset, slot);  // refuses P values above 2^31 - 1
        plan.descriptors.push_back({plan.writes.size(), k * c.width, kind});
        longest = std::max(longest, n);
    }
    // The sum is dropped; the call is there for its overflow check. The loop has checked where
    // each cell starts, this checks where the last one ends.
    common::checked_add(plan.heap_start, plan.heap.size(), "heap size");
    // Kept per column: the largest element count among the new cells, 0 when there are no rows.
    plan.longest.emplace_back(index, longest);
    w.rows = std::move(rows);
    plan.writes.push_back(std::move(w));
}

void add_vla_column(AssignPlan& plan, const TableLayout& l, size_t index, nb::handle value) {
    const Column& c = l.columns[index];
    const std::string pre = "column '" + c.name + "': ";
    if (!is_ndarray(value)) throw common::ValueError(pre + "value must be a numpy ndarray");
    nb::object shape = value.attr("shape");
    const std::vector<uint64_t> s = shape_of(value);
    // The shape must be exactly one dimension of nrows: an array of shape (nrows, 1) is refused,
    // not flattened.
    if (s.size() != 1 || s[0] != l.nrows)
        throw common::ValueError(pre + "value must have shape (" + std::to_string(l.nrows) + ",); got " +
                                 shape_text(shape));
    // A plain numeric array would also yield one item per row, so the dtype has to be tested, not
    // the items.
    const std::string kind = nb::cast<std::string>(value.attr("dtype").attr("kind"));
    if (kind != "O")
        throw common::ValueError(pre +
                                 "VLA column write requires an Object-dtype ndarray (one inner ndarray per row); got "
                                 "dtype kind '" +
                                 kind + "'");
    require_heap_after_rows(l, "TableHDU[name] = value");
    // The rows are 0 .. nrows - 1, so element k of the value is the cell of table row k.
    add_vla_cells(plan, l, index, stepped_rows(0, 1, l.nrows), [&](size_t k) { return value[nb::int_(k)]; });
}

void multi_columns(AssignPlan& plan, const TableLayout& l, const std::vector<std::string>& names, nb::handle value) {
    const std::string p = "TableHDU[[names]] = value: ";
    if (!is_ndarray(value))
        throw common::ValueError(p + "value must be a structured numpy ndarray with one element per row");
    const uint64_t len = value_length(value);
    if (len != l.nrows)
        throw common::ValueError(p + "value has " + std::to_string(len) + " rows but table NAXIS2=" +
                                 std::to_string(l.nrows));
    nb::object field_names = value.attr("dtype").attr("names");
    if (field_names.is_none()) throw common::ValueError(p + "value must be a structured ndarray with named fields");
    std::vector<std::string> fields;
    for (nb::handle f : field_names) fields.push_back(nb::cast<std::string>(f));
    std::set<std::string> seen;
    // All names are matched to a column and a value field before the first column is encoded, so
    // an unknown or repeated name is refused before any encoding is done.
    std::vector<std::pair<size_t, std::string>> chosen;  // column, value field
    for (const auto& name : names) {
        const std::string up = unicode_upper(name);
        // Compared in upper case, as the column lookup is: 'Flux' and 'FLUX' mean the same column
        // and count as a repeat.
        if (!seen.insert(up).second) throw common::ValueError(p + "duplicate column name '" + name + "'");
        const size_t col = column_or_refuse(l, name, p);
        // The first field that matches is taken when several differ only in case.
        auto field = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return unicode_upper(f) == up; });
        if (field == fields.end()) throw common::ValueError(p + "value structured dtype is missing field '" + name + "'");
        chosen.emplace_back(col, *field);
    }
    for (const auto& [col, field] : chosen) {
        // One field of a structured array is a view that steps over the other fields; this packs
        // its elements next to each other.
        nb::object arr = numpy().attr("ascontiguousarray")(value[nb::str(field.c_str(), field.size())]);
        if (l.columns[col].is_var()) add_vla_column(plan, l, col, arr);
        else add_fixed_column(plan, l, l.columns[col], arr);
    }
}

// ---- single cells -----------------------------------------------------------

bool unsigned_convention(const Column& c) {
    // FITS has no unsigned 16, 32 or 64-bit integer columns; it stores such values as signed ones
    // with TZERO = 2^15, 2^31 or 2^63 and TSCAL 1, so 40000 in an 'I' column is stored as 7232.
    // These offsets are exact as doubles, which makes the == comparisons dependable.
    if (c.tscal != 1.0) return false;
    switch (c.letter) {
        case 'I': return c.tzero == 32768.0;
        case 'J': return c.tzero == 2147483648.0;
        case 'K': return c.tzero == 9223372036854775808.0;
        default: return false;
    }
}

// The numpy type a cell of `c` is stored from, for a value of numpy kind
// `src_kind`; refuses values the conversion would change in kind.
std::string cell_dtype(const Column& c, char src_kind) {
    const std::string pre = kCellPrefix + std::string("column '") + c.name + "' ";
    // Throws every time, so no case below runs on after calling it.
    auto refuse = [&](const char* holds) {
        throw common::ValueError(pre + "holds " + holds + "; a value of numpy kind '" + std::string(1, src_kind) +
                                 "' cannot be stored in it unchanged");
    };
    // Kinds widen in one direction: True may go into an integer column and 3 into a real one, but
    // 3.0 is refused for an integer column even though its value is whole.
    const bool is_int = src_kind == 'b' || src_kind == 'i' || src_kind == 'u';
    const bool is_real = is_int || src_kind == 'f';
    switch (c.letter) {
        case 'A':
            if (src_kind != 'U' && src_kind != 'S') refuse("text");
            // The kind comes from the value and the width from the column: str data for an
            // 8-character field gives U8, bytes give S8.
            return std::string(1, src_kind) + std::to_string(read::string_length(c));
        case 'L': case 'X':
            if (!is_int) refuse("logical values");
            return "?";
        case 'B': case 'I': case 'J': case 'K': {
            if (!is_int) refuse("integers");
            const uint64_t size = columns::bytes_per_element(c.letter).value_or(1);
            // 'B' is unsigned by the FITS standard and the other letters are signed unless the
            // TZERO convention applies: 'I' gives i2, or u2 with TZERO 32768.
            const bool u = c.letter == 'B' || unsigned_convention(c);
            return std::string(u ? "u" : "i") + std::to_string(size);
        }
        case 'E': case 'D':
            if (!is_real) refuse("real numbers");
            return c.letter == 'E' ? "f4" : "f8";
        case 'C': case 'M':
            if (!is_real && src_kind != 'c') refuse("complex numbers");
            return c.letter == 'C' ? "c8" : "c16";
        default: break;
    }
    throw common::ValueError(pre + "has an unsupported TFORM letter for cell writes");
}

// `src` converted to the stored type of `c` and broadcast to `shape`,
// refused when that would change a value: text longer than the field,
// logical values other than 0 and 1, integers outside the column's range,
// finite values beyond the float32 range for E and C columns.
nb::object convert_cells(const Column& c, nb::handle value, const std::vector<uint64_t>& shape) {
    // A scaled column is refused first, whatever the value.
    const bool numeric = c.letter != 'A' && c.letter != 'L' && c.letter != 'X';
    // The returned transform is not used; the call is made for its refusal.
    if (numeric && !(c.tscal == 1.0 && (c.tzero == 0.0 || unsigned_convention(c))))
        write_setup::column_transform(c, "f", 8);
    nb::handle np = numpy();
    nb::object src = np.attr("asarray")(value);
    const std::string kind = nb::cast<std::string>(src.attr("dtype").attr("kind"));
    const std::string code = cell_dtype(c, kind.size() == 1 ? kind[0] : '?');
    nb::object target = np.attr("dtype")(code);
    const std::string pre = kCellPrefix + std::string("column '") + c.name + "': ";
    // numpy's min and max raise on an array without elements, so the value checks are skipped for
    // one.
    const bool empty = nb::cast<uint64_t>(src.attr("size")) == 0;
    if (!empty && c.letter == 'A') {
        // Measured before the conversion, because numpy cuts longer text silently: ten characters
        // going into an 8-character field would lose the last two.
        const uint64_t longest = nb::cast<uint64_t>(np.attr("char").attr("str_len")(src).attr("max")());
        const uint64_t room = read::string_length(c);
        if (longest > room)
            throw common::ValueError(pre + "text of " + std::to_string(longest) + " characters does not fit its " +
                                     std::to_string(room) + "-character field");
    } else if (!empty && kind != "b" && (code == "?" || code[0] == 'i' || code[0] == 'u')) {
        // Testing the two extremes covers the whole array. They are compared as Python ints, which
        // have no fixed width, so an unsigned 2^63 is rightly found above the int64 limit. For a
        // plain 'I' column 40000 is refused here, where a cast could wrap it.
        nb::object lo = nb::int_(src.attr("min")()), hi = nb::int_(src.attr("max")());
        nb::object min = code == "?" ? nb::int_(0) : nb::int_(np.attr("iinfo")(target).attr("min"));
        nb::object max = code == "?" ? nb::int_(1) : nb::int_(np.attr("iinfo")(target).attr("max"));
        if (lo < min || hi > max)
            throw common::ValueError(pre + "value " + nb::cast<std::string>(nb::str(lo < min ? lo : hi)) +
                                     " is out of range for the column (" + nb::cast<std::string>(nb::str(min)) +
                                     " .. " + nb::cast<std::string>(nb::str(max)) + ")");
    }
    if (!empty) write_setup::refuse_float32_overflow(src, code, pre);
    // Runs after the checks above, since the conversion itself may change values without an error.
    nb::object a = np.attr("asarray")(src, target);
    // broadcast_to gives a view that can repeat the same memory, so it is packed into a real array
    // for the encoder. A scalar 5 with shape (1, 3) becomes one row of three fives.
    return np.attr("ascontiguousarray")(np.attr("broadcast_to")(a, shape_tuple(shape)));
}

// The cells of `c` for rows.size() rows as one array of shape (rows,) +
// cell shape: the value as a whole when it already has that shape, else
// element by element (each broadcast to one cell). `single`: the value is
// one cell.
nb::object column_cells(const Column& c, nb::handle value, uint64_t nrows, bool single) {
    // With cells of shape (2,) and 3 rows, whole is (3, 2) and one is (1, 2).
    const std::vector<uint64_t> cell = write_setup::column_expected_shape(c);
    std::vector<uint64_t> whole{nrows};
    whole.insert(whole.end(), cell.begin(), cell.end());
    std::vector<uint64_t> one{1};
    one.insert(one.end(), cell.begin(), cell.end());
    if (single) return convert_cells(c, value, one);
    nb::object src;
    try {
        src = numpy().attr("asarray")(value);
    } catch (const nb::python_error&) {
        // Ragged input: taken element by element below.
    }
    // src is null if asarray failed, and object arrays are taken element by element too. So is a
    // shape that differs from whole: with 2-element cells, a value of shape (3,) gives each of 3
    // rows its own number, twice.
    if (src.is_valid() && nb::cast<std::string>(src.attr("dtype").attr("kind")) != "O" && shape_of(src) == whole)
        return convert_cells(c, src, whole);
    nb::list parts;
    for (uint64_t k = 0; k < nrows; ++k) parts.append(convert_cells(c, value[nb::int_(k)], one));
    // The parts have shape (1,) + cell shape and join along the first axis into the shape of
    // whole. numpy refuses to join an empty list, so nrows must be at least 1; the callers return
    // early when no rows are picked.
    return numpy().attr("concatenate")(parts);
}

// One cell per listed row of column `index`.
void add_cells(AssignPlan& plan, const TableLayout& l, size_t index, const std::vector<uint64_t>& rows,
               nb::handle value, bool single, const char* op) {
    const Column& c = l.columns[index];
    if (c.is_var()) {
        require_heap_after_rows(l, op);
        // A single value is handed over as it is, since it is the cell itself; otherwise element k
        // belongs to rows[k].
        add_vla_cells(plan, l, index, rows,
                      [&](size_t k) { return single ? nb::borrow(value) : nb::object(value[nb::int_(k)]); });
        return;
    }
    nb::object cells = column_cells(c, value, rows.size(), single);
    write_fixed::BufferList buffers;
    const auto a = write_fixed::acquire_per_column_array(cells, c, rows.size(), buffers);
    FieldWrite w;
    w.offset = c.offset;
    w.length = c.width;
    w.text = zeroed(rows.size(), c.width);
    const common::RawBuffer& b = buffers[a.buffer_index];
    // Searched for before encoding, because a position in the cells is not the table row here:
    // with rows 7 and 2, a fault at position 1 belongs to table row 2.
    if (auto bad = write_fixed::find_non_ascii(a.transform, b.data(), a.cell_bytes, rows.size())) {
        bad->row = rows[bad->row];  // named as the table row it was meant for
        throw common::ValueError(write_fixed::non_ascii_message(c.name, *bad));
    }
    write_fixed::encode_cells(a.transform, b.data(), a.cell_bytes, w.text.data(), c.width, rows.size(), c.name, 0);
    w.rows = rows;
    plan.writes.push_back(std::move(w));
}

// Writes the encoded plan: false, with nothing written, when another
// thread's commit re-laid the table since `l` was read (the assignment then
// starts again). The writes run with the interpreter lock released when the
// rows they touch hold 64 KiB or more, or when new heap cells resize a data
// unit that, with what follows it, does: the plan holds only bytes, and the
// mutation lock is taken inside the released scope.
bool commit(const TableHDU& hdu, const TableLayout& l, AssignPlan& plan, const char* op) {
    // Reached with no writes when a slice selects nothing; true tells the caller that the
    // assignment is finished.
    if (plan.writes.empty()) return true;
    uint64_t touched = 0;
    // Counts whole rows, not just the bytes replaced: 100 rows of 1000 bytes pass 64 KiB even if
    // the column is 4 bytes wide. The saturating forms keep an overflow at the maximum instead of
    // wrapping to a small number.
    for (const FieldWrite& w : plan.writes)
        touched = common::sat_add(touched, common::sat_mul(w.rows.size(), l.row_width));
    const bool resizes = !plan.heap.empty();
    // A named variable, so that its scope lasts until commit_assignment has returned. No Python
    // object may be used from here on, because the interpreter lock may be released.
    lib::ByteWorkUnlocked unlocked(touched >= lib::kUnlockMinBytes ||
                                   (resizes && hdu::resize_worth_unlocking(hdu, plan.heap.size())));
    return assign::commit_assignment(hdu, l, plan, op);
}

bool try_assign(const TableHDU& hdu, nb::handle key, nb::handle value) {
    // Read again on each attempt, because a retry means that the table was laid out anew. Row
    // bounds, columns and heap start below all come from this one copy.
    const TableLayout l = layout_for_write(hdu);
    AssignPlan plan;
    plan.heap_start = l.pcount;
    // One row by a plain int: the key needs no classifying, and a record
    // scalar is encoded through the checks cached for its type.
    if (auto index = plain_row_key(key); index && !write_vla::any_var_column(l.columns)) {
        const uint64_t row = normalize_row_index(*index, l.nrows);
        // An empty result is no error: the value then takes the general path as a one-row
        // structured array.
        if (auto w = encode_record_row(l, value, row)) plan.writes.push_back(std::move(*w));
        else add_rows(plan, l, coerce_to_len1_record(value, kCls), {row});
        return commit(hdu, l, plan, "TableHDU[key] = value");
    }
    const SetItemKey k = classify_setitem_key(key, l.nrows, kCls);
    using Kind = SetItemKey::Kind;
    switch (k.kind) {
        case Kind::Row: {
            const uint64_t row = normalize_row_index(k.row, l.nrows);
            // Still needed beside the shortcut above, for tables with variable-length columns and
            // for integer keys that plain_row_key does not take.
            add_rows(plan, l, coerce_to_len1_record(value, kCls), {row});
            break;
        }
        // Gets the key itself, because the classification does not carry the slice's bounds.
        case Kind::RowSlice: row_slice(plan, l, key, value); break;
        case Kind::RowList: fancy_rows(plan, l, k.rows, value); break;
        case Kind::Column: {
            const size_t col = column_or_refuse(l, k.name, "TableHDU[name] = value: ");
            if (l.columns[col].is_var()) add_vla_column(plan, l, col, value);
            else add_fixed_column(plan, l, l.columns[col], value);
            break;
        }
        case Kind::Columns: multi_columns(plan, l, k.names, value); break;
    }
    return commit(hdu, l, plan, "TableHDU[key] = value");
}

bool try_assign_column_rows(const TableHDU& hdu, const std::string& name, nb::handle key, nb::handle value) {
    const TableLayout l = layout_for_write(hdu);
    auto [rows, single] = resolve_rows_key(key, l.nrows);
    // An empty selection succeeds here, before the column name and the value are looked at.
    if (rows.empty()) return true;
    // With one integer key the value is a single cell, so its length says nothing about rows:
    // three numbers may fill one 3-element cell.
    if (!single) check_cells_length(value, rows.size());
    const size_t col = column_or_refuse(l, name, kCellPrefix);
    AssignPlan plan;
    plan.heap_start = l.pcount;
    constexpr const char* op = "TableHDU[name][rows] = value";
    add_cells(plan, l, col, rows, value, single, op);
    return commit(hdu, l, plan, op);
}

bool try_assign_columns_rows(const TableHDU& hdu, const std::vector<std::string>& names, nb::handle key,
                             nb::handle value) {
    const TableLayout l = layout_for_write(hdu);
    auto [rows, single] = resolve_rows_key(key, l.nrows);
    if (rows.empty()) return true;
    // After this rec has one entry per row, also for a single row, and chosen[i] is the value's
    // field for names[i].
    const auto [rec, chosen] = subset_record_fields(value, rows.size(), single, names, kCls);
    AssignPlan plan;
    plan.heap_start = l.pcount;
    constexpr const char* op = "TableHDU[[names]][rows] = value";
    for (size_t i = 0; i < names.size(); ++i) {
        const size_t col = column_or_refuse(l, names[i], kCellPrefix);
        // False even when the key was one integer: rec is then an array of one row, so its field
        // is indexed by position like any other.
        add_cells(plan, l, col, rows, rec[nb::str(chosen[i].c_str(), chosen[i].size())], false, op);
    }
    // All columns go into one commit, so a refusal in a later column comes before an earlier one
    // is written.
    return commit(hdu, l, plan, op);
}

}  // namespace

void assign(const TableHDU& hdu, nb::handle key, nb::handle value) {
    // The attempt may run more than once and reads the key each time; a one-shot iterator would
    // have nothing left for the second.
    const nb::object rows = pyargs::reusable(key);
    hdu::until_current("TableHDU.__setitem__", [&] { return try_assign(hdu, rows, value); });
}

void assign_column_rows(const TableHDU& hdu, const std::string& name, nb::handle key, nb::handle value) {
    // resolve_rows_key iterates over the key, so the reusable form is made once, outside the
    // repeated attempt.
    const nb::object rows = pyargs::reusable(key);
    hdu::until_current("TableHDU.__setitem__", [&] { return try_assign_column_rows(hdu, name, rows, value); });
}

void assign_columns_rows(const TableHDU& hdu, const std::vector<std::string>& names, nb::handle key,
                         nb::handle value) {
    const nb::object rows = pyargs::reusable(key);
    // The lambda resolves rows and fields again on every run, as negative indices and slices
    // depend on the current row count.
    hdu::until_current("TableHDU.__setitem__", [&] { return try_assign_columns_rows(hdu, names, rows, value); });
}

}  // namespace hdu_table::setitem
