/*
 * Finds the first or last card of a sort by keeping ascending position lists beside the card list.
 * A query reads the hinted index while there is one; otherwise it looks in the lists and registers
 * cards from the front until the answer turns up. Registering parses a card into an Entry, and
 * that Entry later tells which lists hold its position, so the card's text is not needed again.
 * The registered cards are a prefix of the list, and entry i describes card i. An edit has to keep
 * both true.
 */
#include "header/card_editor.h"

#include <algorithm>
#include <limits>

#include "common/errors.h"
#include "header/key_index.h"
#include "header/keywords.h"

namespace header {

namespace {

void insert_sorted(std::vector<uint32_t>& v, uint32_t i) { v.insert(std::lower_bound(v.begin(), v.end(), i), i); }

// Room for n elements, growing geometrically (reserve alone would grow by
// exactly what one edit needs, a copy of the whole list per edit).
template <class V>
void make_room(V& v, size_t n) {
    // A list of capacity 100 that needs 101 places reserves 200, so a run of single insertions
    // copies it only at each doubling.
    if (n > v.capacity()) v.reserve(std::max(n, 2 * v.capacity()));
}

void erase_sorted(std::vector<uint32_t>& v, uint32_t i) {
    auto it = std::lower_bound(v.begin(), v.end(), i);
    if (it != v.end() && *it == i) v.erase(it);
}

}  // namespace

CardEditor::Kind CardEditor::commentary_kind(std::string_view keyword) {
    if (keyword == "COMMENT") return kComment;
    if (keyword == "HISTORY") return kHistory;
    return kBlankKeyword;
}

CardEditor::Entry CardEditor::entry_of(std::string_view card) {
    Entry e;
    const std::string_view r = trim_right(card);
    if (r.empty()) {
        e.kinds = 1u << kAllBlank;
        return e;
    }
    const std::string_view k = columns_1_8_trimmed(r);
    if (auto vk = value_key_of(r, k)) e.value_key = std::move(vk->form);
    if (auto kw = keyword_of(r); kw && !kw->empty() && !is_reserved_keyword(*kw)) e.keyed_key = normalize_keyword(*kw);
    if (r == "END") e.kinds |= 1u << kEnd;
    if (k == "COMMENT") e.kinds |= 1u << kComment;
    if (k == "HISTORY") e.kinds |= 1u << kHistory;
    if (card_matches_commentary_keyword(r, "")) e.kinds |= 1u << kBlankKeyword;
    return e;
}

// `append` is right only when i is above the registered positions; then a push at the back keeps
// the lists ascending.
void CardEditor::add(uint32_t i, const Entry& e, bool append) {
    auto put = [&](Positions& v) { append ? v.push_back(i) : insert_sorted(v, i); };
    if (e.value_key) put(by_value_key_[*e.value_key]);
    if (e.keyed_key) put(by_keyed_key_[*e.keyed_key]);
    for (int k = 0; k < kKinds; ++k)
        if (e.kinds & (1u << k)) put(kinds_[k]);
}

// `last`: i is the largest registered position, so it is the back of every
// list it is in.
void CardEditor::remove(uint32_t i, const Entry& e, bool last) {
    auto take = [&](Positions& v) { last ? v.pop_back() : erase_sorted(v, i); };
    auto take_key = [&](std::unordered_map<std::string, Positions>& m, const std::string& key) {
        auto it = m.find(key);
        take(it->second);
        // An emptied list goes together with its key, so a key found in the map has at least one
        // position and the queries may call front().
        if (it->second.empty()) m.erase(it);
    };
    if (e.value_key) take_key(by_value_key_, *e.value_key);
    if (e.keyed_key) take_key(by_keyed_key_, *e.keyed_key);
    for (int k = 0; k < kKinds; ++k)
        if (e.kinds & (1u << k)) take(kinds_[k]);
}

bool CardEditor::register_next() {
    const size_t i = entries_.size();
    if (i == cards_.size()) return false;
    if (i >= std::numeric_limits<uint32_t>::max()) throw common::InternalError("header of more than 2^32 cards");
    entries_.push_back(entry_of(cards_[i]));
    add(static_cast<uint32_t>(i), entries_.back(), true);
    return true;
}

// Works from the back, so that the position taken is the last in its lists and can be popped
// without a search.
void CardEditor::forget_from(size_t at) {
    while (entries_.size() > at) {
        remove(static_cast<uint32_t>(entries_.size() - 1), entries_.back(), true);
        entries_.pop_back();
    }
}

// The first position whose registration satisfies has() (which looks at
// the lists), registering cards until one does or none is left.
template <class Has>
std::optional<size_t> CardEditor::first_where(Has&& has) {
    for (;;) {
        if (auto at = has()) return at;
        if (!register_next()) return std::nullopt;
    }
}

std::optional<CardMatch> CardEditor::value_card(std::string_view key) {
    const std::string k(key);
    auto at = hint_.index ? from_hint(hint_.index->value_card(k)) : first_where([&]() -> std::optional<size_t> {
        auto it = by_value_key_.find(k);
        if (it == by_value_key_.end()) return std::nullopt;
        return it->second.front();
    });
    if (!at) return std::nullopt;
    std::string_view r = trim_right(cards_[*at]);
    return CardMatch{*at, r.substr(r.find('=') + 1)};
}

std::optional<size_t> CardEditor::keyed_card(std::string_view key) {
    if (hint_.index) return from_hint(hint_.index->keyed_card(key));
    const std::string k(key);
    return first_where([&]() -> std::optional<size_t> {
        auto it = by_keyed_key_.find(k);
        if (it == by_keyed_key_.end()) return std::nullopt;
        return it->second.front();
    });
}

bool CardEditor::all_blank_before(size_t at) {
    if (hint_.index) {
        // With cut_at 10 and cut_len 5, a first blank card at 17 in the hinted version stands at
        // 12 here, so the answer is true for `at` 13 and false for 12. One at 4 keeps its place.
        // One from 10 to 14 is not in this list and says nothing about blanks after it.
        const auto b = hint_.index->first_all_blank();
        const size_t cut_end = hint_.cut_at + hint_.cut_len;
        if (!b || *b >= cut_end) return b && from_hint(*b) < at;
        if (*b < hint_.cut_at) return *b < at;
        // The first one was cut out: none stands before the cut here.
        if (at <= hint_.cut_at) return false;
        // Past the cut the hint does not know: register.
    }
    while (entries_.size() < at && register_next()) {
    }
    return !kinds_[kAllBlank].empty() && kinds_[kAllBlank].front() < at;
}

std::optional<size_t> CardEditor::first_end() {
    if (hint_.index) return from_hint(hint_.index->first_end());
    return first_where([&]() -> std::optional<size_t> {
        if (kinds_[kEnd].empty()) return std::nullopt;
        return kinds_[kEnd].front();
    });
}

std::optional<size_t> CardEditor::last_commentary(std::string_view keyword) {
    if (hint_.index) {
        const auto& v = hint_.index->commentary_cards(keyword);
        if (v.empty()) return std::nullopt;
        return from_hint(v.back());
    }
    // The last match is known only once the whole list is registered; the first_where queries can
    // stop early.
    while (register_next()) {
    }
    const Positions& v = kinds_[commentary_kind(keyword)];
    if (v.empty()) return std::nullopt;
    return v.back();
}

// Registered positions [from, indexed) move by d (the cards there moved):
// the largest first when they rise, the smallest first when they fall, so
// every list stays ascending throughout.
void CardEditor::shift_registered(size_t from, std::ptrdiff_t d) {
    auto move = [&](Positions& v, uint32_t i) {
        *std::lower_bound(v.begin(), v.end(), i) = static_cast<uint32_t>(static_cast<std::ptrdiff_t>(i) + d);
    };
    auto shift = [&](size_t i) {
        const Entry& e = entries_[i];
        const auto p = static_cast<uint32_t>(i);
        if (e.value_key) move(by_value_key_.find(*e.value_key)->second, p);
        if (e.keyed_key) move(by_keyed_key_.find(*e.keyed_key)->second, p);
        for (int k = 0; k < kKinds; ++k)
            if (e.kinds & (1u << k)) move(kinds_[k], p);
    };
    // With positions {5, 6} and d = 1, moving 5 first would give {6, 6}, and the search for 6
    // would then hit the wrong element. Taking 6 first gives {5, 7} and then {6, 7}. For a
    // negative d it is the other way round.
    if (d > 0) {
        for (size_t i = entries_.size(); i-- > from;) shift(i);
    } else {
        for (size_t i = from; i < entries_.size(); ++i) shift(i);
    }
}

// Needs at <= end <= cards().size(). Replacing cards [3, 5) by three cards removes 2 and adds 3,
// so registrations from position 5 on move up by 1.
void CardEditor::replace(size_t at, size_t end, std::vector<std::string> fresh) {
    // The hint describes the list before this edit, so later queries must use the registered
    // lists.
    hint_.index = nullptr;
    const size_t removed = end - at;
    make_room(cards_, cards_.size() - removed + fresh.size());
    if (end <= entries_.size()) {
        // Inside the registered cards: re-register what changed and move
        // the registrations after it, instead of registering them again.
        if (cards_.size() - removed + fresh.size() > std::numeric_limits<uint32_t>::max())
            throw common::InternalError("header of more than 2^32 cards");
        // Parsing and reserving come before a registration is touched; if either throws, cards and
        // registrations are as they were.
        std::vector<Entry> next;
        next.reserve(fresh.size());
        for (const auto& c : fresh) next.push_back(entry_of(c));
        make_room(entries_, entries_.size() - removed + fresh.size());
        // The old positions have to go before later ones are shifted, or a falling position could
        // meet one still in the same list. Registered cards may follow, hence the search instead
        // of a pop.
        for (size_t i = at; i < end; ++i) remove(static_cast<uint32_t>(i), entries_[i], false);
        if (removed == fresh.size()) {
            // Same count: nothing moves.
            for (size_t j = 0; j < fresh.size(); ++j) {
                cards_[at + j] = std::move(fresh[j]);
                entries_[at + j] = std::move(next[j]);
                add(static_cast<uint32_t>(at + j), entries_[at + j], false);
            }
            return;
        }
        shift_registered(end, static_cast<std::ptrdiff_t>(fresh.size()) - static_cast<std::ptrdiff_t>(removed));
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at),
                       entries_.begin() + static_cast<std::ptrdiff_t>(end));
        entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(next.begin()),
                        std::make_move_iterator(next.end()));
        for (size_t j = 0; j < fresh.size(); ++j)
            add(static_cast<uint32_t>(at + j), entries_[at + j], false);
    } else {
        // The edit reaches past the registered cards: registrations before `at` stay, the others
        // are dropped and made again when a query needs them.
        forget_from(std::min(at, entries_.size()));
    }
    cards_.erase(cards_.begin() + static_cast<std::ptrdiff_t>(at), cards_.begin() + static_cast<std::ptrdiff_t>(end));
    cards_.insert(cards_.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(fresh.begin()),
                  std::make_move_iterator(fresh.end()));
}

size_t CardEditor::erase_commentary(std::string_view keyword) {
    hint_.index = nullptr;
    while (register_next()) {
    }
    // A copy, because forget_from() below pops positions out of the list this is taken from.
    const Positions v = kinds_[commentary_kind(keyword)];
    if (v.empty()) return 0;
    const size_t n = v.size();
    std::vector<bool> gone(cards_.size(), false);
    for (uint32_t i : v) gone[i] = true;
    // Cards before the first removed one do not move, so their registrations stay valid.
    forget_from(v.front());
    // Closes the gaps in one pass and keeps the order: of cards 0 to 4 with 1 and 3 gone, card 2
    // moves to 1, card 4 to 2, and w ends at 3, the new size.
    size_t w = 0;
    for (size_t i = 0; i < cards_.size(); ++i) {
        if (gone[i]) continue;
        if (w != i) cards_[w] = std::move(cards_[i]);
        ++w;
    }
    cards_.resize(w);
    return n;
}

}  // namespace header
