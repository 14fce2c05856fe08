/*
 * Edits the header cards when a column is inserted or removed, and fills the end of the data with
 * blanks. For a removal, drop_column has to run before renumber_and_shift, or two sets of cards
 * would carry the same number; for an insertion, renumbering first frees the number that
 * new_column_cards uses.
 */
#include "hdu_ascii_table/column_edit.h"

#include <algorithm>
#include <charconv>

#include "common/checked.h"
#include "common/errors.h"
#include "common/keywords.h"
#include "common/text.h"
#include "header/builders.h"
#include "header/column_cards.h"

namespace hdu_ascii_table::edit {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// The TBCOL card of column `column` holding `value` + `shift`. The card list
// keeps cards without their trailing blanks; the value is read from the
// 80-column card they stand for, so "TBCOL2  = 5" is the value 5.
std::string shifted_tbcol(const std::string& stored, uint64_t column, int64_t shift) {
    // Padding also guarantees that substr(10, 20), the fixed value field, exists on a short stored
    // card.
    const std::string card = header::pad_to_card(stored);
    std::string_view text = std::string_view(card).substr(10, 20);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    std::string_view digits = text;
    // std::from_chars accepts a minus sign but no plus sign, so "+12" would fail without this.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        throw common::ValueError("TBCOL value '" + std::string(text) + "' is not an integer");
    const int64_t moved = value + shift;
    // TBCOL counts from 1: a value of 3 shifted by -3 gives 0 and is refused.
    if (moved <= 0)
        throw common::ValueError("TBCOL value would shift below 1 (" + std::to_string(value) + " + " +
                                 std::to_string(shift) + " = " + std::to_string(moved) + ")");
    return common::strip_trailing_blanks(header::card_int("TBCOL" + num(column), moved, "starting column of field"));
}

}  // namespace

void renumber_and_shift(Cards& cards, uint64_t index, int delta, int64_t shift) {
    if (delta != 1 && delta != -1) throw common::InternalError("renumber delta must be +/-1");
    const uint64_t first = index + 1;
    for (auto& card : cards) {
        auto cc = header::column_card(card, header::kColumnKeywordPrefixes);
        if (!cc) continue;
        // With index 1, an insertion turns column 2 into 3 and leaves 1 alone; a removal turns 3
        // into 2 and skips 2, the removed column itself.
        if (delta == 1 ? cc->column < first : cc->column <= first) continue;
        const uint64_t to = delta == 1 ? cc->column + 1 : cc->column - 1;
        // A zero shift only renames the card, so its value is not parsed.
        if (cc->prefix == "TBCOL" && shift != 0) card = shifted_tbcol(card, to, shift);
        else card = header::renamed_column_card(card, cc->prefix, to);
    }
}

void drop_column(Cards& cards, uint64_t column) {
    header::drop_column_cards(cards, column, header::kColumnKeywordPrefixes);
}

// Index and offset count from 0, the cards from 1: index 2 and offset 10 give TTYPE3 and TBCOL3 =
// 11.
Cards new_column_cards(const write_setup::AsciiWriteColumn& c, uint64_t index, uint64_t offset) {
    const std::string n = num(index + 1);
    Cards out;
    out.push_back(common::strip_trailing_blanks(header::card_string("TTYPE" + n, c.name, "label for column")));
    out.push_back(common::strip_trailing_blanks(
        header::card_uint("TBCOL" + n, offset + 1, "starting column of field")));
    out.push_back(common::strip_trailing_blanks(
        header::card_string("TFORM" + n, write_setup::write_tform_text(c), "data format of column")));
    if (c.tzero) out.push_back(common::strip_trailing_blanks(write_setup::unsigned_offset_card(index + 1, *c.tzero)));
    if (c.unit) out.push_back(common::strip_trailing_blanks(
        header::card_string("TUNIT" + n, *c.unit, "physical unit of column")));
    return out;
}

// FITS blocks are 2880 bytes, so 3000 bytes of data get 2760 blanks after them, and exactly 2880
// get none.
void blank_block_tail(common::Storage& st, uint64_t data_start, uint64_t data_size) {
    const uint64_t padded = common::padded_to_block(data_size, "ASCII table data size");
    if (padded == data_size) return;
    const std::vector<uint8_t> blanks(static_cast<size_t>(padded - data_size), uint8_t(' '));
    st.write_all_at(data_start + data_size, blanks);
}

}  // namespace hdu_ascii_table::edit
