/*
 * Puts already formatted field text into chosen rows of an ASCII table in its file. Each write is
 * checked against its row list and the row width before the lock is taken; then, under the storage
 * lock, the touched rows must end within the file. The taint guard is armed just before the first
 * byte goes out and disarmed after the last, so an exception in between leaves it armed.
 */
#include "hdu_ascii_table/field_writes.h"

#include <algorithm>
#include <span>

#include "common/checked.h"
#include "common/errors.h"

namespace hdu_ascii_table::field_writes {

void write_fields(const hdu::HDU& hdu, uint64_t row_width, const std::vector<FieldWrite>& writes) {
    uint64_t rows_end = 0;
    bool any = false;
    for (const auto& w : writes) {
        if (w.text.size() != w.rows.size() * w.length || w.offset + w.length > row_width)
            throw common::InternalError("ASCII field write does not match its rows");
        for (uint64_t r : w.rows) rows_end = std::max(rows_end, r + 1);
        any |= !w.rows.empty() && w.length > 0;
    }
    if (!any) return;

    const auto& files = hdu.files();
    auto access = common::lock_file(files.storage);
    common::Storage& st = common::open_storage(access);
    const uint64_t data_start = hdu.offsets()->ds();
    const uint64_t end = common::checked_add(
        data_start, common::checked_mul(rows_end, row_width, "ASCII table rows size"), "ASCII table data end");
    if (end > st.len())
        throw common::OsError("ASCII table data unit ends at byte " + std::to_string(end) +
                              ", past the end of the file (" + std::to_string(st.len()) + " bytes)");
    common::probe_writable(st, data_start);
    common::TaintOnFailure taint(files.taint);
    taint.arm();
    for (const auto& w : writes) {
        // Full-width fields of consecutive rows touch in the file, so they are merged: rows 4, 5,
        // 6, 9 become one write of three rows and one of a single row.
        const bool whole_rows = w.offset == 0 && w.length == row_width;
        size_t i = 0;
        while (i < w.rows.size()) {
            size_t j = i + 1;
            if (whole_rows)
                while (j < w.rows.size() && w.rows[j] == w.rows[j - 1] + 1) ++j;
            const uint64_t at = data_start + w.rows[i] * row_width + w.offset;
            st.write_all_at(at, std::span<const uint8_t>(w.text.data() + i * w.length, (j - i) * w.length));
            i = j;
        }
    }
    taint.disarm();
}

}  // namespace hdu_ascii_table::field_writes
