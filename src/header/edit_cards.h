// Removing cards and appending commentary cards. Pure functions on a card
// list (the caller's private copy made under the card lock, or a staged
// edit list); nothing here locks, writes to disk or calls Python.
#pragma once

#include <string>
#include <string_view>

#include "header/text.h"

namespace header {

// Each edit comes twice: on a plain list, and on an editor (card_editor.h)
// for a batch of edits, which finds its cards without a pass per edit.
class CardEditor;

// Removes the first card whose keyword has lookup form `key` (no "="
// needed; blank, END, COMMENT, HISTORY and CONTINUE cards are passed over)
// together with its CONTINUE chain. False, list unchanged, when none.
bool delete_card_for_key(Cards& cards, std::string_view key);
bool delete_card_for_key(CardEditor& ed, std::string_view key);

// Removes every card matching the commentary keyword ("COMMENT",
// "HISTORY", or "" for blank-keyword cards that carry text). Returns how
// many cards went.
size_t delete_commentary_cards(Cards& cards, std::string_view keyword);
size_t delete_commentary_cards(CardEditor& ed, std::string_view keyword);

// The delete-key check of the header classes, on the lookup form:
// ValueError "'{}' is a protected keyword managed by skyloom and cannot be
// deleted directly; ..." (END included). Returns the lookup form.
std::string check_deletable_key(std::string_view user_key);

// del header[key] on a card list, after check_deletable_key: every card of
// a commentary key, or the first card of any other key with its chain.
// KeyError "'{}' not in header" when nothing was removed (list unchanged).
void delete_item(Cards& cards, std::string_view lookup_key);
void delete_item(CardEditor& ed, std::string_view lookup_key);

// ValueError "commentary text contains non-printable character (0x..);
// FITS restricts cards to ASCII 0x20-0x7E" at the first character outside
// 0x20-0x7E (its code point; UTF-8 text is decoded for the message).
void validate_commentary_text(std::string_view text);

// Appends `text` as commentary cards of `keyword` ("COMMENT", "HISTORY" or
// ""): 72 characters of text per card (a cut never splits a UTF-8
// character), each card stored right-trimmed; the empty text makes one
// bare card. Placed after the last card of that keyword, else before END,
// else at the end. The text is not validated here.
void append_commentary_to_cards(Cards& cards, std::string_view keyword, std::string_view text);
void append_commentary_to_cards(CardEditor& ed, std::string_view keyword, std::string_view text);

}  // namespace header
