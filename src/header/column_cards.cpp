/*
 * Recognises header cards that belong to one table column and edits a card list in place when
 * columns come or go. The renumbering and dropping passes both rest on the same keyword parser, so
 * they agree on which cards belong to a column. For a deletion, drop the column's cards before
 * renumbering; afterwards the next column's cards already carry the freed number and would be
 * dropped too.
 */
#include "header/column_cards.h"

#include <algorithm>
#include <charconv>

#include "common/errors.h"
#include "common/keywords.h"
#include "header/builders.h"

namespace header {

std::optional<ColumnCard> column_card(std::string_view card, std::span<const std::string_view> prefixes) {
    if (card.size() < 8) return std::nullopt;
    std::string_view key = card.substr(0, 8);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    for (std::string_view p : prefixes) {
        // A keyword equal to the bare prefix is passed over too, so the digits checked below are
        // never empty.
        if (key.size() <= p.size() || key.substr(0, p.size()) != p) continue;
        const std::string_view digits = key.substr(p.size());
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec != std::errc() || n == 0) continue;
        // The prefix views the caller's list, not the card, so it stays valid while the card is
        // overwritten.
        return ColumnCard{p, n};
    }
    return std::nullopt;
}

std::string renamed_column_card(std::string_view card, std::string_view prefix, uint64_t column) {
    std::string key = std::string(prefix) + std::to_string(column);
    // TTYPE999 just fits; TTYPE1000 has nine characters and is refused.
    if (key.size() > 8)
        throw common::ValueError("column keyword " + key + " does not fit in 8 characters (FITS tables hold at most "
                                 "999 columns)");
    key.resize(8, ' ');
    return key + std::string(card.size() > 8 ? card.substr(8) : std::string_view());
}

void renumber_column_cards(std::vector<std::string>& cards, uint64_t index, int delta,
                           std::span<const std::string_view> prefixes) {
    if (delta != 1 && delta != -1) throw common::InternalError("renumber delta must be +/-1");
    const uint64_t first = index + 1;
    for (auto& card : cards) {
        auto cc = column_card(card, prefixes);
        // With index 2, an insertion moves columns 3 and up, while a deletion moves 4 and up,
        // leaving column 3 itself untouched.
        if (!cc || (delta == 1 ? cc->column < first : cc->column <= first)) continue;
        card = renamed_column_card(card, cc->prefix, delta == 1 ? cc->column + 1 : cc->column - 1);
    }
}

void drop_column_cards(std::vector<std::string>& cards, uint64_t column, std::span<const std::string_view> prefixes) {
    std::erase_if(cards, [&](const std::string& c) {
        auto cc = column_card(c, prefixes);
        return cc && cc->column == column;
    });
}

void insert_cards_before_end(std::vector<std::string>& cards, const std::vector<std::string>& added) {
    // Counting down with the test before the decrement ends cleanly at zero, also for an empty
    // list.
    for (size_t i = cards.size(); i-- > 0;) {
        if (cards[i].size() >= 3 && cards[i].compare(0, 3, "END") == 0) {
            cards.insert(cards.begin() + static_cast<std::ptrdiff_t>(i), added.begin(), added.end());
            return;
        }
    }
    throw common::ValueError("header missing END card");
}

void set_int_card(std::vector<std::string>& cards, std::string_view keyword, int64_t value,
                  std::string_view comment) {
    for (auto& card : cards) {
        if (card.size() >= 8 && common::card_keyword(card) == keyword) {
            // The card is rebuilt whole, so its old comment gives way to the one passed in.
            card = card_int(keyword, value, comment);
            while (!card.empty() && card.back() == ' ') card.pop_back();
            return;
        }
    }
    throw common::ValueError("header missing required keyword " + std::string(keyword));
}

}  // namespace header
