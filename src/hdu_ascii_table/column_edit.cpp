#include "hdu_ascii_table/column_edit.h"

#include <algorithm>
#include <charconv>

#include "common/checked.h"
#include "common/errors.h"
#include "common/keywords.h"
#include "header/builders.h"
#include "header/column_cards.h"

namespace hdu_ascii_table::edit {

namespace {

constexpr uint64_t kStripBytes = 1 << 20;

std::string trimmed(std::string card) {
    while (!card.empty() && card.back() == ' ') card.pop_back();
    return card;
}

std::string num(uint64_t v) { return std::to_string(v); }

// The TBCOL card of column `column` holding `value` + `shift`.
std::string shifted_tbcol(const std::string& card, uint64_t column, int64_t shift) {
    if (card.size() < 30) throw common::ValueError("header card too short for TBCOL: \"" + card + "\"");
    std::string_view text = std::string_view(card).substr(10, 20);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        throw common::ValueError("TBCOL value '" + std::string(text) + "' is not an integer");
    const int64_t moved = value + shift;
    if (moved <= 0)
        throw common::ValueError("TBCOL value would shift below 1 (" + std::to_string(value) + " + " +
                                 std::to_string(shift) + " = " + std::to_string(moved) + ")");
    return trimmed(header::card_int("TBCOL" + num(column), moved, "starting column of field"));
}

}  // namespace

void renumber_and_shift(Cards& cards, uint64_t index, int delta, int64_t shift) {
    if (delta != 1 && delta != -1) throw common::InternalError("renumber delta must be +/-1");
    const uint64_t first = index + 1;
    for (auto& card : cards) {
        auto cc = header::column_card(card, header::kColumnKeywordPrefixes);
        if (!cc) continue;
        if (delta == 1 ? cc->column < first : cc->column <= first) continue;
        const uint64_t to = delta == 1 ? cc->column + 1 : cc->column - 1;
        if (cc->prefix == "TBCOL" && shift != 0) card = shifted_tbcol(card, to, shift);
        else card = header::renamed_column_card(card, cc->prefix, to);
    }
}

void drop_column(Cards& cards, uint64_t column) {
    header::drop_column_cards(cards, column, header::kColumnKeywordPrefixes);
}

Cards new_column_cards(const write_setup::AsciiWriteColumn& c, uint64_t index, uint64_t offset) {
    const std::string n = num(index + 1);
    Cards out;
    out.push_back(trimmed(header::card_string("TTYPE" + n, c.name, "label for column")));
    out.push_back(trimmed(header::card_uint("TBCOL" + n, offset + 1, "starting column of field")));
    out.push_back(trimmed(header::card_string("TFORM" + n, write_setup::write_tform_text(c), "data format of column")));
    if (c.tzero) out.push_back(trimmed(write_setup::unsigned_offset_card(index + 1, *c.tzero)));
    if (c.unit) out.push_back(trimmed(header::card_string("TUNIT" + n, *c.unit, "physical unit of column")));
    return out;
}

void insert_cards_before_end(Cards& cards, const Cards& added) {
    for (size_t i = cards.size(); i-- > 0;) {
        if (cards[i].size() >= 3 && cards[i].compare(0, 3, "END") == 0) {
            cards.insert(cards.begin() + static_cast<std::ptrdiff_t>(i), added.begin(), added.end());
            return;
        }
    }
    throw common::ValueError("header missing END card");
}

void update_int_card(Cards& cards, const std::string& keyword, uint64_t value) {
    const char* comment = keyword == "TFIELDS" ? "number of columns" : "width of table in bytes";
    for (auto& card : cards) {
        if (card.size() >= 8 && common::card_keyword(card) == keyword) {
            card = trimmed(header::card_uint(keyword, value, comment));
            return;
        }
    }
    throw common::ValueError("header missing required keyword " + keyword);
}

void rewrite_rows_for_insert(common::Storage& st, uint64_t data_start, uint64_t nrows, uint64_t old_width,
                             uint64_t new_width, uint64_t offset, std::span<const uint8_t> field) {
    if (nrows == 0) return;
    const uint64_t w = new_width - old_width;
    if (field.size() != nrows * w || offset > old_width) throw common::InternalError("column insert plan is inconsistent");
    const uint64_t strip = std::min(nrows, std::max<uint64_t>(1, kStripBytes / std::max<uint64_t>(new_width, 1)));
    std::vector<uint8_t> old_rows(static_cast<size_t>(strip * old_width));
    std::vector<uint8_t> new_rows(static_cast<size_t>(strip * new_width));
    for (uint64_t b = nrows; b > 0;) {
        const uint64_t k = std::min(strip, b);
        const uint64_t a = b - k;
        st.read_exact_at(data_start + a * old_width, std::span<uint8_t>(old_rows.data(), k * old_width));
        for (uint64_t r = 0; r < k; ++r) {
            const uint8_t* src = old_rows.data() + r * old_width;
            uint8_t* dst = new_rows.data() + r * new_width;
            std::copy(src, src + offset, dst);
            std::copy(field.begin() + (a + r) * w, field.begin() + (a + r + 1) * w, dst + offset);
            std::copy(src + offset, src + old_width, dst + offset + w);
        }
        st.write_all_at(data_start + a * new_width, std::span<const uint8_t>(new_rows.data(), k * new_width));
        b = a;
    }
}

void rewrite_rows_for_delete(common::Storage& st, uint64_t data_start, uint64_t nrows, uint64_t old_width,
                             uint64_t new_width, uint64_t cut_start, uint64_t cut_end) {
    if (nrows == 0) return;
    if (cut_end < cut_start || cut_end > old_width || old_width - (cut_end - cut_start) != new_width)
        throw common::InternalError("column delete plan is inconsistent");
    const uint64_t strip = std::min(nrows, std::max<uint64_t>(1, kStripBytes / std::max<uint64_t>(old_width, 1)));
    std::vector<uint8_t> old_rows(static_cast<size_t>(strip * old_width));
    std::vector<uint8_t> new_rows(static_cast<size_t>(strip * new_width));
    for (uint64_t a = 0; a < nrows; a += strip) {
        const uint64_t k = std::min(strip, nrows - a);
        st.read_exact_at(data_start + a * old_width, std::span<uint8_t>(old_rows.data(), k * old_width));
        for (uint64_t r = 0; r < k; ++r) {
            const uint8_t* src = old_rows.data() + r * old_width;
            uint8_t* dst = new_rows.data() + r * new_width;
            std::copy(src, src + cut_start, dst);
            std::copy(src + cut_end, src + old_width, dst + cut_start);
        }
        if (k * new_width)
            st.write_all_at(data_start + a * new_width, std::span<const uint8_t>(new_rows.data(), k * new_width));
    }
}

void blank_block_tail(common::Storage& st, uint64_t data_start, uint64_t data_size) {
    const uint64_t padded = common::padded_to_block(data_size, "ASCII table data size");
    if (padded == data_size) return;
    const std::vector<uint8_t> blanks(static_cast<size_t>(padded - data_size), uint8_t(' '));
    st.write_all_at(data_start + data_size, blanks);
}

}  // namespace hdu_ascii_table::edit
