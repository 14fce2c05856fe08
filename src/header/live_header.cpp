/*
 * Carries changes to one HDU's header down to its cards by two routes. The direct route runs each
 * call as its own edit_header transaction, after the taint and writability checks. The batched
 * route applies a change at once to a private staged list, then appends it to an ordered log; a
 * clean exit replays that log in one transaction on the cards current by then. Sets, comments and
 * commentary use the same card functions when staged and when replayed.
 */
#include "header/live_header.h"

#include "common/errors.h"
#include "header/card_editor.h"
#include "header/cards.h"
#include "header/edit_cards.h"
#include "header/keywords.h"
#include "header/set_card.h"
#include "header/update.h"

namespace header {

namespace {

// Replays one recorded mutation on `cards`. A deletion whose key is gone
// already (removed by a change made after edit() began) has reached its
// end state and is passed over; every other failure propagates.
void replay(CardEditor& cards, const EditOp& op) {
    struct Visit {
        CardEditor& cards;
        void operator()(const UpdateSet& s) const { apply_setitem(cards, s.key, s.value, s.comment); }
        void operator()(const UpdateCommentary& c) const { append_commentary_to_cards(cards, c.keyword, c.text); }
        void operator()(const EditDelete& d) const {
            // Staging goes through header::delete_item, which reports a key that is not there.
            // Replay calls the two lower-level deletes instead, because here a missing key is no
            // error. The recorded key is already in lookup form.
            if (is_commentary_keyword(d.key)) delete_commentary_cards(cards, d.key);
            else delete_card_for_key(cards, d.key);
        }
        void operator()(const EditSetComment& s) const { apply_set_comment(cards, s.key, s.comment); }
    };
    std::visit(Visit{cards}, op);
}

}  // namespace

// ---- FITSHeader -------------------------------------------------------------

void FITSHeader::set_item(std::string_view user_key, const HeaderValue& value,
                          const std::optional<std::string>& comment) const {
    common::check_not_tainted(h_.files.taint);
    // Called for its exception alone; the returned string is not needed. A key refused here never
    // starts a transaction.
    check_settable_key(user_key);
    common::require_writable(h_.files.storage, "header set");
    edit_header(h_, [&](CardEditor& cards) { apply_setitem(cards, user_key, value, comment); });
}

void FITSHeader::delete_item(std::string_view user_key) const {
    common::check_not_tainted(h_.files.taint);
    const std::string k = check_deletable_key(user_key);
    common::require_writable(h_.files.storage, "header delete");
    // The namespace must be spelled out: inside this member the plain name delete_item finds the
    // member, not the free function.
    edit_header(h_, [&](CardEditor& cards) { header::delete_item(cards, k); });
}

void FITSHeader::set_comment(std::string_view user_key, std::string_view comment) const {
    common::check_not_tainted(h_.files.taint);
    common::require_writable(h_.files.storage, "set_comment");
    edit_header(h_, [&](CardEditor& cards) { apply_set_comment(cards, user_key, comment); });
}

void FITSHeader::append_commentary(std::string_view keyword, std::string_view text) const {
    common::check_not_tainted(h_.files.taint);
    validate_commentary_text(text);
    common::require_writable(h_.files.storage, "header commentary");
    edit_header(h_, [&](CardEditor& cards) { append_commentary_to_cards(cards, keyword, text); });
}

void FITSHeader::apply_update(const std::vector<UpdateAction>& actions) const {
    common::check_not_tainted(h_.files.taint);
    // An empty list returns before the writability check, so it succeeds on read-only storage, yet
    // it still throws on a tainted file.
    if (actions.empty()) return;
    common::require_writable(h_.files.storage, "header update");
    edit_header(h_, [&](CardEditor& cards) { apply_update_actions(cards, actions); });
}

// ---- HeaderEdit -------------------------------------------------------------

HeaderEdit::HeaderEdit(const FITSHeader& header) : header_(header), staged_(header.snapshot()->cards()) {}

const Cards& HeaderEdit::staged() const { return staged_.cards(); }

const char* HeaderEdit::state_name() const {
    // Tested first because a committed edit that is entered again has both flags set and must
    // still report "committed".
    if (committed_) return "committed";
    return active_ ? "active" : "pending";
}

void HeaderEdit::check_gate() const {
    // exit() clears active_ before it commits, so use after the block gets this first message. The
    // second appears only when a committed edit is entered again.
    if (!active_) throw common::ValueError("FITSHeaderEdit must be used inside a `with header.edit():` block");
    if (committed_) throw common::ValueError("FITSHeaderEdit has already been committed");
}

void HeaderEdit::set_item(std::string_view user_key, const HeaderValue& value,
                          const std::optional<std::string>& comment) {
    check_gate();
    check_settable_key(user_key);
    apply_setitem(staged_, user_key, value, comment);
    // Logged only after the staged change succeeded, so ops_ never holds a step that failed. The
    // user's own spelling is kept because a key without a card takes its on-card form from it at
    // replay.
    ops_.emplace_back(UpdateSet{std::string(user_key), value, comment});
}

void HeaderEdit::delete_item(std::string_view user_key) {
    check_gate();
    std::string k = check_deletable_key(user_key);
    header::delete_item(staged_, k);
    ops_.emplace_back(EditDelete{std::move(k)});
}

void HeaderEdit::set_comment(std::string_view user_key, std::string_view comment) {
    check_gate();
    apply_set_comment(staged_, user_key, comment);
    ops_.emplace_back(EditSetComment{std::string(user_key), std::string(comment)});
}

void HeaderEdit::append_commentary(std::string_view keyword, std::string_view text) {
    check_gate();
    validate_commentary_text(text);
    append_commentary_to_cards(staged_, keyword, text);
    ops_.emplace_back(UpdateCommentary{std::string(keyword), std::string(text)});
}

void HeaderEdit::apply_update(const std::vector<UpdateAction>& actions) {
    check_gate();
    for (const auto& action : actions) {
        if (const auto* set = std::get_if<UpdateSet>(&action)) {
            apply_setitem(staged_, set->key, set->value, set->comment);
            // Logging step by step keeps ops_ equal to what is staged: if the third of five steps
            // throws, the first two are in both.
            ops_.emplace_back(*set);
        } else {
            const auto& com = std::get<UpdateCommentary>(action);
            append_commentary_to_cards(staged_, com.keyword, com.text);
            ops_.emplace_back(com);
        }
    }
}

void HeaderEdit::exit(bool clean) {
    const bool was_active = active_;
    // Cleared before the commit so that a commit that throws leaves the edit pending, with ops_
    // and staged_ intact for another attempt.
    active_ = false;
    if (was_active && clean && !committed_) commit();
}

void HeaderEdit::commit() {
    const HeaderHandles& h = header_.handles();
    // The mutators check only the gate, so read-only storage is first noticed here, at the end of
    // the block.
    common::check_not_tainted(h.files.taint);
    common::require_writable(h.files.storage, "header edit");
    // Replayed on the cards current under the card lock: the same cards as
    // the staged list when nothing changed since edit() (new cards may take
    // blank room before END), and any change committed meanwhile is kept.
    hdu::SharedSnapshot written = edit_header(h, [&](CardEditor& cards) {
        for (const auto& op : ops_) replay(cards, op);
    });
    // The written list can differ from the staged one, so readers are given what was committed.
    // The flag is set last: any throw above leaves the edit uncommitted.
    staged_ = CardEditor(written->cards());
    committed_ = true;
}

}  // namespace header
