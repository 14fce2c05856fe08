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
// these is held. Pure C++; edit_header lets go of the caller's outer lock
// (the interpreter lock) for a rewrite that moves many bytes.
#pragma once

#include <cstdint>
#include <utility>

#include "common/checked.h"
#include "common/outer_lock.h"
#include "hdu/data_extent.h"
#include "hdu/hdu.h"
#include "header/card_editor.h"
#include "header/rewrite.h"
#include "header/snapshot.h"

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
    hdu::SharedSnapshot snapshot() const;
};

// The file's mutation lock, with the hold on the file's change log
// (common/change_log.h) that goes with it: the writer's change lock over
// a change, or a use slot over an in-place write through a watched
// object. Released in reverse order.
struct MutationGuard {
    // The hold comes first and ends last: its waits let go of the
    // interpreter lock, which no holder of the mutation lock may do.
    common::ChangeHold change;
    common::UseHold use;
    common::PoisonMutex::Guard mutation;
};

// Takes the file's mutation lock: OsError "file mutation lock poisoned".
// A change taking it moves bytes, changes the file's length or rewrites a
// header, which only the process that opened the file may do: in a forked
// child OsError (common::refuse_change_from_fork) first. The file's writer
// first takes the change lock of its log for the whole change, once the
// reads and in-place writes under way through other objects of the file
// (a forked child's included) have ended, letting go of the interpreter
// lock while it waits. Call with no engine lock held.
MutationGuard lock_mutation(const hdu::FileHandles& files);

// The same for a change that only overwrites data bytes of `h` where they
// lie (pixels, fixed-width cells), which a forked child may make through
// the parent's object of a file on disk: workers writing disjoint slices.
// (A .gz image refuses it in the child at its first write,
// common::Storage.) Through a watched object it holds a use of the file's
// log, so no change of the file runs meanwhile, and refuses first when its
// picture of `h` is out of date (hdu/picture.h).
MutationGuard lock_mutation_in_place(const hdu::HDU& h);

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
    const hdu::SharedSnapshot& snapshot() const { return guard_.snapshot(); }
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
    const hdu::SharedSnapshot& committed() const { return committed_; }

private:
    HeaderHandles h_;
    hdu::CardsWriteGuard guard_;
    hdu::SharedSnapshot committed_;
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

// The cards `edit` (written against an editor, card_editor.h) makes of
// `now`, the cards of `version`: the editor answers from that version's key
// index until its first change, so a single edit costs what it changes plus
// copying the list, not a search of the header per rule. New cards take the
// room reserved before END (edit_with_reserved_room).
template <class Edit>
Cards edited_cards(const Cards& now, const hdu::SharedSnapshot& version, Edit&& edit) {
    const size_t blanks = reserved_blank_cards(now);
    const IndexHint hint{&index_of(*version), end_card_index(now) - blanks, blanks};
    return edit_with_reserved_room(now, [&](Cards& work) { edit_cards(work, hint, edit); });
}

// Whether `edit` would make the header need more blocks than it has, so
// that its rewrite moves the data unit and everything after it, and those
// bytes are at least common::kUnlockMinBytes. A dry run on the current
// cards (the card and storage locks taken briefly); an edit that throws, or
// a closed or tainted file, answers false: the change itself reports it.
// A hint only: the change decides again under its locks.
template <class Edit>
bool edit_moves_many_bytes(const HeaderHandles& h, Edit&& edit) {
    try {
        if (hdu::bytes_from_data_start(h.files.storage, *h.offsets) < common::kUnlockMinBytes) return false;
        const hdu::SharedSnapshot version = h.snapshot();
        const uint64_t reserved = h.offsets->hb();
        const Cards next = fit_cards_to_blocks(edited_cards(version->cards(), version, edit), reserved);
        return common::blocks_for_cards(next.size()) > reserved;
    } catch (const std::exception&) {
        return false;
    }
}

// change_header for an edit written against an editor (edited_cards).
// Returns the published version. A change that moves many bytes (see
// edit_moves_many_bytes) runs with the caller's outer lock let go
// (common/outer_lock.h): call with no engine lock held.
template <class Edit>
hdu::SharedSnapshot edit_header(const HeaderHandles& h, Edit&& edit) {
    const common::OuterLockReleased released(edit_moves_many_bytes(h, edit));
    MutationGuard mutation = lock_mutation(h.files);
    HeaderTransaction tx(h, mutation);
    tx.write_and_commit(edited_cards(tx.cards(), tx.snapshot(), edit));
    return tx.committed();
}

}  // namespace header
