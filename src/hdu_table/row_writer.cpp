/*
 * Encodes prepared input cells into table rows in a staging buffer and writes them to storage
 * batch by batch. first_text_fault and write_table_data both take their batch size from
 * rows_per_batch, so a fault search made before the write divides the rows as the write does. The
 * other functions serve changes around the rows: one shifts a byte range towards the end of the
 * file, the rest edit a card list in memory and touch no storage.
 */
#include "hdu_table/row_writer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>

#include "common/checked.h"
#include "common/errors.h"
#include "common/text.h"
#include "header/builders.h"
#include "header/cards.h"
#include "header/rewrite.h"

namespace hdu_table::write_fixed {

namespace {


// Rows encoded together, column by column: a block that stays in the
// first-level cache while every column's pass runs over it.
constexpr uint64_t kCacheBlock = 32768;

// Encodes rows [first, first + g) of the input into `buf` (g rows of
// `row_width` bytes, FITS layout), one cache-sized block of rows at a time.
void encode_batch(const RowInput& in, uint8_t* buf, uint64_t first, uint64_t g, uint64_t row_width) {
    // A selection of no rows (a mask with no True entry) brings no buffer.
    if (g == 0) return;
    // With layout_matches set, the one copy below takes whole rows from the first source and
    // ignores base_offset, so that source must exist and its row_stride must equal row_width.
    // Otherwise the rows start as zeros, and bytes that no column's encoding fills stay zero.
    const auto& cols = *in.columns;
    if (in.layout_matches) {
        const ColumnSource& s = in.sources.front();
        std::memcpy(buf, s.data + first * s.row_stride, static_cast<size_t>(g * row_width));
    } else {
        std::memset(buf, 0, static_cast<size_t>(g * row_width));
    }
    // Rows of 100 bytes give blocks of 327 rows; rows wider than kCacheBlock give 0 from the
    // division, which is raised to 1 so that the loop advances.
    const uint64_t block = std::max<uint64_t>(1, kCacheBlock / std::max<uint64_t>(row_width, 1));
    for (uint64_t b = 0; b < g; b += block) {
        const uint64_t n = std::min(block, g - b);
        uint8_t* rows = buf + b * row_width;
        for (size_t i = 0; i < cols.size(); ++i) {
            if (in.layout_matches) {
                apply_in_place_transform(rows, in.transforms[i], cols[i].offset, n, row_width);
                continue;
            }
            const ColumnSource& s = in.sources[i];
            // The source row is counted from the start of the input (first + b), while `rows`
            // already points at the block's first row inside the batch buffer.
            encode_cells(in.transforms[i], s.data + s.base_offset + (first + b) * s.row_stride, s.row_stride,
                         rows + cols[i].offset, row_width, n, cols[i].name, first + b);
        }
    }
}

}  // namespace

void encode_rows(const RowInput& in, uint8_t* buf, uint64_t first, uint64_t g, uint64_t row_width) {
    encode_batch(in, buf, first, g, row_width);
}

uint64_t rows_per_batch(uint64_t row_width, uint64_t nrows) {
    const uint64_t w = std::max<uint64_t>(row_width, 1);
    // A width of 300 gives 1048576 / 300 = 3495 rows. The outer max below keeps the result at 1
    // even for nrows 0, because callers divide by it and use it as a loop step.
    const uint64_t b = w > common::kChunkSize ? 1 : common::kChunkSize / w;
    return std::max<uint64_t>(1, std::min(b, nrows));
}

std::optional<std::string> first_text_fault(const RowInput& in, uint64_t nrows, uint64_t row_width,
                                            const std::vector<uint64_t>* table_rows) {
    const uint64_t batch = rows_per_batch(row_width, nrows);
    std::optional<std::tuple<uint64_t, size_t, NonAscii>> best;
    const auto& cols = *in.columns;
    for (size_t i = 0; i < cols.size(); ++i) {
        if (!in.transforms[i].is_text()) continue;
        const ColumnSource& s = in.sources[i];
        auto f = find_non_ascii(in.transforms[i], s.data + s.base_offset, s.row_stride, nrows);
        if (!f) continue;
        // Ordered by batch, then by column. With batches of 100 rows, a fault at row 90 of column
        // 3 has key (0, 3) and beats one at row 150 of column 0 with key (1, 0).
        auto key = std::make_tuple(f->row / batch, i, *f);
        if (!best || std::tie(std::get<0>(key), std::get<1>(key)) < std::tie(std::get<0>(*best), std::get<1>(*best)))
            best = key;
    }
    if (!best) return std::nullopt;
    NonAscii at = std::get<2>(*best);
    // Translated only now: the batch number in the key had to come from the input row, not from
    // the table row it lands in.
    if (table_rows) at.row = (*table_rows)[at.row];
    return non_ascii_message(cols[std::get<1>(*best)].name, at);
}

void write_table_data(const RowInput& in, const common::SharedStorage& storage, uint64_t offset, uint64_t nrows,
                      uint64_t row_width, const common::Taint& taint) {
    if (nrows == 0) return;
    const uint64_t batch = rows_per_batch(row_width, nrows);
    // Not zeroed here: every batch is fully written by encode_batch.
    const size_t buf_size = static_cast<size_t>(common::checked_mul(batch, row_width, "table batch size"));
    // At least one byte is allocated, since zero-width rows make buf_size 0.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[std::max<size_t>(buf_size, 1)]);
    auto access = common::lock_file(storage);
    common::Storage& st = common::open_storage(access);
    const uint64_t end = common::checked_add(offset, common::checked_mul(nrows, row_width, "table rows"), "table end");
    const uint64_t len = st.len();
    if (end > len)
        throw common::OsError("table data unit ends at byte " + std::to_string(end) + ", past the end of the file (" +
                              std::to_string(len) + " bytes)");
    common::probe_writable(st, offset);
    for (uint64_t s = 0; s < nrows; s += batch) {
        const uint64_t g = std::min(batch, nrows - s);
        encode_batch(in, buf.get(), s, g, row_width);
        // Zero-width rows are still encoded, but there are no bytes to write.
        if (row_width == 0) continue;
        try {
            st.write_all_at(offset + s * row_width, std::span<const uint8_t>(buf.get(), g * row_width));
        } catch (const common::OsError& e) {
            // Set before the rethrow, because earlier batches or part of this one may already have
            // changed the file.
            common::set_taint(taint);
            throw common::OsError(std::string("write error during table write: ") + e.what());
        }
    }
}

void move_bytes_up(const common::SharedStorage& storage, uint64_t from, uint64_t to, uint64_t length,
                   std::string_view label) {
    if (length == 0 || from == to) return;
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(length, common::kChunkSize)));
    uint64_t left = length;
    while (left > 0) {
        const uint64_t n = std::min<uint64_t>(left, buf.size());
        // Reduced before use, so `left` is the offset of the chunk being moved. With 1 MiB chunks,
        // a length of 2.5 MiB moves the chunks at 1.5 MiB and 0.5 MiB, then the remaining 0.5 MiB
        // at 0. As `to` lies above `from`, each write covers only source bytes that were already
        // read; going forwards would destroy unread ones.
        left -= n;
        // Taken anew for each chunk, so the lock is free between chunks and the caller must keep
        // other users away from the range until the move is complete.
        auto access = common::lock_file(storage);
        common::Storage& st = common::open_storage(access);
        try {
            std::span<uint8_t> chunk(buf.data(), static_cast<size_t>(n));
            st.read_exact_at(from + left, chunk);
            st.write_all_at(to + left, chunk);
        } catch (const common::OsError& e) {
            throw common::OsError(std::string(label) + ": " + e.what() + "; close + reopen");
        }
    }
}

