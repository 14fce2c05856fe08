// Card builders: one 80-column card from a keyword, a value and an optional
// comment. Pure: no locks, no I/O, no Python.
//
// Layout: the keyword left-aligned in columns 1-8 (a longer keyword is not
// cut; the rest moves right), "= " in columns 9-10, then the value. An
// empty comment means no comment (never a lone slash). A comment stands
// with its "/" in column 32 when the card so far ends before column 32 and
// the comment fits there; otherwise " / comment" follows the value
// directly. A comment that does not fit on the card even then is refused
// with ValueError; it is never cut.
//
// The builders do not check their text: callers pass printable ASCII
// keywords, values and comments. A value that cannot fit on one card is
// refused with ValueError rather than cut.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace header {

// Integer right-aligned in columns 11-30 (plain decimal, "-" only).
std::string card_int(std::string_view keyword, int64_t value, std::string_view comment);
std::string card_uint(std::string_view keyword, uint64_t value, std::string_view comment);
// "T" or "F" in column 30.
std::string card_logical(std::string_view keyword, bool value, std::string_view comment);
// Quotes doubled, padded with blanks to at least 8 characters inside the
// quotes, opening quote in column 11.
std::string card_string(std::string_view keyword, std::string_view value, std::string_view comment);

// Any value text already rendered (a real, an integer of any size, a
// logical): right-aligned so that it ends in column 30, or longer.
std::string card_fixed_value(std::string_view keyword, std::string_view value_text, std::string_view comment);

// Appends the comment to a card under construction by the rule above and
// pads the card to 80 columns. ValueError when the comment cannot fit;
// `keyword` only names the key in the message. A string card of 31
// characters takes its slash in column 32 right after the closing quote; a
// value card of 31 characters takes " / ".
enum class CommentAt { ValueCard, StringCard };
std::string finish_card(std::string card, std::string_view keyword, std::string_view comment, CommentAt at);

// Blank-padded or cut to exactly 80 characters.
std::string pad_to_card(std::string_view text);

// ValueError "value for key '{}' is too long ({} chars) to fit in an
// 80-column card; at most {} chars fit".
[[noreturn]] void throw_value_too_long(std::string_view keyword, size_t length, size_t max_length);

}  // namespace header
