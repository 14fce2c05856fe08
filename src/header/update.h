// The steps of header.update(other): built and validated in full before any
// card changes, then applied in order to one card list. Pure: no locks, no
// I/O, no Python. The binding layer reads a mapping's items() (Python work,
// done before any lock) and turns each pair into an UpdateSet with
// check_update_key and its value conversion; a header source goes through
// update_actions_from_cards on that header's snapshot.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "header/text.h"
#include "header/value.h"

namespace header {

class CardEditor;

// Set `key` (a user key) to `value`; comment absent keeps the target's.
struct UpdateSet {
    std::string key;
    HeaderValue value;
    std::optional<std::string> comment;
};
// Append `text` as commentary of `keyword` ("COMMENT", "HISTORY" or "").
struct UpdateCommentary {
    std::string keyword;
    std::string text;
};
using UpdateAction = std::variant<UpdateSet, UpdateCommentary>;

// Messages of the mapping source (raised as ValueError by the binding).
inline constexpr const char* kUpdateNotMapping = "update() expects a FITSHeader or a mapping with .items()";
inline constexpr const char* kUpdateNonTuple = "update() expects pairs of (key, value); got non-tuple";
inline constexpr const char* kUpdateWrongLength = "update() expects pairs of (key, value); got tuple of wrong length";

// The key check of a mapping entry, on the lookup form: ValueError for a
// commentary key ("update() does not accept commentary key ...") or a
// protected key ("... cannot be set via update(); ..."). Returns the lookup
// form.
std::string check_update_key(std::string_view user_key);

// The steps that copy another header's cards: every keyed card with a "="
// whose keyword is not protected (protected ones are skipped silently), as
// written on the card, with its value and comment (the empty comment
// included, so the source's comment replaces the target's); commentary
// cards only when copy_commentary. Blank, END and CONTINUE cards give
// nothing. Duplicates are kept in order.
std::vector<UpdateAction> update_actions_from_cards(const Cards& source, bool copy_commentary);

// Applies the steps in order (Set through apply_setitem, Commentary through
// append_commentary_to_cards). The first failing step throws; the steps
// before it stay applied, so a caller that wants all-or-nothing passes a
// copy.
void apply_update_actions(Cards& cards, const std::vector<UpdateAction>& actions);
void apply_update_actions(CardEditor& ed, const std::vector<UpdateAction>& actions);

}  // namespace header
