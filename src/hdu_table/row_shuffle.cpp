/*
 * Changes the row width of a table in place, inserting or cutting a field's bytes one strip of
 * rows at a time through two buffers. Widening works from the last strip back and narrowing from
 * the first forward, so a write never covers rows still to be read. Reversing either loop would
 * destroy unread rows.
 */
#include "hdu_table/row_shuffle.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/errors.h"

namespace hdu_table::row_shuffle {

namespace {

constexpr uint64_t kStripBytes = 1 << 20;

// One read or write of a row rewrite, its failure named by the operation.
template <class Io>
void labelled(std::string_view op, Io&& io) {
    try {
        io();
    } catch (const common::OsError& e) {
        // Strips already written are not rolled back, so after a failure the rows may be partly in
        // the old width and partly in the new.
        throw common::OsError(std::string(op) + ": row rewrite failed: " + e.what() + "; close + reopen");
    }
}

}  // namespace

void insert_field_into_rows(common::Storage& st, uint64_t data_start, uint64_t nrows, uint64_t old_width,
                             uint64_t new_width, uint64_t offset, std::span<const uint8_t> field,
                             std::string_view op) {
    if (nrows == 0) return;
    const uint64_t w = new_width - old_width;
    // `field` holds w bytes for each row, in row order. An offset equal to old_width is allowed
    // and appends the field.
    if (field.size() != nrows * w || offset > old_width) throw common::InternalError("row field insert plan is inconsistent");
    // As many rows as fit in kStripBytes at the wider width, but at least one: 1000-byte rows give
    // strips of 1048.
    const uint64_t strip = std::min(nrows, std::max<uint64_t>(1, kStripBytes / std::max<uint64_t>(new_width, 1)));
    std::vector<uint8_t> old_rows(static_cast<size_t>(strip * old_width));
    std::vector<uint8_t> new_rows(static_cast<size_t>(strip * new_width));
    // For widths 10 and 14, a strip starting at row 100 is written from byte 1400 on, while the
    // unread rows end at byte 1000.
    for (uint64_t b = nrows; b > 0;) {
        const uint64_t k = std::min(strip, b);
        const uint64_t a = b - k;
        labelled(op, [&] {
            st.read_exact_at(data_start + a * old_width, std::span<uint8_t>(old_rows.data(), k * old_width));
        });
        for (uint64_t r = 0; r < k; ++r) {
            const uint8_t* src = old_rows.data() + r * old_width;
            uint8_t* dst = new_rows.data() + r * new_width;
            std::copy(src, src + offset, dst);
            std::copy(field.begin() + (a + r) * w, field.begin() + (a + r + 1) * w, dst + offset);
            std::copy(src + offset, src + old_width, dst + offset + w);
        }
        labelled(op, [&] {
            st.write_all_at(data_start + a * new_width, std::span<const uint8_t>(new_rows.data(), k * new_width));
        });
        b = a;
    }
}

void remove_field_from_rows(common::Storage& st, uint64_t data_start, uint64_t nrows, uint64_t old_width,
                             uint64_t new_width, uint64_t cut_start, uint64_t cut_end, std::string_view op) {
    if (nrows == 0) return;
    // The order of the cut's ends is tested first, so the subtraction cannot wrap.
    if (cut_end < cut_start || cut_end > old_width || old_width - (cut_end - cut_start) != new_width)
        throw common::InternalError("row field removal plan is inconsistent");
    const uint64_t strip = std::min(nrows, std::max<uint64_t>(1, kStripBytes / std::max<uint64_t>(old_width, 1)));
    std::vector<uint8_t> old_rows(static_cast<size_t>(strip * old_width));
    std::vector<uint8_t> new_rows(static_cast<size_t>(strip * new_width));
    // Each strip's write ends at or before the old position of the next strip. The bytes after the
    // last narrowed row are left untouched.
    for (uint64_t a = 0; a < nrows; a += strip) {
        const uint64_t k = std::min(strip, nrows - a);
        labelled(op, [&] {
            st.read_exact_at(data_start + a * old_width, std::span<uint8_t>(old_rows.data(), k * old_width));
        });
        for (uint64_t r = 0; r < k; ++r) {
            const uint8_t* src = old_rows.data() + r * old_width;
            uint8_t* dst = new_rows.data() + r * new_width;
            std::copy(src, src + cut_start, dst);
            // Cutting 3 to 7 from a 10-byte row joins bytes 0-2 and 7-9 into 6.
            std::copy(src + cut_end, src + old_width, dst + cut_start);
        }
        // A cut of the whole row leaves width zero and nothing to write.
        if (k * new_width > 0)
            labelled(op, [&] {
                st.write_all_at(data_start + a * new_width, std::span<const uint8_t>(new_rows.data(), k * new_width));
            });
    }
}

}  // namespace hdu_table::row_shuffle
