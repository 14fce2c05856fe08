// Keyword forms of the card codec. Pure: no locks, no I/O, no Python.
//
// A key has three forms: the user key (as passed), the lookup form
// (normalize_keyword: every comparison of a key with a card uses it) and
// the on-card form (storage_keyword: keeps the letter case of long keys,
// which are written as HIERARCH keywords).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace header {

// Trimmed; a key of at most 8 bytes without a blank is upper-cased, any
// other has its white-space runs collapsed to one blank and is upper-cased.
// Only a-z change case.
std::string normalize_keyword(std::string_view key);
// Like normalize_keyword, but a long key (more than 8 bytes or containing a
// blank after the trim) keeps its letter case.
std::string storage_keyword(std::string_view key);
// Whether an on-card key is written after "HIERARCH " (longer than 8 bytes
// or containing a blank).
bool is_hierarch_key(std::string_view on_card_key);

// The keyword of a card: absent for an all-blank card; otherwise columns
// 1-8 of the right-trimmed card, trimmed; for "HIERARCH" the trimmed name
// between column 9 and the first "=" (or "HIERARCH" itself when the card has
// no "=" or the name is empty). Letter case as on the card. Blank columns
// 1-8 with text after them give the empty keyword.
std::optional<std::string> keyword_of(std::string_view card);

// "END", "COMMENT", "HISTORY", "CONTINUE": the keywords that never hold a
// settable value (the empty keyword is tested separately).
bool is_reserved_keyword(std::string_view keyword);
// "", "COMMENT" or "HISTORY" (lookup form).
bool is_commentary_keyword(std::string_view key);

// Whether `key`, exactly as given (case-sensitive), is a structural keyword
// the library manages: 29 names and 15 indexed families (NAXISn, TFORMn,
// ... followed by one or more ASCII digits and nothing else).
bool is_protected_key(std::string_view key);

// The user-key check of a keyword assignment, on the key exactly as passed.
// ValueError "keyword cannot be empty"; the HIERARCH refusal; or
// "keyword '{}' contains invalid character '{}' (...)" at the first
// character outside the allowed set.
void validate_keyword(std::string_view key);

// The lookup-form check that follows validate_keyword: ValueError for
// "HIERARCH" (the same message as above) and for "CONTINUE" ("'CONTINUE'
// is not a valid user keyword; ..."), whose cards no lookup could find.
void refuse_reserved_lookup_form(std::string_view lookup_key);

// The key check of the calls that give a keyword a value (subscript
// assignment, update()), on the lookup form, which it returns. ValueError
// `commentary_refusal(k)` for a commentary key; "'{k}' is a protected
// keyword managed by skyloom (file structure, integrity, or compression
// layout) and cannot be set {how}; structural changes should go through
// the dedicated HDU APIs" for a protected one.
std::string check_key_to_set(std::string_view user_key, std::string (*commentary_refusal)(const std::string& k),
                             std::string_view how);

}  // namespace header
