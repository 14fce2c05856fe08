/*
 * Writes already encoded cells into the rows of a table data unit, leaving the other fields of
 * those rows as they are. Both entry points return early when there is nothing to store, then take
 * the file lock and hand over to write_locked. That checks the whole list before the first byte
 * changes and chooses between direct writes and the read-patch-write strips of patch_strips.
 */
#include "hdu_table/field_writes.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "common/checked.h"
#include "common/errors.h"

namespace hdu_table::field_writes {

namespace {

// Runs of at least this many consecutive rows of a narrow field are patched
// in strips (one read and one write per strip) instead of one write per cell.
constexpr size_t kStripRun = 16;

// Rows [first, first + n) of field `w`, cells [i, i + n) of its text, by
// strips of whole rows.
void patch_strips(common::Storage& st, uint64_t data_start, uint64_t row_width, const FieldWrite& w, size_t i,
                  size_t n) {
    // Rows per strip, at least one, so a row wider than the chunk size is still patched whole.
    const uint64_t per = std::max<uint64_t>(1, common::kChunkSize / std::max<uint64_t>(row_width, 1));
    std::vector<uint8_t> strip(static_cast<size_t>(std::min<uint64_t>(per, n) * row_width));
    for (size_t done = 0; done < n;) {
        const size_t g = static_cast<size_t>(std::min<uint64_t>(per, n - done));
        const uint64_t at = data_start + w.rows[i + done] * row_width;
        std::span<uint8_t> buf(strip.data(), g * row_width);
        // The neighbouring fields are read so that the write below puts them back unchanged; this
        // relies on the caller holding the lock across both steps.
        st.read_exact_at(at, buf);
        for (size_t k = 0; k < g; ++k)
            std::memcpy(buf.data() + k * row_width + w.offset, w.text.data() + (i + done + k) * w.length,
                        static_cast<size_t>(w.length));
        st.write_all_at(at, buf);
        done += g;
    }
}

// Checks the writes, then writes them; the caller holds the storage lock.
void write_locked(common::Storage& st, const common::Taint& taint, uint64_t data_start, uint64_t row_width,
                  const std::vector<FieldWrite>& writes) {
    uint64_t rows_end = 0;
    bool any = false;
    for (const auto& w : writes) {
        // The text holds one cell of w.length bytes per entry of w.rows, in the same order: 3 rows
        // of a 4-byte field need 12 bytes.
        if (w.text.size() != w.rows.size() * w.length || w.offset + w.length > row_width)
            throw common::InternalError("table field write does not match its rows");
        for (uint64_t r : w.rows) rows_end = std::max(rows_end, r + 1);
        any |= !w.rows.empty() && w.length > 0;
    }
    if (!any) return;
    // Measured to the end of the highest row rather than of its field, because strips read and
    // write whole rows.
    const uint64_t end = common::checked_add(
        data_start, common::checked_mul(rows_end, row_width, "table rows size"), "table data end");
    if (end > st.len())
        throw common::OsError("table data unit ends at byte " + std::to_string(end) + ", past the end of the file (" +
                              std::to_string(st.len()) + " bytes)");
    common::probe_writable(st, data_start);
    common::TaintOnFailure guard(taint);
    // Armed only after all checks have passed: from here on a failure may leave some cells
    // replaced and others not.
    guard.arm();
    for (const auto& w : writes) {
        const bool whole_rows = w.offset == 0 && w.length == row_width;
        size_t i = 0;
        while (i < w.rows.size()) {
            // Extends j over rows that follow each other directly. Rows may come in any order; a
            // repeated row starts a new run, so its later cell wins.
            size_t j = i + 1;
            while (j < w.rows.size() && w.rows[j] == w.rows[j - 1] + 1) ++j;
            // A short run of a narrow field is cut to its first cell and the rest is scanned
            // again, so 10 consecutive rows become 10 writes while 16 become a strip patch. Whole
            // rows are contiguous in the file, so a run of them goes out in one write.
            if (!whole_rows && j - i < kStripRun) j = i + 1;
            if (!whole_rows && j - i >= kStripRun) {
                patch_strips(st, data_start, row_width, w, i, j - i);
            } else {
                const uint64_t at = data_start + w.rows[i] * row_width + w.offset;
                st.write_all_at(at, std::span<const uint8_t>(w.text.data() + i * w.length, (j - i) * w.length));
            }
            i = j;
        }
    }
    guard.disarm();
}

bool writes_anything(const std::vector<FieldWrite>& writes) {
    for (const auto& w : writes)
        if (!w.rows.empty() && w.length > 0) return true;
    return false;
}

}  // namespace

void write_fields_at(const common::SharedStorage& storage, const common::Taint& taint, uint64_t data_start,
                     uint64_t row_width, const std::vector<FieldWrite>& writes) {
    if (!writes_anything(writes)) return;
    auto access = common::lock_file(storage);
    write_locked(common::open_storage(access), taint, data_start, row_width, writes);
}

void write_fields(const hdu::HDU& hdu, uint64_t row_width, const std::vector<FieldWrite>& writes) {
    if (!writes_anything(writes)) return;
    auto access = common::lock_file(hdu.files().storage);
    common::Storage& st = common::open_storage(access);
    // The data start is looked up with the lock already held, not before waiting for it, because
    // resizing an earlier HDU moves the later ones.
    write_locked(st, hdu.files().taint, hdu.offsets()->ds(), row_width, writes);
}

}  // namespace hdu_table::field_writes
