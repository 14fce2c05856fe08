// The native records of the Python classes FITSHeader and FITSHeaderEdit.
//
// FITSHeader is a live view of one HDU's header: it owns nothing but the
// HDU's shared handles, so every view of an HDU and the HDU itself see one
// card list. Reads work on the published version (snapshot.h: shared, not
// copied, with its key index); every mutation is one header
// transaction (transaction.h): the file's mutation lock, the card lock, an
// edit of a private copy, the rewrite on disk, then the commit. Values
// arrive already converted from Python (HeaderValue), so no Python runs
// under these locks. Thread-safe: all shared state is behind the locks.
//
// HeaderEdit is a batched edit: mutations change a staged copy of the cards
// (an editor, so staging costs what each change changes) and are recorded
// in order; the commit replays them, through an editor again, on the cards
// current at that time in one transaction, so a change made to the header after
// edit() began (by another thread, or by a data write inside the block that
// changed NAXISn or PCOUNT) is kept, not overwritten by a stale snapshot.
// Not thread-safe by itself: the binding layer guards it with `borrow`
// (exclusive for mutators, enter and exit; shared for readers).
//
// Pure C++.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/sync.h"
#include "header/card_editor.h"
#include "header/transaction.h"
#include "header/update.h"
#include "header/value.h"

namespace header {

class FITSHeader {
public:
    explicit FITSHeader(HeaderHandles h) : h_(std::move(h)) {}

    const HeaderHandles& handles() const { return h_; }

    // The current version of the cards (no copy): the taint error, "header
    // lock poisoned".
    hdu::SharedSnapshot snapshot() const { return h_.snapshot(); }

    // header[key] = value (the value and the optional comment converted by
    // the caller). Taint, key and value checks come before any lock.
    void set_item(std::string_view user_key, const HeaderValue& value, const std::optional<std::string>& comment) const;
    // del header[key]: the protected check, then in the transaction the
    // removal; KeyError "'{}' not in header" when nothing was removed.
    void delete_item(std::string_view user_key) const;
    void set_comment(std::string_view user_key, std::string_view comment) const;
    // add_comment / add_history / add_blank ("COMMENT", "HISTORY", "").
    void append_commentary(std::string_view keyword, std::string_view text) const;
    // update(): every step applied to one copy and written once; the first
    // failing step abandons the copy. No steps: nothing is locked or written.
    void apply_update(const std::vector<UpdateAction>& actions) const;

private:
    HeaderHandles h_;
};

// One recorded mutation of a batched edit.
struct EditDelete {
    std::string key;  // lookup form
};
struct EditSetComment {
    std::string key;
    std::string comment;
};
using EditOp = std::variant<UpdateSet, UpdateCommentary, EditDelete, EditSetComment>;

class HeaderEdit {
public:
    // Starts pending with the header's current cards as the staged list.
    explicit HeaderEdit(const FITSHeader& header);

    const Cards& staged() const;
    bool active() const { return active_; }
    bool committed() const { return committed_; }
    // "pending", "active" or "committed".
    const char* state_name() const;

    // The gate of every mutator: ValueError "FITSHeaderEdit must be used
    // inside a `with header.edit():` block", then "FITSHeaderEdit has
    // already been committed".
    void check_gate() const;

    // Mutators (after the gate): each changes the staged list or nothing.
    void set_item(std::string_view user_key, const HeaderValue& value, const std::optional<std::string>& comment);
    void delete_item(std::string_view user_key);
    void set_comment(std::string_view user_key, std::string_view comment);
    void append_commentary(std::string_view keyword, std::string_view text);
    // Applies the steps in order; those before a failing one stay staged.
    void apply_update(const std::vector<UpdateAction>& actions);

    void enter() { active_ = true; }
    // Clears `active`; when it was set, `clean` (no exception in the block)
    // and not yet committed: commits. A failed commit leaves the object
    // pending (it may be entered again) and rethrows.
    void exit(bool clean);

    mutable common::BorrowFlag borrow;

private:
    void commit();

    FITSHeader header_;
    CardEditor staged_;
    std::vector<EditOp> ops_;
    bool active_ = false;
    bool committed_ = false;
};

}  // namespace header
