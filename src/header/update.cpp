/*
 * Turns a source card list into set and append actions, and plays such actions onto a card editor.
 * Collecting only reads the source, and applying goes through the same routines as single edits,
 * so their refusals hold here too. The form taking Cards wraps the editor form in edit_cards.
 */
#include "header/update.h"

#include "header/card_editor.h"
#include "header/cards.h"
#include "header/edit_cards.h"
#include "header/keywords.h"
#include "header/set_card.h"

namespace header {

std::string check_update_key(std::string_view user_key) {
    return check_key_to_set(user_key, [](const std::string& k) {
        return "update() does not accept commentary key '" + k +
               "'; use add_comment(text) / add_history(text) / add_blank(text) to append commentary cards";
    }, "via update()");
}

std::vector<UpdateAction> update_actions_from_cards(const Cards& source, bool copy_commentary) {
    std::vector<UpdateAction> actions;
    for (size_t i = 0; i < source.size(); ++i) {
        std::string_view r = trim_right(source[i]);
        // A wholly blank card gives no action, even with copy_commentary.
        if (r.empty()) continue;
        std::string_view k = columns_1_8_trimmed(r);
        // CONTINUE cards are passed over because the value of the card that starts the chain is
        // parsed together with them.
        if (k == "END" || k == "CONTINUE") continue;
        if (is_commentary_keyword(k)) {
            if (copy_commentary)
                actions.emplace_back(UpdateCommentary{std::string(k), std::string(r.size() > 8 ? r.substr(8) : "")});
            continue;
        }
        std::optional<std::string> kw = keyword_of(r);
        // The normalized form serves only this test; the action carries the keyword as keyword_of
        // returned it.
        if (!kw || is_protected_key(normalize_keyword(*kw))) continue;
        size_t eq = r.find('=');
        if (eq == std::string_view::npos) continue;
        // Gets the whole list and the position, not just the field, so that it can read on into
        // the following cards.
        ParsedValue pv = parse_value_with_continue(source, i, r.substr(eq + 1));
        actions.emplace_back(UpdateSet{std::move(*kw), std::move(pv.value), std::move(pv.comment)});
    }
    return actions;
}

void apply_update_actions(CardEditor& ed, const std::vector<UpdateAction>& actions) {
    for (const auto& action : actions) {
        // Actions run in list order, so when a keyword occurs twice the later value replaces the
        // earlier one.
        if (const auto* set = std::get_if<UpdateSet>(&action))
            apply_setitem(ed, set->key, set->value, set->comment);
        else {
            const auto& com = std::get<UpdateCommentary>(action);
            append_commentary_to_cards(ed, com.keyword, com.text);
        }
    }
}

void apply_update_actions(Cards& cards, const std::vector<UpdateAction>& actions) {
    edit_cards(cards, [&](CardEditor& ed) { apply_update_actions(ed, actions); });
}

}  // namespace header
