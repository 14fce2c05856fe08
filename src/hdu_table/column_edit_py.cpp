#include "hdu_table/column_edit_py.h"

#include <nanobind/stl/string.h>

#include "common/checked.h"
#include "common/errors.h"
#include "common/file_growth.h"
#include "common/keywords.h"
#include "hdu/data_extent.h"
#include "hdu/header_pin.h"
#include "hdu/resize_unlock_py.h"
#include "hdu_table/descriptor.h"
#include "hdu_table/header_facts.h"
#include "hdu_table/new_table_header_py.h"
#include "hdu_table/row_shuffle.h"
#include "hdu_table/row_writer.h"
#include "hdu_table/setitem_keys_py.h"
#include "hdu_table/table_write_py.h"
#include "hdu_table/vla_write_py.h"
#include "hdu_table/write_input_py.h"
#include "header/card_text.h"
#include "header/column_cards.h"
#include "header/text.h"
#include "header/data_resize.h"
#include "lib/interpreter_lock_py.h"

namespace nb = nanobind;

namespace hdu_table::edit {

using columns::Column;
using Cards = std::vector<std::string>;

namespace {

constexpr uint64_t kMaxColumns = 999;  // FITS: TFIELDS <= 999
constexpr uint64_t kChunk = 1 << 20;

bool given(nb::handle h) { return h.is_valid() && !h.is_none(); }

std::string trimmed(const std::string& s) { return std::string(header::trim(s)); }

// The table as the edit was prepared against: the header and what it says.
struct Table : TableHeaderFacts {
    uint64_t main_size() const { return nrows * row_width; }  // checked by snapshot()
};

Table snapshot(const TableHDU& hdu, const char* op) {
    Table t{read_header_facts(hdu)};
    common::checked_add(common::checked_mul(t.nrows, t.row_width, "table data size"), t.pcount, "table data size");
    // The edits put the heap right after the rows; a heap elsewhere would be
    // overwritten.
    const auto& theap = t.theap;
    if (theap && *theap >= 1 && static_cast<uint64_t>(*theap) != t.main_size())
        throw common::ValueError("schema edit: file has non-default THEAP=" + std::to_string(*theap) +
                                 " (main rows end at " + std::to_string(t.main_size()) +
                                 "); insert/delete writes the heap at the default position and would corrupt this "
                                 "file.  Workaround: rewrite the file through a fresh create_table_hdu + write");
    (void)op;
    return t;
}

std::vector<std::string> names_of(const std::vector<Column>& cols) {
    std::vector<std::string> names;
    for (const auto& c : cols) names.push_back(c.name);
    return names;
}

// A THEAP that marks the end of the rows stays there (the edit changes
// NAXIS1); other cards keep their place.
void keep_theap_at_rows_end(Cards& cards, uint64_t new_main) {
    for (auto& card : cards)
        if (card.size() >= 8 && common::card_keyword(card) == "THEAP") {
            header::set_int_card(cards, "THEAP", static_cast<int64_t>(new_main), "");
            return;
        }
}

uint64_t offset_of(const std::vector<Column>& cols, uint64_t index) {
    return index < cols.size() ? cols[index].offset : (cols.empty() ? 0 : cols.back().offset + cols.back().width);
}

// The shape of the new column's data: ValueError when it has no axis for
// the rows (a 0-d array).
nb::object rows_shape(nb::handle data) {
    nb::object shape = data.attr("shape");
    if (nb::len(shape) == 0) throw common::ValueError("insert_column: data must have at least one dimension (rows)");
    return shape;
}

// The new column as one WriteColumn, by the rules of a new table.
write_setup::WriteColumn new_write_column(const InsertArgs& a, const std::string& kind, char heap) {
    nb::object np = nb::module_::import_("numpy");
    nb::str name(a.name.c_str(), a.name.size());
    nb::list fields;
    nb::dict units, var_dtypes;
    if (a.unit) units[name] = nb::str(a.unit->c_str(), a.unit->size());
    write_setup::BitColumnsSpec bits;
    if (a.bit_packed) {
        bits.mode = write_setup::BitColumnsSpec::Mode::Named;
        bits.names.insert(setitem::unicode_upper(a.name));
    }
    if (kind == "O") {
        fields.append(nb::make_tuple(name, "O"));
        var_dtypes[name] = nb::str(a.inner_dtype->c_str(), a.inner_dtype->size());
    } else {
        nb::object shape = rows_shape(a.data);
        nb::object dtype_str = a.data.attr("dtype").attr("str");
        nb::tuple cell = nb::tuple(shape[nb::slice(nb::int_(1), nb::none(), nb::none())]);
        if (cell.size() == 0) fields.append(nb::make_tuple(name, dtype_str));
        else fields.append(nb::make_tuple(name, dtype_str, cell));
    }
    auto cols = write_setup::dtype_to_write_columns(np.attr("dtype")(fields), a.unit ? units : nb::handle(),
                                                    kind == "O" ? var_dtypes : nb::handle(), bits, heap);
    if (cols.size() != 1) throw common::InternalError("dtype_to_write_columns returned wrong column count");
    return cols[0];
}

// The card edit of an insertion at `index`: renumbered cards, the new
// column's cards, TFIELDS, NAXIS1, PCOUNT, THEAP.
void edit_for_insert(Cards& cards, const write_setup::WriteColumn& wc, uint64_t index, uint64_t ncols,
                     uint64_t new_width, uint64_t nrows, uint64_t new_pcount, bool vla, uint64_t max_count) {
    header::renumber_column_cards(cards, index, +1, header::kColumnKeywordPrefixes);
    Cards added = write_setup::column_cards(wc, index + 1);
    for (auto& c : added)
        while (!c.empty() && c.back() == ' ') c.pop_back();
    header::insert_cards_before_end(cards, added);
    header::set_int_card(cards, "TFIELDS", static_cast<int64_t>(ncols + 1), "number of columns");
    header::set_int_card(cards, "NAXIS1", static_cast<int64_t>(new_width), "width of table in bytes");
    keep_theap_at_rows_end(cards, nrows * new_width);
    if (vla) {
        write_fixed::set_pcount_in_cards(cards, new_pcount);
        if (wc.letter == 'X') write_fixed::set_x_vla_tform_maxlen_in_cards(cards, index + 1, *wc.vla, max_count);
    }
}

// The commit of a column edit prepared against `t` (header generation
// `generation`, taken before it) that leaves a data unit of `new_size`
// bytes, every one of them written by `write`. With the interpreter lock
// released when that is large, under the file's mutation lock: the header
// still as prepared, its data unit in the file, then one resize with `edit`
// as its edit of the cards. False, with nothing changed, when a header
// change was committed since `generation`.
template <class EditCards, class Write>
bool commit_column_edit(const TableHDU& hdu, const Table& t, uint64_t generation, const char* op, uint64_t new_size,
                        EditCards&& edit, Write&& write) {
    lib::ByteWorkUnlocked unlocked(hdu::resize_worth_unlocking(hdu, new_size));
    header::MutationGuard mutation = header::lock_mutation(hdu.files());
    if (hdu.generation() != generation) return false;
    require_unchanged(hdu, t, op, "edit");
    hdu::require_data_in_file(hdu, t.main_size() + t.pcount, "table");
    header::DataResize plan;
    plan.old_size = t.main_size() + t.pcount;
    plan.new_size = new_size;
    plan.edit_cards = std::forward<EditCards>(edit);
    plan.write = std::forward<Write>(write);
    plan.writes_cover = plan.new_size;
    header::resize_data_unit(header::HeaderHandles::of(hdu), mutation, plan);
    return true;
}

// One attempt of insert_column: false, with nothing changed, when a header
// change was committed after its snapshot; the edit then starts again from
// the new header. The edit rewrites its rows, moves its heap and later HDUs
// with the interpreter lock released when that is large: every new byte
// (fields, heap cells) is in memory by then.
bool try_insert_column(const TableHDU& hdu, const InsertArgs& a) {
    const uint64_t generation = hdu.generation();
    const Table t = snapshot(hdu, "insert_column");
    const uint64_t ncols = t.columns.size();
    if (a.name.empty()) throw common::ValueError("insert_column: column name must be non-empty");
    // Names that differ only in case or surrounding blanks would read as one.
    const std::string up = setitem::unicode_upper(trimmed(a.name));
    for (const auto& c : t.columns)
        if (setitem::unicode_upper(trimmed(c.name)) == up)
            throw common::ValueError("insert_column: column '" + a.name + "' already exists");
    if (int(a.position.has_value()) + int(given(a.after)) + int(given(a.before)) > 1)
        throw common::ValueError("insert_column: at most one of position=, after=, before= may be specified");
    uint64_t index = ncols;
    if (a.position) {
        if (static_cast<uint64_t>(*a.position) > ncols)
            throw common::ValueError("insert_column: position=" + std::to_string(*a.position) +
                                     " out of range (table has " + std::to_string(ncols) +
                                     " columns; valid positions are 0..=" + std::to_string(ncols) + ")");
        index = static_cast<uint64_t>(*a.position);
    } else if (given(a.after)) {
        index = setitem::resolve_column_key(names_of(t.columns), a.after) + 1;
    } else if (given(a.before)) {
        index = setitem::resolve_column_key(names_of(t.columns), a.before);
    }
    if (ncols >= kMaxColumns)
        throw common::ValueError("insert_column: the table already has " + std::to_string(ncols) +
                                 " columns, the most a FITS table can hold");
    header::check_card_text("insert_column", "column name", a.name);
    if (a.unit) header::check_card_text("insert_column", "unit", *a.unit);

    const std::string kind = nb::cast<std::string>(a.data.attr("dtype").attr("kind"));
    const bool vla = kind == "O";
    char heap = 'P';
    if (vla) {
        if (!a.inner_dtype)
            throw common::ValueError(
                "insert_column: VLA (Object dtype) columns require the inner_dtype= kwarg (e.g. 'f4', 'i4', '?' / "
                "'bool')");
        if (a.heap_format) {
            const std::string& h = *a.heap_format;
            if (h == "P" || h == "p") heap = 'P';
            else if (h == "Q" || h == "q") heap = 'Q';
            else throw common::ValueError("insert_column: heap_format must be 'P' or 'Q', got '" + h + "'");
        }
        // The shape before the write description: a 0-d array has no rows
        // to give cells to.
        nb::object shape = rows_shape(a.data);
        if (nb::len(shape) != 1 || nb::cast<uint64_t>(shape[0]) != t.nrows)
            throw common::ValueError("insert_column: VLA data must be a 1-D Object ndarray of shape (" +
                                     std::to_string(t.nrows) + ",); got " + setitem::shape_text(shape));
    } else {
        if (a.inner_dtype)
            throw common::ValueError(
                "insert_column: inner_dtype= is only valid when data is an Object-dtype ndarray (VLA column)");
        if (a.heap_format)
            throw common::ValueError(
                "insert_column: heap_format= is only valid when data is an Object-dtype ndarray (VLA column)");
    }
    const write_setup::WriteColumn wc = new_write_column(a, kind, heap);

    const uint64_t w = wc.width_bytes;
    const uint64_t offset = offset_of(t.columns, index);
    const uint64_t new_width = common::checked_add(t.row_width, w, "table row width");
    const uint64_t new_main = common::checked_mul(t.nrows, new_width, "table data size");

    // The new column as the reader will parse it, for the encoders.
    Cards preview = t.cards;
    edit_for_insert(preview, wc, index, ncols, new_width, t.nrows, t.pcount, false, 0);
    const Column col = columns::parse_columns(preview)[index];

    // Every new byte, in memory: the field of each row, and for a
    // variable-length column its cells after the old heap.
    std::vector<uint8_t> field(static_cast<size_t>(common::checked_mul(t.nrows, w, "new column size")));
    std::vector<uint8_t> cells;
    uint64_t max_count = 0;
    if (vla) {
        uint64_t cursor = t.pcount;
        for (uint64_t r = 0; r < t.nrows; ++r) {
            nb::object cell = a.data[nb::int_(r)];
            const size_t before = cells.size();
            const uint64_t n = write_vla::encode_vla_cell(cell, col, r, cells);
            descriptor::encode(heap, n, cursor, std::span<uint8_t>(field.data() + r * w, static_cast<size_t>(w)));
            max_count = std::max(max_count, n);
            cursor = common::checked_add(cursor, cells.size() - before, "heap size");
        }
    } else {
        write_fixed::BufferList buffers;
        auto arr = write_fixed::acquire_per_column_array(a.data, col, t.nrows, buffers);
        const common::RawBuffer& b = buffers[arr.buffer_index];
        if (auto bad = write_fixed::find_non_ascii(arr.transform, b.data(), arr.cell_bytes, t.nrows))
            throw common::ValueError(write_fixed::non_ascii_message(col.name, *bad));
        write_fixed::encode_cells(arr.transform, b.data(), arr.cell_bytes, field.data(), w, t.nrows, col.name, 0);
    }
    const uint64_t new_pcount = common::checked_add(t.pcount, cells.size(), "heap size");
    const uint64_t new_size = common::checked_add(new_main, new_pcount, "table data size");

    return commit_column_edit(
        hdu, t, generation, "insert_column", new_size,
        [&](Cards& cards) { edit_for_insert(cards, wc, index, ncols, new_width, t.nrows, new_pcount, vla, max_count); },
        [&](const common::SharedStorage& storage, uint64_t data_start) {
            // The heap first moves up behind the wider rows (last chunk
            // first), then the rows are rewritten from the end, then the new
            // cells follow the old heap.
            if (t.pcount > 0)
                write_fixed::move_bytes_up(storage, data_start + t.main_size(), data_start + new_main, t.pcount,
                                           "insert_column: heap move failed");
            auto access = common::lock_file(storage);
            common::Storage& st = common::open_storage(access);
            row_shuffle::insert_field_into_rows(st, data_start, t.nrows, t.row_width, new_width, offset, field,
                                                "insert_column");
            try {
                st.write_all_at(data_start + new_main + t.pcount, cells);
            } catch (const common::OsError& e) {
                throw common::OsError(std::string("insert_column: heap write failed: ") + e.what() +
                                      "; close + reopen");
            }
        });
}

// One attempt of delete_column, as try_insert_column.
bool try_delete_column(const TableHDU& hdu, nb::handle key) {
    const uint64_t generation = hdu.generation();
    const Table t = snapshot(hdu, "delete_column");
    if (t.columns.empty()) throw common::ValueError("delete_column: table has no columns to delete");
    const uint64_t index = setitem::resolve_column_key(names_of(t.columns), key);
    const Column& gone = t.columns[index];
    const uint64_t new_width = t.row_width - gone.width;
    const uint64_t new_main = t.nrows * new_width;
    // Without a variable-length column left nothing points into the heap:
    // it goes with the last such column.
    bool var_left = false;
    for (size_t i = 0; i < t.columns.size(); ++i) var_left |= i != index && t.columns[i].is_var();
    const uint64_t new_pcount = var_left ? t.pcount : 0;

    return commit_column_edit(
        hdu, t, generation, "delete_column", new_main + new_pcount,
        [&](Cards& cards) {
            header::drop_column_cards(cards, index + 1, header::kColumnKeywordPrefixes);
            header::renumber_column_cards(cards, index, -1, header::kColumnKeywordPrefixes);
            header::set_int_card(cards, "TFIELDS", static_cast<int64_t>(t.columns.size() - 1), "number of columns");
            header::set_int_card(cards, "NAXIS1", static_cast<int64_t>(new_width), "width of table in bytes");
            keep_theap_at_rows_end(cards, new_main);
            if (new_pcount != t.pcount) write_fixed::set_pcount_in_cards(cards, new_pcount);
        },
        [&](const common::SharedStorage& storage, uint64_t data_start) {
            // Rows compacted from the start, then the heap follows them down.
            {
                auto access = common::lock_file(storage);
                common::Storage& st = common::open_storage(access);
                row_shuffle::remove_field_from_rows(st, data_start, t.nrows, t.row_width, new_width, gone.offset,
                                                    gone.offset + gone.width, "delete_column");
            }
            std::vector<uint8_t> buffer;
            common::stream_copy_in_file(storage, data_start + t.main_size(), data_start + new_main, new_pcount,
                                        buffer, kChunk, hdu.files().taint, "delete_column: heap move");
        });
}

}  // namespace

void insert_column_impl(const TableHDU& hdu, const InsertArgs& a) {
    write_fixed::refuse_non_ndarray(a.data, "insert_column: data",
                                    "a numpy ndarray (an Object-dtype ndarray for a variable-length column)");
    hdu::until_current("insert_column", [&] { return try_insert_column(hdu, a); });
}

void delete_column_impl(const TableHDU& hdu, nb::handle key) {
    hdu::until_current("delete_column", [&] { return try_delete_column(hdu, key); });
}

}  // namespace hdu_table::edit
