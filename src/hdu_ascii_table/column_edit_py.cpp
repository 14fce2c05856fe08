/*
 * Inserts or deletes one ASCII-table column in place by preparing everything first and committing
 * once. An attempt notes the header generation, parses the schema, checks the arguments, encodes
 * the new cells if there are some, and works out the field's offset and the new row width. It then
 * hands two callbacks, one for the cards and one for the rows, to a shared commit step, which
 * compares generation and schema again under the mutation lock before writing. An attempt that
 * returns false has written nothing and is run again, so nothing derived from the old schema may
 * be kept between attempts.
 */
#include "hdu_ascii_table/column_edit_py.h"

#include <nanobind/stl/string.h>

#include "common/checked.h"
#include "common/errors.h"
#include "hdu/data_extent.h"
#include "hdu/header_pin.h"
#include "hdu/resize_unlock_py.h"
#include "hdu_ascii_table/column_edit.h"
#include "hdu_ascii_table/write_input_py.h"
#include "hdu_table/write_input_py.h"
#include "hdu_ascii_table/write_setup_py.h"
#include "hdu_table/row_shuffle.h"
#include "hdu_table/setitem_keys_py.h"
#include "header/column_cards.h"
#include "header/data_resize.h"
#include "hdu_ascii_table/write_rows.h"
#include "lib/interpreter_lock_py.h"

namespace nb = nanobind;

