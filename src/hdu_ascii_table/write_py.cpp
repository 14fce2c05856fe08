#include "hdu_ascii_table/write_py.h"

#include "common/errors.h"
#include "hdu/data_extent.h"
#include "hdu_ascii_table/write_input_py.h"
#include "hdu_ascii_table/write_rows.h"

namespace nb = nanobind;

namespace hdu_ascii_table {

namespace {

// Under the mutation lock: the schema the rows were encoded for must still
// be the table's (a column edit or a header change in between would put
// the texts in the wrong places).
meta::AsciiTableMeta current_layout(const AsciiTableHDU& hdu, const meta::AsciiTableMeta& encoded_for,
                                    const char* op) {
    meta::AsciiTableMeta now = meta::parse_ascii_table_meta(hdu.header_snapshot());
    if (now.columns != encoded_for.columns || now.row_width != encoded_for.row_width)
        throw common::RuntimeError(std::string(op) +
                                   ": the table header changed while the data was being prepared; nothing was "
                                   "written, retry the call");
    return now;
}

}  // namespace

void write_ascii_table_full(const AsciiTableHDU& hdu, nb::handle data, nb::handle names) {
    common::check_not_tainted(hdu.files().taint);
    const auto meta = hdu.meta();
    const auto arrays = write_input::extract_per_column_arrays(data, names, meta->columns, meta->nrows);
    const std::vector<uint8_t> text =
        write_input::encode_input_rows(meta->columns, arrays, meta->nrows, meta->row_width);
    if (text.empty()) return;

    header::MutationGuard mutation = header::lock_mutation(hdu.files());
    const meta::AsciiTableMeta now = current_layout(hdu, *meta, "AsciiTableHDU.write");
    if (now.nrows != meta->nrows)
        throw common::RuntimeError(
            "AsciiTableHDU.write: the table header changed while the data was being prepared; nothing was "
            "written, retry the call");
    write_rows::overwrite_rows(hdu, text);
}

void append_ascii_table(const AsciiTableHDU& hdu, nb::handle data, nb::handle names) {
    common::check_not_tainted(hdu.files().taint);
    const auto meta = hdu.meta();
    const uint64_t n = write_input::determine_input_nrows(data, names);
    if (n == 0) return;
    const auto arrays = write_input::extract_per_column_arrays(data, names, meta->columns, n);
    const std::vector<uint8_t> text = write_input::encode_input_rows(meta->columns, arrays, n, meta->row_width);

    header::MutationGuard mutation = header::lock_mutation(hdu.files());
    // Rows appended concurrently count: NAXIS2 is read under the lock.
    const meta::AsciiTableMeta now = current_layout(hdu, *meta, "AsciiTableHDU.append");
    hdu::require_room_for(hdu, now.nrows * now.row_width, (now.nrows + n) * now.row_width, "ASCII table");
    write_rows::append_rows(hdu, mutation, text, now.nrows, n, now.row_width);
}

}  // namespace hdu_ascii_table
