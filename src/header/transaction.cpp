#include "header/transaction.h"

namespace header {

Cards HeaderHandles::snapshot() const {
    common::check_not_tainted(files.taint);
    auto access = cards->guarded.lock();
    return *access;
}

MutationGuard lock_mutation(const hdu::FileHandles& files) { return files.mutation->mu.lock(); }

HeaderTransaction::HeaderTransaction(const HeaderHandles& h, const MutationGuard&)
    : h_(h), guard_(h.cards->guarded.lock(), h.generation) {
    common::check_not_tainted(h_.files.taint);
}

const Cards& HeaderTransaction::write_and_commit(Cards cards) {
    committed_ = rewrite_header_to_disk(h_.files.storage, h_.offsets, h_.files.layout, std::move(cards), h_.files.taint);
    guard_.commit(committed_);
    return committed_;
}

}  // namespace header