namespace hdu_ascii_table::edit {

using columns::AsciiColumn;

namespace {

constexpr uint64_t kMaxColumns = 999;  // FITS: TFIELDS <= 999

// An argument counts as absent both as a null handle and as None, so either form may be passed for
// an omitted after= or before=.
bool given(nb::handle h) { return h.is_valid() && !h.is_none(); }

// The names are passed in column order, so the returned 0-based index can be used directly on
// `cols`.
uint64_t resolve_column_key(const std::vector<AsciiColumn>& cols, nb::handle key) {
    std::vector<std::string> names;
    for (const auto& c : cols) names.push_back(c.name);
    return hdu_table::setitem::resolve_column_key(names, key);
}

using hdu_table::setitem::unicode_upper;

// The edits rewrite rows at the sum of the widths: refuse any other layout.
void require_packed_layout(const std::vector<AsciiColumn>& cols, uint64_t row_width, const char* op) {
    // `at` is where the next field has to start: widths 8 and 10 must sit at offsets 0 and 8. A
    // second field at offset 9 is refused here, although the schema parser accepts gaps.
    uint64_t at = 0;
    for (size_t i = 0; i < cols.size(); ++i) {
        if (cols[i].tbcol != at)
            throw common::ValueError(std::string(op) + ": the table's fields are not packed in column order from "
                                                       "byte 0 (TBCOL" + std::to_string(i + 1) + "=" +
                                     std::to_string(cols[i].tbcol + 1) +
                                     "); a table with this layout cannot be edited in place");
        at += cols[i].width;
    }
    // The sum may stay below the row width, which leaves spare bytes after the last field. Passing
    // this test also means that no single width exceeds row_width, which the subtraction in
    // try_delete_column relies on.
    if (at > row_width) throw common::ValueError(std::string(op) + ": the table's fields extend past NAXIS1");
}

// The sum equals the field's real start only after require_packed_layout has passed. `index` may
// equal cols.size(), which gives the end of the last field: widths 8 and 10 give 0, 8 and 18 for
// index 0, 1 and 2.
uint64_t offset_of(const std::vector<AsciiColumn>& cols, uint64_t index) {
    uint64_t at = 0;
    for (uint64_t i = 0; i < index; ++i) at += cols[i].width;
    return at;
}

meta::AsciiTableMeta fresh_meta(const AsciiTableHDU& hdu) {
    return meta::parse_ascii_table_meta(hdu.header_snapshot());
}

// Under the mutation lock: the table must be as the edit was prepared.
void require_unchanged(const AsciiTableHDU& hdu, const meta::AsciiTableMeta& m, const char* op) {
    // The encoded cells, the offsets and the new row width were all computed from `m`. A different
    // column, row count or row width would make the rewrite cut the rows at the wrong bytes.
    const meta::AsciiTableMeta now = fresh_meta(hdu);
    if (now.columns != m.columns || now.nrows != m.nrows || now.row_width != m.row_width)
        throw common::RuntimeError(std::string(op) +
                                   ": the table header changed while the edit was being prepared; nothing was "
                                   "written, retry the call");
}

// The commit of a column edit prepared against `m` (header generation
// `generation`, taken before it): the rows go from m.row_width to
// `new_width` bytes. With the interpreter lock released when the edit
// rewrites or moves many bytes (every row, later HDUs), under the file's mutation lock: the table still as
// prepared, its data unit in the file, then one resize whose edit of the
// cards is `edit` and whose write is `rewrite_rows(storage, data_start)`,
// under the storage lock, followed by blanks to the end of the last block.
// False, with nothing written, when a header change was committed since
// `generation`.
template <class EditCards, class RewriteRows>
bool commit_column_edit(const AsciiTableHDU& hdu, const meta::AsciiTableMeta& m, uint64_t generation, const char* op,
                        uint64_t new_width, EditCards&& edit, RewriteRows&& rewrite_rows) {
    // Declared before the mutation guard, so a long edit does not hold the interpreter lock while
    // it waits for the mutation lock. Destruction runs in reverse: the mutation lock is given up
    // before the interpreter lock is taken back.
    lib::ByteWorkUnlocked unlocked(hdu::resize_worth_unlocking(hdu, 0));
    header::MutationGuard mutation = header::lock_mutation(hdu.files());
    // The order of the two checks decides the outcome: a moved generation returns false and leads
    // to another attempt, while a schema that differs under an unmoved generation throws.
    if (hdu.generation() != generation) return false;
    require_unchanged(hdu, m, op);
    hdu::require_data_in_file(hdu, m.nrows * m.row_width, "ASCII table");
    header::DataResize plan;
    // 100 rows going from 18 to 26 bytes give sizes of 1800 and 2600.
    plan.old_size = common::checked_mul(m.nrows, m.row_width, "ASCII table data size");
    plan.new_size = common::checked_mul(m.nrows, new_width, "ASCII table data size");
    plan.edit_cards = std::forward<EditCards>(edit);
    // The callback refers to locals of this function, `plan` among them, so it can be called only
    // while this function is still running.
    plan.write = [&](const common::SharedStorage& storage, uint64_t data_start) {
        auto access = common::lock_file(storage);
        common::Storage& st = common::open_storage(access);
        rewrite_rows(st, data_start);
        // Must follow the row rewrite. After a delete the rows end earlier, and the bytes behind
        // them could still hold text of the old, longer rows.
        blank_block_tail(st, data_start, plan.new_size);
    };
    // Counts the blanked tail as well as the rows: 2600 bytes of rows cover one whole block of
    // 2880.
    plan.writes_cover = common::padded_to_block(plan.new_size, "ASCII table data size");
    header::resize_data_unit(header::HeaderHandles::of(hdu), mutation, plan);
    return true;
}

// One attempt of insert_column_impl: false, with nothing written, when a
// header change was committed after the header was read (the edit then
// starts again against the new header). Everything Python is done before
// the mutation lock, which is taken with the interpreter lock released
// when the edit rewrites many bytes.
bool try_insert_column(const AsciiTableHDU& hdu, const std::string& name, nb::handle data,
                       std::optional<int64_t> position, nb::handle after, nb::handle before,
                       const std::optional<std::string>& unit, const std::optional<std::string>& format) {
    common::check_not_tainted(hdu.files().taint);
    // Read before the header is parsed. In the other order, a change committed between the two
    // would pair old columns with the new generation, and the check in commit_column_edit would
    // let it through.
    const uint64_t generation = hdu.generation();
    const meta::AsciiTableMeta m = fresh_meta(hdu);
    const uint64_t ncols = m.columns.size();
    if (name.empty()) throw common::ValueError("insert_column: column name must be non-empty");
    // Names clash regardless of case, so 'flux' is refused when the table has 'FLUX'.
    const std::string up = unicode_upper(name);
    for (const auto& c : m.columns)
        if (unicode_upper(c.name) == up)
            throw common::ValueError("insert_column: column '" + name + "' already exists");
    if (int(position.has_value()) + int(given(after)) + int(given(before)) > 1)
        throw common::ValueError("insert_column: at most one of position=, after=, before= may be specified");
    // The 0-based slot the new column will take; columns from there on move up by one. Without a
    // placement argument it stays at ncols and the column is appended.
    uint64_t index = ncols;
    if (position) {
        // The cast turns a negative position into a huge unsigned number (-1 becomes 2^64 - 1), so
        // one comparison refuses both ends. A position equal to ncols is valid and appends.
        if (static_cast<uint64_t>(*position) > ncols)
            throw common::ValueError("insert_column: position=" + std::to_string(*position) +
                                     " out of range (table has " + std::to_string(ncols) +
                                     " columns; valid positions are 0..=" + std::to_string(ncols) + ")");
        index = static_cast<uint64_t>(*position);
    } else if (given(after)) {
        // With columns A, B, C, after=A and before=B both give slot 1.
        index = resolve_column_key(m.columns, after) + 1;
    } else if (given(before)) {
        index = resolve_column_key(m.columns, before);
    }
    if (ncols >= kMaxColumns)
        throw common::ValueError("insert_column: the table already has " + std::to_string(ncols) +
                                 " columns, the most a FITS table can hold");

    // The new column's schema, by the rules of a new table.
    hdu_table::write_fixed::refuse_non_ndarray(data, "insert_column: data", "a numpy ndarray");
    nb::object dtype = data.attr("dtype");
    if (nb::cast<std::string>(dtype.attr("kind")) == "O")
        throw common::ValueError(
            "insert_column: ASCII tables don't support Object-dtype (VLA) columns; use BINTABLE for VLAs");
    nb::object np = nb::module_::import_("numpy");
    // The array's dtype is wrapped as a structured dtype with one field, so a new column goes
    // through the same conversion as a whole table. One field in must give one column out.
    nb::list fields;
    fields.append(nb::make_tuple(nb::str(name.c_str(), name.size()), dtype));
    nb::dict units, formats;
    // The explicit length keeps a name containing a NUL whole, so the dict key matches the field
    // name built above.
    if (unit) units[nb::str(name.c_str(), name.size())] = nb::str(unit->c_str(), unit->size());
    if (format) formats[nb::str(name.c_str(), name.size())] = nb::str(format->c_str(), format->size());
    auto wcols = write_setup::dtype_to_ascii_write_columns(np.attr("dtype")(fields), unit ? units : nb::handle(),
                                                           format ? formats : nb::handle());
    if (wcols.size() != 1) throw common::InternalError("dtype_to_ascii_write_columns returned wrong count");
    const write_setup::AsciiWriteColumn wcol = wcols[0];

    if (!nb::isinstance(data, np.attr("ndarray")))
        throw common::ValueError("insert_column: data must be a 1-D numpy ndarray");
    nb::object shape = data.attr("shape");
    // A table of 4 rows takes shape (4,) only; (3,) and (4, 1) are refused before a cell is
    // encoded.
    if (nb::len(shape) != 1 || nb::cast<uint64_t>(shape[0]) != m.nrows)
        throw common::ValueError("insert_column: data must be a 1-D ndarray of shape (" + std::to_string(m.nrows) +
                                 ",); got " + hdu_table::setitem::shape_text(shape));
    require_packed_layout(m.columns, m.row_width, "insert_column");

    AsciiColumn cell;  // formats the new cells: the unsigned convention applies
    // tbcol stays 0 because the cells are encoded as a block of their own, not inside full rows.
    // tscal keeps its default of 1.0, which uses_unsigned_offset requires.
    cell.name = wcol.name;
    cell.letter = wcol.letter;
    cell.width = wcol.width;
    cell.decimals = wcol.decimals;
    cell.unit = wcol.unit;
    // The unsigned test compares this double for exact equality with 2^63, a power of two that
    // converts without rounding.
    cell.tzero = wcol.tzero ? static_cast<double>(*wcol.tzero) : 0.0;
    // Encoding reads a Python object, so it has to finish before the commit may release the
    // interpreter lock. A failure here leaves the file untouched.
    const std::vector<uint8_t> field = write_input::encode_column_cells(cell, data, m.nrows);

    const uint64_t w = wcol.width;
    const uint64_t offset = offset_of(m.columns, index);
    // Inserting an 8-byte field at index 1 between fields of 8 and 10 bytes gives offset 8 and a
    // row of 26 bytes; the old second field moves from TBCOL 9 to 17.
    const uint64_t new_width = common::checked_add(m.row_width, w, "ASCII table row width");

    return commit_column_edit(
        hdu, m, generation, "insert_column", new_width,
        [&](Cards& cards) {
            // Renumbering has to come first, since it frees the number index + 1 for the new
            // cards. Added earlier, the new cards would be renumbered along with the old column of
            // that number.
            renumber_and_shift(cards, index, +1, static_cast<int64_t>(w));
            header::insert_cards_before_end(cards, new_column_cards(wcol, index, offset));
            header::set_int_card(cards, "TFIELDS", static_cast<int64_t>(ncols + 1), "number of columns");
            header::set_int_card(cards, "NAXIS1", static_cast<int64_t>(new_width), "width of table in bytes");
        },
        [&](common::Storage& st, uint64_t data_start) {
            // The old row length is the full row_width, not the sum of the field widths, so spare
            // bytes at the end of a row belong to what is rewritten.
            hdu_table::row_shuffle::insert_field_into_rows(st, data_start, m.nrows, m.row_width, new_width, offset,
                                                           field, "insert_column");
        });
}

// One attempt of delete_column_impl, as try_insert_column.
bool try_delete_column(const AsciiTableHDU& hdu, nb::handle key) {
    common::check_not_tainted(hdu.files().taint);
    const uint64_t generation = hdu.generation();
    const meta::AsciiTableMeta m = fresh_meta(hdu);
    if (m.columns.empty()) throw common::ValueError("delete_column: table has no columns to delete");
    const uint64_t index = resolve_column_key(m.columns, key);
    require_packed_layout(m.columns, m.row_width, "delete_column");
    const uint64_t w = m.columns[index].width;
    const uint64_t offset = offset_of(m.columns, index);
    // Cannot wrap below zero after the packed-layout check. Deleting the 10-byte second field of
    // an 18-byte row leaves 8.
    const uint64_t new_width = m.row_width - w;

    return commit_column_edit(
        hdu, m, generation, "delete_column", new_width,
        [&](Cards& cards) {
            // The deleted column's cards must go first: the next column takes over its number, and
            // both sets would otherwise share it. Deleting index 0 of three columns drops number
            // 1, then 2 and 3 become 1 and 2.
            drop_column(cards, index + 1);
            renumber_and_shift(cards, index, -1, -static_cast<int64_t>(w));
            header::set_int_card(cards, "TFIELDS", static_cast<int64_t>(m.columns.size() - 1), "number of columns");
            header::set_int_card(cards, "NAXIS1", static_cast<int64_t>(new_width), "width of table in bytes");
        },
        [&](common::Storage& st, uint64_t data_start) {
            // The removed range excludes its end: offset 8 and width 10 take out bytes 8 through
            // 17.
            hdu_table::row_shuffle::remove_field_from_rows(st, data_start, m.nrows, m.row_width, new_width, offset,
                                                           offset + w, "delete_column");
        });
}

}  // namespace

// Each attempt validates and encodes `data` afresh, because the row count and the columns may
// differ from those of the attempt before.
void insert_column_impl(const AsciiTableHDU& hdu, const std::string& name, nb::handle data,
                        std::optional<int64_t> position, nb::handle after, nb::handle before,
                        const std::optional<std::string>& unit, const std::optional<std::string>& format) {
    hdu::until_current("insert_column", [&] { return try_insert_column(hdu, name, data, position, after, before, unit, format); });
}

// The key is resolved again on each attempt, so a name still finds its column after a concurrent
// edit has moved it.
void delete_column_impl(const AsciiTableHDU& hdu, nb::handle key) {
    hdu::until_current("delete_column", [&] { return try_delete_column(hdu, key); });
}

}  // namespace hdu_ascii_table::edit
