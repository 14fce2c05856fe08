// The header transaction on disk: the one way every header change of an
// HDU reaches the file and the in-memory cards.
//
//   auto mutation = header::lock_mutation(handles.files);   // per-file lock
//   header::HeaderTransaction tx(handles, mutation);        // card lock
//   Cards next = ...build from tx.cards()...;
//   tx.write_and_commit(std::move(next));                   // disk, then memory
//
// or, for a change that is a pure edit of the card list,
//   header::change_header(handles, [&](Cards& cards) { ...edit... });
//
// Lock order: the file's mutation lock, then the HDU's card lock, then (in
// the rewrite) the storage lock and the layout lock. Take the mutation lock
// after every Python-level input conversion; no Python runs while any of
// these is held. Pure C++.
#pragma once

#include <cstdint>
#include <utility>

#include "hdu/hdu.h"
#include "header/card_editor.h"
#include "header/rewrite.h"

namespace header {

// The shared handles through which an HDU's header is read and changed:
// the same card store, generation counter, offsets and file handles the HDU
// holds. Copies share everything. Thread-safe as its parts.
struct HeaderHandles {
    hdu::SharedCards cards;
    hdu::Generation generation;
    common::SharedOffsets offsets;
    hdu::FileHandles files;

    static HeaderHandles of(const hdu::HDU& h) {
        return HeaderHandles{h.shared_cards(), h.shared_generation(), h.offsets(), h.files()};
    }

    // The current version of the cards (no copy): the taint error (tested
    // before locking), or "header lock poisoned".
    SharedSnapshot snapshot() const;
};

using MutationGuard = common::PoisonMutex::Guard;

// Takes the file's mutation lock: OsError "file mutation lock poisoned".
MutationGuard lock_mutation(const hdu::FileHandles& files);

// An open header change: holds the HDU's card lock (the caller holds the
// file's mutation lock for the transaction's whole life). Dropping it
// without write_and_commit leaves the cards and the generation unchanged.
class HeaderTransaction {
public:
    // Takes the card lock ("header lock poisoned"), then refuses a tainted
    // file (the taint error).
    HeaderTransaction(const HeaderHandles& h, const MutationGuard& mutation);

    const Cards& cards() const { return guard_.cards(); }
    // The version the transaction started from (its index is valid for it).
    const SharedSnapshot& snapshot() const { return guard_.snapshot(); }
    uint64_t generation() const { return h_.generation->load(std::memory_order_acquire); }
    uint64_t reserved_blocks() const { return h_.offsets->hb(); }

    // Lays `cards` out over the reserved blocks (fit_cards_to_blocks),
    // writes them (write_fitted_header), then commits: the list as written
    // becomes the published version and the generation rises by one.
    // Everything that can fail happens before the first byte changes or in
    // the write; on failure nothing in memory changes (the write's taint
    // rule applies to the file). Returns the committed list. Call at most
    // once.
    const Cards& write_and_commit(Cards cards);
    // The version write_and_commit published (null before).
    const SharedSnapshot& committed() const { return committed_; }

private:
    HeaderHandles h_;
    hdu::CardsWriteGuard guard_;
    SharedSnapshot committed_;
};

// One complete header change: mutation lock, card lock, `edit` on a copy
// of the cards (with the room reserved before END offered to new cards,
// see edit_with_reserved_room), rewrite, commit. An exception from `edit`
// changes nothing. Returns the committed list.
template <class Edit>
Cards change_header(const HeaderHandles& h, Edit&& edit) {
    MutationGuard mutation = lock_mutation(h.files);
    HeaderTransaction tx(h, mutation);
    Cards next = edit_with_reserved_room(tx.cards(), std::forward<Edit>(edit));
    return tx.write_and_commit(std::move(next));
}

// change_header for an edit written against an editor (card_editor.h),
// which answers from the published version's key index until its first
// change: a single edit costs what it changes plus copying the list, not
// a search of the header per rule. Returns the published version.
template <class Edit>
SharedSnapshot edit_header(const HeaderHandles& h, Edit&& edit) {
    MutationGuard mutation = lock_mutation(h.files);
    HeaderTransaction tx(h, mutation);
    const Cards& now = tx.cards();
    const size_t blanks = reserved_blank_cards(now);
    const IndexHint hint{&tx.snapshot()->index(), end_card_index(now) - blanks, blanks};
    Cards next = edit_with_reserved_room(now, [&](Cards& work) { edit_cards(work, hint, edit); });
    tx.write_and_commit(std::move(next));
    return tx.committed();
}

}  // namespace header
