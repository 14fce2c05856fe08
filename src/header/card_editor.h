// An editable card list that finds the cards the edit rules look for
// (set_card.h, edit_cards.h) without a pass over the whole list per edit,
// so a batch of edits costs the header's size plus what each edit changes.
//
// Each query answers exactly as the scan it replaces:
//   value_card        find_card_for_key (cards.h)
//   keyed_card        the first card whose keyword (keyword_of) is neither
//                     empty nor reserved and has lookup form `key`; no "="
//                     needed (the card header[key] = v replaces and
//                     del header[key] removes)
//   all_blank_before  whether an all-blank card stands before a position
//   first_end         the first card whose right-trimmed text is "END"
//   last_commentary   the last card card_matches_commentary_keyword takes
//
// How: until its first change, an editor made from a published version
// answers from that version's key index (IndexHint), so a single edit
// costs what it changes. After that, the cards [0, indexed) are
// registered in per-key position lists;
// a query registers further cards only until it finds its answer. An edit
// inside the registered cards re-registers the cards it replaced and, when
// the count changes, moves the positions registered after it (integer
// updates, no keyword parsing); an edit past them forgets nothing before
// it. Appending before END and replacing values, the common edits, cost
// what they change; an insertion or removal in the middle costs a move of
// the positions after it, as the card list's own move does.
//
// Pure: no locks, no I/O, no Python. Not thread-safe: one owner (a
// transaction's private copy or a staged batched edit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "header/cards.h"
#include "header/key_index.h"
#include "header/text.h"

namespace header {

// The key index of a published version the edited list was taken from:
// the list is that version's cards without the `cut_len` cards at
// `cut_at` (the blank room before END a transaction takes out).
struct IndexHint {
    const KeyIndex* index = nullptr;
    size_t cut_at = 0;
    size_t cut_len = 0;
};

class CardEditor {
public:
    explicit CardEditor(Cards cards = {}, IndexHint hint = {}) : cards_(std::move(cards)), hint_(hint) {}

    const Cards& cards() const { return cards_; }
    Cards take() && {
        forget_from(0);
        return std::move(cards_);
    }

    std::optional<CardMatch> value_card(std::string_view key);
    std::optional<size_t> keyed_card(std::string_view key);
    bool all_blank_before(size_t at);
    std::optional<size_t> first_end();
    // `keyword`: "COMMENT", "HISTORY" or "" (blank-keyword cards with text).
    std::optional<size_t> last_commentary(std::string_view keyword);

    // Replaces cards [at, end) by `fresh` (an insertion when at == end, a
    // removal when `fresh` is empty). The list's room is reserved before
    // it changes, so an edit cannot stop half way.
    void replace(size_t at, size_t end, std::vector<std::string> fresh);
    // Removes every card last_commentary(keyword) would consider; returns
    // how many went.
    size_t erase_commentary(std::string_view keyword);

private:
    enum Kind : uint8_t { kAllBlank, kEnd, kComment, kHistory, kBlankKeyword, kKinds };
    using Positions = std::vector<uint32_t>;  // ascending
    struct Entry {
        std::optional<std::string> value_key;  // the lookup form find_card_for_key finds it by
        std::optional<std::string> keyed_key;  // the lookup form keyed_card finds it by
        uint8_t kinds = 0;                     // bit set of Kind
    };

    static Entry entry_of(std::string_view card);
    void add(uint32_t i, const Entry& e, bool append);
    void remove(uint32_t i, const Entry& e, bool last);
    bool register_next();
    void forget_from(size_t at);
    void shift_registered(size_t from, std::ptrdiff_t d);
    template <class Has>
    std::optional<size_t> first_where(Has&& has);
    Positions& kind_list(Kind k) { return kinds_[k]; }
    static Kind commentary_kind(std::string_view keyword);
    // A position of the hinted version as a position of this list.
    size_t from_hint(size_t p) const { return p >= hint_.cut_at + hint_.cut_len ? p - hint_.cut_len : p; }
    std::optional<size_t> from_hint(std::optional<size_t> p) const {
        return p ? std::optional<size_t>(from_hint(*p)) : std::nullopt;
    }

    Cards cards_;
    IndexHint hint_;  // dropped at the first change
    std::vector<Entry> entries_;  // one per registered card: entries_.size() == indexed
    std::unordered_map<std::string, Positions> by_value_key_, by_keyed_key_;
    Positions kinds_[kKinds];
};

// Runs edit(CardEditor&) on `cards` (moved in and back, also when edit
// throws), the editor answering from `hint` until its first change.
template <class Edit>
void edit_cards(Cards& cards, IndexHint hint, Edit&& edit) {
    CardEditor editor(std::move(cards), hint);
    struct Back {
        Cards& cards;
        CardEditor& editor;
        ~Back() { cards = std::move(editor).take(); }
    } back{cards, editor};
    edit(editor);
}

template <class Edit>
void edit_cards(Cards& cards, Edit&& edit) {
    edit_cards(cards, IndexHint{}, std::forward<Edit>(edit));
}

}  // namespace header
