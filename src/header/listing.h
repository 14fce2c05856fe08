// The key listing of the header classes: keys(), len(), iteration,
// values() and items(). Pure: no locks, no I/O, no Python.
//
// A key is listed exactly when `key in header` is true and header[key]
// answers, so the five views always agree: the keywords of
// unique_keys_in_order that have a readable card (a keyword card without
// "=" is not listed unless another card of the same key has one), and the
// commentary keys COMMENT, HISTORY and the blank keyword when they have
// cards. Each key appears once, in the order and letter case of its first
// card.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "header/cards.h"

namespace header {

// (key, what header[key] gives) for every listed key, in one pass over the
// cards plus one value parse per key (a published version brings its key
// index; a plain list has one built).
std::vector<std::pair<std::string, ItemValue>> listed_items(const Cards& cards);
std::vector<std::pair<std::string, ItemValue>> listed_items(const hdu::CardSnapshot& snap);

// The listed keys alone (no value is parsed).
std::vector<std::string> listed_keys(const Cards& cards);
std::vector<std::string> listed_keys(const hdu::CardSnapshot& snap);

}  // namespace header
