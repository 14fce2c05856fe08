/*
 * Joins and splits runs of encoded rows without decoding a cell. A variable-length column's end
 * offsets count from the start of its own byte buffer, so joining shifts them up and cutting off
 * leading rows shifts them down. put_back is built on append, which lets a failed write return
 * what take_front removed, in the old order. The column list passed in must be the one the rows
 * were encoded against, as it decides how a column's bytes are split.
 */
#include "hdu_table_compressed/encoded_rows.h"

#include <iterator>

#include "common/errors.h"

namespace hdu_table_compressed {

uint64_t EncodedRows::bytes() const {
    uint64_t n = 0;
    // The 8-byte count and end entries are included, so an empty variable-length cell still weighs
    // 16 bytes.
    for (const auto& c : columns) n += c.bytes.size() + 8 * (c.counts.size() + c.ends.size());
    return n;
}

std::span<const uint8_t> EncodedRows::cell(size_t c, uint64_t r) const {
    const EncodedColumn& col = columns[c];
    // With ends {3, 3, 10}, row 1 is empty and row 2 is the 7 bytes from offset 3.
    const uint64_t start = r == 0 ? 0 : col.ends[r - 1];
    return std::span(col.bytes).subspan(start, col.ends[r] - start);
}

void EncodedRows::append(EncodedRows&& more, const std::vector<hdu_table::columns::Column>& cols) {
    if (more.columns.empty()) return;  // nothing held
    if (columns.empty()) {
        *this = std::move(more);
        return;
    }
    if (more.columns.size() != columns.size()) throw common::InternalError("encoded rows: column count differs");
    for (size_t c = 0; c < cols.size(); ++c) {
        EncodedColumn& a = columns[c];
        EncodedColumn& b = more.columns[c];
        if (cols[c].is_var()) {
            // Taken before the bytes are inserted below: with 10 bytes held, incoming ends {4, 6}
            // become {14, 16}.
            const uint64_t base = a.bytes.size();
            for (uint64_t& e : b.ends) e += base;
            a.counts.insert(a.counts.end(), b.counts.begin(), b.counts.end());
            a.ends.insert(a.ends.end(), b.ends.begin(), b.ends.end());
        }
        a.bytes.insert(a.bytes.end(), b.bytes.begin(), b.bytes.end());
    }
    rows += more.rows;
}

EncodedRows EncodedRows::take_front(uint64_t k, const std::vector<hdu_table::columns::Column>& cols) {
    k = std::min(k, rows);
    if (k == rows) {
        EncodedRows all = std::move(*this);
        *this = EncodedRows{};
        // The emptied object keeps its column count, so it has the same shape as after a partial
        // take.
        columns.resize(all.columns.size());
        return all;
    }
    EncodedRows front;
    front.rows = k;
    front.columns.resize(columns.size());
    for (size_t c = 0; c < cols.size(); ++c) {
        EncodedColumn& a = columns[c];
        EncodedColumn& f = front.columns[c];
        uint64_t cut;
        if (cols[c].is_var()) {
            // With ends {3, 3, 10} and k = 2 the cut is 3, and the remaining end becomes 7.
            cut = k == 0 ? 0 : a.ends[k - 1];
            f.counts.assign(a.counts.begin(), a.counts.begin() + k);
            f.ends.assign(a.ends.begin(), a.ends.begin() + k);
            a.counts.erase(a.counts.begin(), a.counts.begin() + k);
            a.ends.erase(a.ends.begin(), a.ends.begin() + k);
            for (uint64_t& e : a.ends) e -= cut;
        } else {
            cut = k * cols[c].width;
        }
        f.bytes.assign(a.bytes.begin(), a.bytes.begin() + cut);
        a.bytes.erase(a.bytes.begin(), a.bytes.begin() + cut);
    }
    rows -= k;
    return front;
}

void EncodedRows::put_back(EncodedRows&& front, const std::vector<hdu_table::columns::Column>& cols) {
    EncodedRows rest = std::move(*this);
    *this = std::move(front);
    append(std::move(rest), cols);
}

}  // namespace hdu_table_compressed
