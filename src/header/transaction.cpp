/*
 * Takes the locks a header read or change needs and moves a new card list to disk, then to memory.
 * Readers get the published version whole, while a transaction keeps the card lock from
 * construction until it is destroyed.
 */
#include "header/transaction.h"

#include "hdu/picture.h"

namespace header {

hdu::SharedSnapshot HeaderHandles::snapshot() const {
    common::check_not_tainted(files.taint);
    hdu::SharedSnapshot version;
    {
        // The lock covers only taking the reference; the picture check below runs on the held
        // version after its release.
        auto access = cards->guarded.lock();
        version = *access;
    }
    hdu::require_current_picture(files, *offsets, version->cards());
    return version;
}

MutationGuard lock_mutation(const hdu::FileHandles& files) {
    common::refuse_change_from_fork(*files.mutation, files.storage);
    common::MutationLock& m = *files.mutation;
    common::ChangeHold change = m.log && m.writer ? common::ChangeHold(*m.log, &m.picture) : common::ChangeHold();
    return MutationGuard{std::move(change), {}, m.mu.lock()};
}

MutationGuard lock_mutation_in_place(const hdu::HDU& h) {
    common::UseHold use = hdu::hold_use(h);
    return MutationGuard{{}, std::move(use), h.files().mutation->mu.lock()};
}

HeaderTransaction::HeaderTransaction(const HeaderHandles& h, const MutationGuard&)
    : h_(h), guard_(h.cards->guarded.lock(), h.generation) {
    // Tested with the card lock already held, so a poisoned lock is reported before a taint, the
    // reverse of snapshot().
    common::check_not_tainted(h_.files.taint);
}

const Cards& HeaderTransaction::write_and_commit(Cards cards) {
    // The published version is built before the write, so nothing after
    // the write can fail and leave memory behind the file.
    hdu::SharedSnapshot next = hdu::make_snapshot(fit_cards_to_blocks(std::move(cards), reserved_blocks()));
    write_fitted_header(h_.files.storage, h_.offsets, h_.files.layout, next->cards(), h_.files.taint,
                        HeaderWrite::ChangedBlocks);
    // Keeps a reference before `next` is moved away; the returned list stays valid while the
    // transaction lives.
    committed_ = next;
    guard_.commit(std::move(next));
    return committed_->cards();
}

}  // namespace header
