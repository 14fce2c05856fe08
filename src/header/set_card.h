// Setting a keyword in a card list: header[key] = value, set_comment and
// the Set steps of update. Pure functions on a card list (the caller's
// private copy, made under the card lock); nothing here locks, writes to
// disk or calls Python. Every refusal is a ValueError (KeyError for an
// absent card in apply_set_comment) raised before the list is touched.
//
// Value rendering (the on-card key s decides standard or HIERARCH cards):
//   bool     T / F right-aligned to column 30
//   int64_t  decimal right-aligned to column 30
//   BigInt   its exact digits, the same layout (refused when longer than
//            the card can hold)
//   double   shortest round-trip positional text right-aligned to column
//            30, or exponent text when the positional text does not fit
//   Complex  "(re, im)" from column 11 (exponent parts when positional
//            ones do not fit)
//   string   quoted, over CONTINUE cards when long (printable ASCII only)
//   None, Unsupported: refused with the unsupported-type message
// A comment given by the caller must be printable ASCII; one that cannot
// fit on its card is refused, never cut. New cards are 80 characters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "header/text.h"
#include "header/value.h"

namespace header {

class CardEditor;

// Messages of the Python-side split of an assigned value (a 2-tuple
// (value, comment) or a bare value); the binding layer raises them as
// ValueError.
inline constexpr const char* kTupleCommentNotStr = "second element of (value, comment) tuple must be a string";
inline constexpr const char* kTupleWrongLength = "tuple value must be (value, comment) \u2014 exactly 2 elements";

// The subscript-assignment key check of the header classes, on the lookup
// form: ValueError for a commentary key ("subscript assignment to
// commentary key ...") or a protected key ("... cannot be set directly;
// ..."). Returns the lookup form.
std::string check_settable_key(std::string_view user_key);

// Sets `user_key` to `value` in `cards`. `comment`: absent keeps the
// existing card's comment (the joined comments of its chain), "" removes
// it. Replaces the first card of the key with its CONTINUE chain in place,
// or inserts before END (appends without END). ValueError for a real or
// complex value with a NaN or infinite part. On failure `cards` is
// unchanged.
void apply_setitem(Cards& cards, std::string_view user_key, const HeaderValue& value,
                   const std::optional<std::string>& comment);
// The same on an editor (card_editor.h): what a batch of edits uses.
void apply_setitem(CardEditor& ed, std::string_view user_key, const HeaderValue& value,
                   const std::optional<std::string>& comment);

// The cards of a string value on a standard key: one card when the escaped
// value fits, else a first card and CONTINUE cards (no escaped quote pair is
// split). ValueError for a comment over 64 characters.
std::vector<std::string> build_string_value_cards(std::string_view on_card_key, std::string_view value,
                                                  std::string_view comment);
// The cards of a string value on a HIERARCH key.
std::vector<std::string> build_hierarch_string_cards(std::string_view on_card_key, std::string_view value,
                                                     std::string_view comment);
// "HIERARCH {s} = {value_text}" [+ " / {comment}"], padded to 80, or
// ValueError "HIERARCH card too long ...".
std::string assemble_hierarch_single(std::string_view on_card_key, std::string_view value_text,
                                     std::string_view comment);

// set_comment(key, comment): sets the key's parsed value again with the
// new comment. ValueError for commentary and protected keys (before the
// lookup) and for a valueless card; KeyError "'{}' not in header".
void apply_set_comment(Cards& cards, std::string_view user_key, std::string_view comment);
void apply_set_comment(CardEditor& ed, std::string_view user_key, std::string_view comment);

}  // namespace header
