/*
 * Removes cards by key and appends commentary cards, with the work done on a CardEditor. The
 * overloads that take a plain list run the same edit inside edit_cards, so both forms follow one
 * rule. Deleting a key takes two calls: check_deletable_key turns the user's key into its lookup
 * form and refuses protected ones, then delete_item acts on that form without checking it again.
 */
#include "header/edit_cards.h"

#include <algorithm>
#include <vector>

#include "common/errors.h"
#include "header/builders.h"
#include "header/card_editor.h"
#include "header/cards.h"
#include "header/keywords.h"

namespace header {

namespace {

constexpr size_t kCommentaryText = 72;

std::vector<std::string> make_commentary_cards(std::string_view keyword, std::string_view text) {
    std::string prefix(keyword);
    // Pads the keyword to 8 columns so that the text starts in column 9; 8 + 72 fills an 80-byte
    // card.
    prefix.resize(std::max<size_t>(8, prefix.size()), ' ');
    std::vector<std::string> out;
    auto add = [&](std::string_view piece) {
        std::string card = pad_to_card(prefix + std::string(piece));
        card.resize(trim_right(card).size());
        out.push_back(std::move(card));
    };
    if (text.empty()) add({});
    for (size_t pos = 0; pos < text.size();) {
        // 150 ASCII characters give pieces of 72, 72 and 6.
        size_t n = utf8_cut(text.substr(pos), kCommentaryText);
        add(text.substr(pos, n));
        pos += n;
    }
    return out;
}

}  // namespace

bool delete_card_for_key(CardEditor& ed, std::string_view key) {
    auto at = ed.keyed_card(key);
    if (!at) return false;
    // Putting an empty list in place of the whole range takes the chain too, so no CONTINUE card
    // is left without its start.
    ed.replace(*at, find_chain_end(ed.cards(), *at), {});
    return true;
}

bool delete_card_for_key(Cards& cards, std::string_view key) {
    bool removed = false;
    edit_cards(cards, [&](CardEditor& ed) { removed = delete_card_for_key(ed, key); });
    return removed;
}

size_t delete_commentary_cards(CardEditor& ed, std::string_view keyword) { return ed.erase_commentary(keyword); }

size_t delete_commentary_cards(Cards& cards, std::string_view keyword) {
    size_t n = 0;
    edit_cards(cards, [&](CardEditor& ed) { n = ed.erase_commentary(keyword); });
    return n;
}

std::string check_deletable_key(std::string_view user_key) {
    // The protected test is case-sensitive, so the key is normalised first: "naxis2" becomes
    // NAXIS2 and is refused.
    std::string k = normalize_keyword(user_key);
    if (is_protected_key(k))
        throw common::ValueError("'" + k +
                                 "' is a protected keyword managed by skyloom and cannot be deleted directly; "
                                 "structural changes should go through the dedicated HDU APIs");
    return k;
}

void delete_item(CardEditor& ed, std::string_view k) {
    bool removed = is_commentary_keyword(k) ? ed.erase_commentary(k) > 0 : delete_card_for_key(ed, k);
    if (!removed) throw common::KeyError(not_in_header_message(k));
}

void delete_item(Cards& cards, std::string_view k) {
    edit_cards(cards, [&](CardEditor& ed) { delete_item(ed, k); });
}

void validate_commentary_text(std::string_view text) { require_printable_ascii(text, "commentary text"); }

void append_commentary_to_cards(CardEditor& ed, std::string_view keyword, std::string_view text) {
    std::vector<std::string> fresh = make_commentary_cards(keyword, text);
    // With COMMENT cards at 3 and 7 and END at 20, a new COMMENT goes in at 8, while a first
    // HISTORY goes in at 20 and pushes END down.
    size_t at = ed.cards().size();
    if (auto last = ed.last_commentary(keyword)) at = *last + 1;
    else if (auto end = ed.first_end()) at = *end;
    ed.replace(at, at, std::move(fresh));
}

void append_commentary_to_cards(Cards& cards, std::string_view keyword, std::string_view text) {
    edit_cards(cards, [&](CardEditor& ed) { append_commentary_to_cards(ed, keyword, text); });
}

}  // namespace header
