// Reading a header's card list: finding the card of a key, reading its
// value across CONTINUE cards, commentary texts, the key listing and the
// whole-header dictionary. Pure: no locks, no I/O, no Python; nothing here
// throws except the KeyError/ValueError of the item reads that name it.
//
// Cards may be held padded to 80 columns or right-trimmed; every function
// accepts both and none assumes a length.
//
// CONTINUE chains: one rule serves reading, replacing and deleting. The
// chain of a keyed card is the card and the CONTINUE cards that continue
// its string: a member continues to the next card when its value is a
// quoted string whose text (trailing blanks removed) ends in "&", and the
// next card is a CONTINUE card (right-trimmed, at least 8 characters,
// starting with "CONTINUE") whose value from column 9 is a quoted string.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hdu/snapshot.h"
#include "header/text.h"
#include "header/value.h"

namespace header {

struct CardMatch {
    size_t index;
    std::string_view field;  // the text after the card's first "=", right-trimmed; a view into the card
};

// The first card whose keyword has lookup form `key` and that holds a "=":
// blank, END, COMMENT, HISTORY and CONTINUE cards are passed over, a
// HIERARCH card is matched by its name. Absent when no card matches.
std::optional<CardMatch> find_card_for_key(const Cards& cards, std::string_view key);

// Index just after card i and its CONTINUE chain (i + 1 when card i has no
// chain, no "=" or no string value).
size_t find_chain_end(const Cards& cards, size_t i);

struct ParsedValue {
    HeaderValue value;
    std::string comment;  // comments of a chain joined by single blanks
};

// The value of card i from its value field (the text after its first
// "="): a quoted string joined over its CONTINUE chain (each member's final
// "&" dropped), T/F, complex, integer, real, None for an empty field, or
// the raw text.
ParsedValue parse_value_with_continue(const Cards& cards, size_t i, std::string_view field);

// Keywords in card order, each once by lookup form, with the letter case
// of its first card; all-blank cards, END and CONTINUE are left out, so
// COMMENT, HISTORY and the empty keyword appear once each.
std::vector<std::string> unique_keys_in_order(const Cards& cards);

// Texts (column 9 on, right-trimmed, leading blanks kept) of the cards
// whose trimmed columns 1-8 are exactly `keyword` ("COMMENT" or "HISTORY").
std::vector<std::string> collect_commentary_texts(const Cards& cards, std::string_view keyword);
// Texts of the blank-keyword cards that carry text.
std::vector<std::string> collect_blank_commentary_texts(const Cards& cards);
// COMMENT/HISTORY: trimmed columns 1-8 exactly `keyword`; the empty
// keyword: blank columns 1-8 with text after them (all-blank cards do not
// match).
bool card_matches_commentary_keyword(std::string_view card, std::string_view keyword);

// The cards without those whose keyword, exactly as on the card, is
// protected (each with its CONTINUE chain); all-blank cards stay.
Cards filter_protected_cards(const Cards& cards);

// The whole-header dictionary: key -> (value, comment) in order of first
// appearance (a later card of the same key replaces the value and comment
// in place), then the COMMENT, HISTORY and blank-keyword text lists, each
// present only when at least one such card was seen.
struct DictEntry {
    std::string key;  // letter case of the card; a HIERARCH name for HIERARCH cards
    HeaderValue value;
    std::string comment;
};
struct HeaderDict {
    std::vector<DictEntry> entries;
    std::optional<std::vector<std::string>> comment;
    std::optional<std::vector<std::string>> history;
    std::optional<std::vector<std::string>> blank;
};
HeaderDict parse_header_dict(const Cards& cards);

// ---- Item reads of the header classes (any user key) ----------------------

// What header[key] gives: the value of a key's card, or for a commentary
// key (COMMENT, HISTORY, the empty key) the list of its texts.
struct ItemValue {
    HeaderValue value;                              // when texts is absent
    std::optional<std::vector<std::string>> texts;  // commentary keys only
};

// "'{}' not in header" with the lookup form.
std::string not_in_header_message(std::string_view key);

// Each item read comes twice with one answer: on a plain card list (a scan
// per call, for staged lists) and on a published version (through its key
// index: the cost of what it returns).

// header[key]: the texts of a commentary key (empty list -> absent) or the
// value of the key's card. Absent when there is none.
std::optional<ItemValue> lookup_item(const Cards& cards, std::string_view user_key);
std::optional<ItemValue> lookup_item(const hdu::CardSnapshot& snap, std::string_view user_key);
// lookup_item, or KeyError "'{}' not in header".
ItemValue get_item(const Cards& cards, std::string_view user_key);
ItemValue get_item(const hdu::CardSnapshot& snap, std::string_view user_key);
// key in header.
bool contains_key(const Cards& cards, std::string_view user_key);
bool contains_key(const hdu::CardSnapshot& snap, std::string_view user_key);

// ValueError "comment_of() is not defined for commentary keys
// (COMMENT/HISTORY/blank)" for a commentary key; nothing otherwise.
void check_comment_of_key(std::string_view user_key);
// The comment of the key's card ("" when none): the commentary check,
// then KeyError "'{}' not in header" when absent.
std::string comment_of(const Cards& cards, std::string_view user_key);
std::string comment_of(const hdu::CardSnapshot& snap, std::string_view user_key);

// (key, value) for every key of unique_keys_in_order, all read from this
// one card list. A listed key that has no value to read (a keyword card
// without "=") gives None instead of failing the listing.
std::vector<std::pair<std::string, ItemValue>> header_items(const Cards& cards);

}  // namespace header
