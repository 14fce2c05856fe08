#include "header/edit_cards.h"

#include <algorithm>
#include <vector>

#include "common/errors.h"
#include "header/builders.h"
#include "header/cards.h"
#include "header/keywords.h"

namespace header {

namespace {

constexpr size_t kCommentaryText = 72;

std::vector<std::string> make_commentary_cards(std::string_view keyword, std::string_view text) {
    std::string prefix(keyword);
    prefix.resize(std::max<size_t>(8, prefix.size()), ' ');
    std::vector<std::string> out;
    auto add = [&](std::string_view piece) {
        std::string card = pad_to_card(prefix + std::string(piece));
        card.resize(trim_right(card).size());
        out.push_back(std::move(card));
    };
    if (text.empty()) add({});
    for (size_t pos = 0; pos < text.size();) {
        size_t n = utf8_cut(text.substr(pos), kCommentaryText);
        add(text.substr(pos, n));
        pos += n;
    }
    return out;
}

}  // namespace

bool delete_card_for_key(Cards& cards, std::string_view key) {
    for (size_t i = 0; i < cards.size(); ++i) {
        auto kw = keyword_of(cards[i]);
        if (!kw || kw->empty() || is_reserved_keyword(*kw)) continue;
        if (normalize_keyword(*kw) != key) continue;
        size_t end = find_chain_end(cards, i);
        cards.erase(cards.begin() + static_cast<std::ptrdiff_t>(i), cards.begin() + static_cast<std::ptrdiff_t>(end));
        return true;
    }
    return false;
}

size_t delete_commentary_cards(Cards& cards, std::string_view keyword) {
    size_t before = cards.size();
    std::erase_if(cards, [&](const std::string& card) { return card_matches_commentary_keyword(card, keyword); });
    return before - cards.size();
}

std::string check_deletable_key(std::string_view user_key) {
    std::string k = normalize_keyword(user_key);
    if (is_protected_key(k))
        throw common::ValueError("'" + k +
                                 "' is a protected keyword managed by skyloom and cannot be deleted directly; "
                                 "structural changes should go through the dedicated HDU APIs");
    return k;
}

void delete_item(Cards& cards, std::string_view k) {
    bool removed = is_commentary_keyword(k) ? delete_commentary_cards(cards, k) > 0 : delete_card_for_key(cards, k);
    if (!removed) throw common::KeyError(not_in_header_message(k));
}

void validate_commentary_text(std::string_view text) { require_printable_ascii(text, "commentary text"); }

void append_commentary_to_cards(Cards& cards, std::string_view keyword, std::string_view text) {
    std::vector<std::string> fresh = make_commentary_cards(keyword, text);
    size_t at = cards.size();
    bool found = false;
    for (size_t i = cards.size(); i-- > 0;)
        if (card_matches_commentary_keyword(cards[i], keyword)) {
            at = i + 1;
            found = true;
            break;
        }
    if (!found)
        for (size_t i = 0; i < cards.size(); ++i)
            if (trim_right(cards[i]) == "END") {
                at = i;
                break;
            }
    cards.insert(cards.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(fresh.begin()),
                 std::make_move_iterator(fresh.end()));
}

}  // namespace header
