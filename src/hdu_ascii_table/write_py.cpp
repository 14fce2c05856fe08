#include "hdu_ascii_table/write_py.h"

#include "common/checked.h"
#include "common/errors.h"
#include "hdu/data_extent.h"
#include "hdu/header_pin.h"
#include "hdu/resize_unlock_py.h"
#include "hdu_ascii_table/write_input_py.h"
#include "hdu_ascii_table/write_rows.h"
#include "lib/interpreter_lock_py.h"

namespace nb = nanobind;

namespace hdu_ascii_table {

namespace {

bool same_layout(const meta::AsciiTableMeta& a, const meta::AsciiTableMeta& b) {
    return a.columns == b.columns && a.row_width == b.row_width;
}

// Under the mutation lock: the schema the rows were encoded for must still
// be the table's (a column edit or a header change in between would put
// the texts in the wrong places).
meta::AsciiTableMeta current_layout(const AsciiTableHDU& hdu, const meta::AsciiTableMeta& encoded_for,
                                    const char* op) {
    meta::AsciiTableMeta now = meta::parse_ascii_table_meta(hdu.header_snapshot());
    if (!same_layout(now, encoded_for))
        throw common::RuntimeError(std::string(op) +
                                   ": the table header changed while the data was being prepared; nothing was "
                                   "written, retry the call");
    return now;
}

// One attempt of write_ascii_table_full: false, with nothing written, when
// a header change was committed after the header was read (the write then
// starts again against the new header). The rows go to disk with the
// interpreter lock released when they are many: the mutation lock is then
// taken without it.
bool try_write_full(const AsciiTableHDU& hdu, nb::handle data, nb::handle names) {
    common::check_not_tainted(hdu.files().taint);
    const uint64_t generation = hdu.generation();
    const auto meta = hdu.meta();
    const auto arrays = write_input::extract_per_column_arrays(data, names, meta->columns, meta->nrows);
    const std::vector<uint8_t> text =
        write_input::encode_input_rows(meta->columns, arrays, meta->nrows, meta->row_width);
    if (text.empty()) return true;

    lib::ByteWorkUnlocked unlocked(text.size() >= lib::kUnlockMinBytes);
    header::MutationGuard mutation = header::lock_mutation_in_place(hdu);
    if (hdu.generation() != generation) return false;
    const meta::AsciiTableMeta now = current_layout(hdu, *meta, "AsciiTableHDU.write");
    if (now.nrows != meta->nrows)
        throw common::RuntimeError(
            "AsciiTableHDU.write: the table header changed while the data was being prepared; nothing was "
            "written, retry the call");
    write_rows::overwrite_rows(hdu, text);
    return true;
}

// One attempt of append_ascii_table: false, with nothing written, when a
// header change committed after the header was read left the table a layout
// other than the one the rows were encoded for (the append then starts
// again). Rows appended by others meanwhile count: NAXIS2 is read under the
// lock. Released when the rows, or the bytes the resize may move, are many.
bool try_append(const AsciiTableHDU& hdu, nb::handle data, nb::handle names) {
    common::check_not_tainted(hdu.files().taint);
    const uint64_t generation = hdu.generation();
    const auto meta = hdu.meta();
    const uint64_t n = write_input::determine_input_nrows(data, names);
    if (n == 0) return true;
    const auto arrays = write_input::extract_per_column_arrays(data, names, meta->columns, n);
    const std::vector<uint8_t> text = write_input::encode_input_rows(meta->columns, arrays, n, meta->row_width);

    lib::ByteWorkUnlocked unlocked(hdu::resize_worth_unlocking(hdu, text.size()));
    header::MutationGuard mutation = header::lock_mutation(hdu.files());
    if (hdu.generation() != generation &&
        !same_layout(meta::parse_ascii_table_meta(hdu.header_snapshot()), *meta))
        return false;
    const meta::AsciiTableMeta now = current_layout(hdu, *meta, "AsciiTableHDU.append");
    hdu::require_room_for(hdu, common::checked_mul(now.nrows, now.row_width, "ASCII table data size"),
                          common::checked_mul(common::checked_add(now.nrows, n, "ASCII table row count"),
                                              now.row_width, "ASCII table data size"),
                          "ASCII table");
    write_rows::append_rows(hdu, mutation, text, now.nrows, n, now.row_width);
    return true;
}

}  // namespace

void write_ascii_table_full(const AsciiTableHDU& hdu, nb::handle data, nb::handle names) {
    hdu::until_current("AsciiTableHDU.write", [&] { return try_write_full(hdu, data, names); });
}

void append_ascii_table(const AsciiTableHDU& hdu, nb::handle data, nb::handle names) {
    hdu::until_current("AsciiTableHDU.append", [&] { return try_append(hdu, data, names); });
}

}  // namespace hdu_ascii_table
