/*
 * Reads values, comments and commentary texts out of a card list. A lookup normalizes the user's
 * key, branches on commentary or value key, finds the card and reads its value together with the
 * CONTINUE cards that belong to it. The lookup templates are written once against a small set of
 * overloads, such as find_value_card and commentary_texts: those for a plain list scan the cards,
 * those for a snapshot start from its index. Both are meant to answer alike for the same cards, so
 * a rule changed in one overload has to be changed in the other.
 */
#include "header/cards.h"

#include <unordered_map>
#include <unordered_set>

#include "common/errors.h"
#include "header/key_index.h"
#include "header/keywords.h"
#include "header/snapshot.h"
#include "header/values.h"

namespace header {

namespace {

std::string_view from_column_9(std::string_view s) { return s.size() > 8 ? s.substr(8) : std::string_view(); }

// The value field of a CONTINUE card (column 9 on of the right-trimmed
// card), or absent for any other card.
std::optional<std::string_view> continue_field(std::string_view card) {
    std::string_view r = trim_right(card);
    if (r.size() < 8 || r.substr(0, 8) != "CONTINUE") return std::nullopt;
    return r.substr(8);
}

// Whether a member whose value text is `v` continues to the next card: a
// quoted string whose text, trailing blanks removed, ends in "&".
bool string_continues(std::string_view v) {
    if (!is_quoted(v)) return false;
    std::string_view inner = trim_right(v.substr(1, v.size() - 2));
    return !inner.empty() && inner.back() == '&';
}

// Walks the chain of the keyed card i whose value field is `field`, calling
// member(value_text, comment) for the card and each CONTINUE card that
// continues it. Returns the index just after the chain. The one chain rule.
template <class F>
size_t walk_chain(const Cards& cards, size_t i, std::string_view field, F&& member) {
    // With 'ab&' on card 4 and a CONTINUE card holding 'cd' at 5, member runs twice and the result
    // is 6. A missing or unquoted continuation ends the chain, and the "&" before it stays part of
    // the text.
    auto [v, c] = split_value_comment(field);
    member(v, c);
    size_t b = i;
    while (string_continues(v) && b + 1 < cards.size()) {
        auto next = continue_field(cards[b + 1]);
        if (!next) break;
        auto [nv, nc] = split_value_comment(*next);
        if (!is_quoted(nv)) break;
        ++b;
        v = nv;
        member(nv, nc);
    }
    return b + 1;
}

bool is_blank_keyword_card(std::string_view card) {
    std::string_view r = trim_right(card);
    return r.size() > 8 && trim(r.substr(0, 8)).empty();
}

}  // namespace

// `key` must already be in lookup form, since it is compared as it stands with the form
// value_key_of gives. When a key is repeated, the first card wins.
std::optional<CardMatch> find_card_for_key(const Cards& cards, std::string_view key) {
    for (size_t i = 0; i < cards.size(); ++i) {
        std::string_view r = trim_right(cards[i]);
        if (r.empty()) continue;
        auto vk = value_key_of(r, columns_1_8_trimmed(r));
        if (vk && vk->form == key) return CardMatch{i, vk->field};
    }
    return std::nullopt;
}

// The result is greater than i on each path, which filter_protected_cards relies on to move
// forward.
size_t find_chain_end(const Cards& cards, size_t i) {
    if (i >= cards.size()) return i + 1;
    std::string_view r = trim_right(cards[i]);
    std::string_view field;
    // A walk may start on a CONTINUE card; its field then begins in column 9 and not after an "=".
    if (auto cf = continue_field(r)) {
        field = *cf;
    } else {
        size_t eq = r.find('=');
        if (eq == std::string_view::npos) return i + 1;
        field = r.substr(eq + 1);
    }
    return walk_chain(cards, i, field, [](std::string_view, std::string_view) {});
}

// The first member fixes the type. A quoted one opens a string that later members extend: 'ab&'
// followed by 'cd' gives abcd, and comments x and y join as "x y". An unquoted one is a chain of
// one card, so the joining branch runs for strings only.
ParsedValue parse_value_with_continue(const Cards& cards, size_t i, std::string_view field) {
    ParsedValue out;
    bool first = true;
    std::string s;
    bool is_string = false;
    walk_chain(cards, i, field, [&](std::string_view v, std::string_view c) {
        if (first) {
            first = false;
            is_string = is_quoted(v);
            if (is_string) s = extract_fits_string(v);
            else out.value = parse_value_text(v);
        } else {
            s.pop_back();  // the member before ended in "&" (the chain rule)
            s += extract_fits_string(v);
        }
        if (!c.empty()) {
            if (!out.comment.empty()) out.comment += ' ';
            out.comment += c;
        }
    });
    // Decided by the flag and not by the text in s, so that an empty string is still stored as a
    // string value.
    if (is_string) out.value = std::move(s);
    return out;
}

std::vector<std::string> unique_keys_in_order(const Cards& cards) {
    std::vector<std::string> keys;
    std::unordered_set<std::string> seen;
    for (const auto& card : cards) {
        auto kw = keyword_of(card);
        if (!kw || *kw == "END" || *kw == "CONTINUE") continue;
        // Spellings that normalize alike count as one key, listed at its first place and in the
        // spelling found there.
        if (seen.insert(normalize_keyword(*kw)).second) keys.push_back(std::move(*kw));
    }
    return keys;
}

std::vector<std::string> collect_commentary_texts(const Cards& cards, std::string_view keyword) {
    std::vector<std::string> texts;
    for (const auto& card : cards) {
        std::string_view r = trim_right(card);
        if (columns_1_8_trimmed(r) == keyword) texts.emplace_back(from_column_9(r));
    }
    return texts;
}

std::vector<std::string> collect_blank_commentary_texts(const Cards& cards) {
    std::vector<std::string> texts;
    for (const auto& card : cards)
        if (is_blank_keyword_card(card)) texts.emplace_back(from_column_9(trim_right(card)));
    return texts;
}

bool card_matches_commentary_keyword(std::string_view card, std::string_view keyword) {
    if (keyword.empty()) return is_blank_keyword_card(card);
    return columns_1_8_trimmed(trim_right(card)) == keyword;
}

Cards filter_protected_cards(const Cards& cards) {
    Cards out;
    out.reserve(cards.size());
    for (size_t i = 0; i < cards.size();) {
        auto kw = keyword_of(cards[i]);
        if (kw && is_protected_key(*kw)) {
            // The whole chain is skipped, so that no CONTINUE card of a dropped value is left
            // without its start.
            i = find_chain_end(cards, i);
            continue;
        }
        out.push_back(cards[i]);
        ++i;
    }
    return out;
}

// A repeated key keeps its first place but takes the last value and comment: A=1, B=2, A=3 gives A
// with 3, then B with 2. find_card_for_key differs here, as it returns the first card. Keys are
// told apart by their spelling on the card, without normalize_keyword.
HeaderDict parse_header_dict(const Cards& cards) {
    HeaderDict d;
    std::unordered_map<std::string, size_t> position;
    // The list is created with its first text, so a kind of commentary that does not occur stays
    // absent instead of empty.
    auto add_text = [](std::optional<std::vector<std::string>>& list, std::string_view text) {
        if (!list) list.emplace();
        list->emplace_back(text);
    };
    for (size_t i = 0; i < cards.size(); ++i) {
        std::string_view r = trim_right(cards[i]);
        if (r.empty()) continue;
        std::string_view k = columns_1_8_trimmed(r);
        if (k.empty()) {
            add_text(d.blank, from_column_9(r));
            continue;
        }
        // CONTINUE cards are read through the card that starts their chain. The loop still
        // advances by one card, so it meets them again and must pass over them.
        if (k == "END" || k == "CONTINUE") continue;
        if (k == "COMMENT" || k == "HISTORY") {
            add_text(k == "COMMENT" ? d.comment : d.history, from_column_9(r));
            continue;
        }
        size_t eq = r.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = k;
        if (k == "HIERARCH") {
            // In "HIERARCH AB CD = 5" the "=" is at index 15, so the 7 characters from index 8 are
            // taken and trimmed to "AB CD".
            key = eq >= 8 ? trim(r.substr(8, eq - 8)) : std::string_view();
            if (key.empty()) continue;
        }
        ParsedValue pv = parse_value_with_continue(cards, i, r.substr(eq + 1));
        auto [it, inserted] = position.emplace(std::string(key), d.entries.size());
        if (inserted) {
            d.entries.push_back(DictEntry{std::string(key), std::move(pv.value), std::move(pv.comment)});
        } else {
            d.entries[it->second].value = std::move(pv.value);
            d.entries[it->second].comment = std::move(pv.comment);
        }
    }
    return d;
}

std::string not_in_header_message(std::string_view key) { return cat("'", key, "' not in header"); }

namespace {

// The card of a key's value in `cards` (index position or scan).
CardMatch match_at(const Cards& cards, size_t i) {
    // Expects a card with an "=". The index gives only a position, so the value field is cut again
    // here, after the first "=".
    std::string_view r = trim_right(cards[i]);
    return CardMatch{i, r.substr(r.find('=') + 1)};
}

std::optional<CardMatch> find_value_card(const Cards& cards, std::string_view k) { return find_card_for_key(cards, k); }

std::optional<CardMatch> find_value_card(const hdu::CardSnapshot& snap, std::string_view k) {
    auto i = index_of(snap).value_card(k);
    if (!i) return std::nullopt;
    return match_at(snap.cards(), *i);
}

std::vector<std::string> commentary_texts(const Cards& cards, std::string_view k) {
    return k.empty() ? collect_blank_commentary_texts(cards) : collect_commentary_texts(cards, k);
}

std::vector<std::string> commentary_texts(const hdu::CardSnapshot& snap, std::string_view k) {
    std::vector<std::string> texts;
    for (uint32_t i : index_of(snap).commentary_cards(k)) texts.emplace_back(from_column_9(trim_right(snap.cards()[i])));
    return texts;
}

// Stops at the first match and copies no text, unlike commentary_texts.
bool has_commentary(const Cards& cards, std::string_view k) {
    if (k.empty()) {
        for (const auto& card : cards)
            if (is_blank_keyword_card(card)) return true;
        return false;
    }
    for (const auto& card : cards)
        if (keyword_of(card) == k) return true;
    return false;
}

bool has_commentary(const hdu::CardSnapshot& snap, std::string_view k) { return index_of(snap).has_commentary(k); }

// Parses the chain on each call; the snapshot overload hands out a reference from value_at, which
// lookup_item_in copies into its result.
HeaderValue value_of(const Cards& cards, const CardMatch& m) {
    return parse_value_with_continue(cards, m.index, m.field).value;
}
const HeaderValue& value_of(const hdu::CardSnapshot& snap, const CardMatch& m) { return value_at(snap, m.index, m.field); }

const Cards& cards_of(const Cards& cards) { return cards; }
const Cards& cards_of(const hdu::CardSnapshot& snap) { return snap.cards(); }

// The item reads, once for a plain list (a scan per call) and once for a
// published version (through its index).
template <class Source>
std::optional<ItemValue> lookup_item_in(const Source& src, std::string_view user_key) {
    std::string k = normalize_keyword(user_key);
    if (is_commentary_keyword(k)) {
        auto texts = commentary_texts(src, k);
        // A commentary keyword without cards counts as absent, not as an item with an empty list.
        if (texts.empty()) return std::nullopt;
        std::optional<ItemValue> item(std::in_place);
        item->texts = std::move(texts);
        return item;
    }
    auto m = find_value_card(src, k);
    if (!m) return std::nullopt;
    std::optional<ItemValue> item(std::in_place);
    item->value = value_of(src, *m);
    return item;
}

template <class Source>
ItemValue get_item_in(const Source& src, std::string_view user_key) {
    auto item = lookup_item_in(src, user_key);
    if (!item) throw common::KeyError(not_in_header_message(normalize_keyword(user_key)));
    return std::move(*item);
}

template <class Source>
bool contains_key_in(const Source& src, std::string_view user_key) {
    std::string k = normalize_keyword(user_key);
    if (is_commentary_keyword(k)) return has_commentary(src, k);
    return find_value_card(src, k).has_value();
}

template <class Source>
std::string comment_of_in(const Source& src, std::string_view user_key) {
    // Comes before the lookup, so a commentary key raises ValueError whether or not such a card
    // exists.
    check_comment_of_key(user_key);
    std::string k = normalize_keyword(user_key);
    auto m = find_value_card(src, k);
    if (!m) throw common::KeyError(not_in_header_message(k));
    // The comment is put together from the whole chain, so comments on CONTINUE cards are
    // included.
    return parse_value_with_continue(cards_of(src), m->index, m->field).comment;
}

}  // namespace

std::optional<ItemValue> lookup_item(const Cards& cards, std::string_view user_key) {
    return lookup_item_in(cards, user_key);
}
std::optional<ItemValue> lookup_item(const hdu::CardSnapshot& snap, std::string_view user_key) {
    return lookup_item_in(snap, user_key);
}

ItemValue get_item(const Cards& cards, std::string_view user_key) { return get_item_in(cards, user_key); }
ItemValue get_item(const hdu::CardSnapshot& snap, std::string_view user_key) { return get_item_in(snap, user_key); }

bool contains_key(const Cards& cards, std::string_view user_key) { return contains_key_in(cards, user_key); }
bool contains_key(const hdu::CardSnapshot& snap, std::string_view user_key) { return contains_key_in(snap, user_key); }

void check_comment_of_key(std::string_view user_key) {
    if (is_commentary_keyword(normalize_keyword(user_key)))
        throw common::ValueError("comment_of() is not defined for commentary keys (COMMENT/HISTORY/blank)");
}

std::string comment_of(const Cards& cards, std::string_view user_key) { return comment_of_in(cards, user_key); }
std::string comment_of(const hdu::CardSnapshot& snap, std::string_view user_key) { return comment_of_in(snap, user_key); }

std::vector<std::pair<std::string, ItemValue>> header_items(const Cards& cards) {
    std::vector<std::pair<std::string, ItemValue>> items;
    // Each key costs another lookup in the plain list, so the work grows with keys times cards.
    for (auto& key : unique_keys_in_order(cards)) {
        auto item = lookup_item(cards, key);
        // The key is moved only after the lookup has used it. If the lookup finds nothing, the key
        // still keeps its place, with a default item.
        items.emplace_back(std::move(key), item ? std::move(*item) : ItemValue{});
    }
    return items;
}

}  // namespace header
