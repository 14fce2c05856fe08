// Where the cards of each lookup key stand in one card list, so that a
// lookup costs what it returns instead of a pass over the header. Built in
// one pass by exactly the rules of the card-list functions in cards.h (the
// value card of find_card_for_key, the commentary texts, contains_key), so
// an answer through the index equals the answer of the scan.
//
// Pure: no locks, no I/O, no Python. Immutable after construction; safe to
// share between threads. Positions refer to the list it was built from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "header/text.h"

namespace header {

// Hashes std::string and std::string_view alike, so a lookup by view
// builds no string.
struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using KeyPositions = std::unordered_map<std::string, uint32_t, KeyHash, std::equal_to<>>;

class KeyIndex {
public:
    explicit KeyIndex(const Cards& cards);

    // The position find_card_for_key(cards, lookup_key) gives.
    std::optional<size_t> value_card(std::string_view lookup_key) const;

    // Positions, in order, of the cards whose texts header[key] lists for a
    // commentary key ("COMMENT", "HISTORY" or "" for the blank keyword).
    const std::vector<uint32_t>& commentary_cards(std::string_view keyword) const;

    // contains_key for a commentary key: a card whose keyword is exactly
    // COMMENT / HISTORY (a HIERARCH card of that name counts), or a
    // blank-keyword card with text.
    bool has_commentary(std::string_view keyword) const;

    // Lookup form -> position of its value card, for every key that has one.
    const KeyPositions& value_cards() const { return value_; }

    // The answers card_editor.h needs before its first change: the first
    // card whose keyword (keyword_of, neither empty nor reserved) has lookup
    // form `key`, "=" or not; the first END card; the first all-blank card.
    std::optional<size_t> keyed_card(std::string_view lookup_key) const;
    std::optional<size_t> first_end() const { return first_end_; }
    std::optional<size_t> first_all_blank() const { return first_all_blank_; }

private:
    KeyPositions value_;
    // Cards a keyword finds that no value lookup finds by that form (a
    // keyword card without "=", a HIERARCH card without a name): rare.
    KeyPositions keyed_only_;
    std::vector<uint32_t> comment_, history_, blank_;
    bool comment_keyword_ = false, history_keyword_ = false;
    std::optional<size_t> first_end_, first_all_blank_;
};

// The lookup form under which find_card_for_key finds card `r` (a
// right-trimmed card whose trimmed columns 1-8 are `k`), and the value
// field after its first "=": absent for a card no key finds. The one rule
// shared by the scan and the index.
struct ValueKey {
    std::string form;
    std::string_view field;
};
std::optional<ValueKey> value_key_of(std::string_view r, std::string_view k);

}  // namespace header