void set_pcount_in_cards(common::Cards& cards, uint64_t value) {
    std::string card = common::strip_trailing_blanks(header::card_uint("PCOUNT", value, "size of special data area"));
    if (auto m = header::find_card_for_key(cards, "PCOUNT")) {
        cards[m->index] = std::move(card);
        return;
    }
    size_t at;
    // Inserting at the index of TFIELDS pushes that card down one place. The fallback index is
    // clamped to the last card, and is 0 for an empty list.
    if (auto t = header::find_card_for_key(cards, "TFIELDS")) at = t->index;
    else at = std::min(header::end_card_index(cards), cards.size() > 0 ? cards.size() - 1 : 0);
    cards.insert(cards.begin() + static_cast<std::ptrdiff_t>(at), std::move(card));
}

void raise_vla_tform_max_in_cards(common::Cards& cards, uint64_t column_number, char heap_letter, char letter,
                                  uint64_t max_count, bool always) {
    const std::string key = "TFORM" + std::to_string(column_number);
    auto m = header::find_card_for_key(cards, key);
    if (!m) return;
    // The declared maximum lies in the quoted value; a comment never counts.
    const std::string card = common::parse_string_keyword(cards, key).value_or("");
    uint64_t existing = 0;
    const size_t open = card.find('(');
    const size_t close = card.rfind(')');
    // Both parentheses are needed, in the right order; otherwise the card counts as declaring no
    // maximum.
    const bool declared = open != std::string::npos && close != std::string::npos && close > open;
    if (!declared && !always) return;
    if (declared) {
        std::string_view t(card.data() + open + 1, close - open - 1);
        while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        uint64_t v = 0;
        // Accepts blanks around the number and one leading plus sign: '( +12 )' gives 12. Empty
        // text, a character other than a digit or a value beyond 64 bits leaves `existing` at 0,
        // so max_count decides alone.
        bool ok = !t.empty();
        for (char c : t) {
            if (c < '0' || c > '9') { ok = false; break; }
            auto m10 = common::mul_u64(v, 10);
            auto a = m10 ? common::add_u64(*m10, static_cast<uint64_t>(c - '0')) : std::nullopt;
            if (!a) { ok = false; break; }
            v = *a;
        }
        if (ok) existing = v;
    }
    const uint64_t n = std::max(existing, max_count);
    if (declared && !always && n == existing) return;
    // The whole value is rebuilt from the arguments, so the caller's letters replace those on the
    // card. With letters P and E, a declared 30 and a max_count of 45 give '1PE(45)'; a max_count
    // of 20 keeps 30, and the card is rewritten only under `always`.
    std::string tform("1");
    tform.push_back(heap_letter);
    tform.push_back(letter);
    tform.append("(").append(std::to_string(n)).push_back(')');
    cards[m->index] = common::strip_trailing_blanks(header::card_string(key, tform, "data format of column"));
}

void set_x_vla_tform_maxlen_in_cards(common::Cards& cards, uint64_t column_number, char heap_letter,
                                     uint64_t max_count) {
    // Passing true for `always` means that a card without a declared maximum gains one.
    raise_vla_tform_max_in_cards(cards, column_number, heap_letter, 'X', max_count, true);
}

}  // namespace hdu_table::write_fixed
