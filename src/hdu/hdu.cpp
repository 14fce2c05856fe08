/*
 * Gives access to one HDU's cards as shared, immutable versions. Readers copy the version pointer
 * under the card lock, drop the lock, and then check that the object's picture of the file still
 * holds. The getters parse such a version, while writers take a guard that keeps the card lock
 * until it commits or is destroyed.
 */
#include "hdu/hdu.h"

#include "common/keywords.h"
#include "hdu/picture.h"

namespace hdu {

HDU::HDU(Cards cards, uint64_t index, std::string filename, common::SharedOffsets offsets, FileHandles files)
    : cards_(std::make_shared<CardStore>(std::move(cards))),
      generation_(std::make_shared<std::atomic<uint64_t>>(0)),
      offsets_(std::move(offsets)),
      files_(std::move(files)),
      index_(index),
      filename_(std::move(filename)) {
    // The borrow flag is given the address of a member, which stays valid because an HDU can be
    // neither copied nor moved.
    borrow.name_file(&filename_);  // names the file of the calls cut short at exit
}

HDU::~HDU() = default;

SharedSnapshot HDU::shared_snapshot() const {
    common::check_not_tainted(files_.taint);
    SharedSnapshot version;
    {
        auto access = cards_->guarded.lock();
        version = *access;
    }
    // Runs after the card lock is released, since a refusal takes the layout lock to name the HDU.
    // The qualified name is needed: the member of the same name would hide the free function.
    hdu::require_current_picture(files_, *offsets_, version->cards());
    return version;
}

void HDU::require_current_picture() const {
    // Leaves without touching the card lock in the common case where nothing can be stale.
    if (!picture_may_be_stale(files_)) return;
    SharedSnapshot version;
    {
        auto access = cards_->guarded.lock();
        version = *access;
    }
    hdu::require_current_picture(files_, *offsets_, version->cards());
}

Cards HDU::header_snapshot() const { return shared_snapshot()->cards(); }

CardsWriteGuard HDU::cards_write_lock() const {
    return CardsWriteGuard(cards_->guarded.lock(), generation_);
}

std::optional<std::string> HDU::extname() const {
    return common::parse_string_keyword(shared_snapshot()->cards(), "EXTNAME");
}

int64_t HDU::extver() const {
    return common::parse_keyword(shared_snapshot()->cards(), "EXTVER").value_or(1);
}

bool HDU::has_data() const { return cards_have_data(shared_snapshot()->cards()); }

bool cards_have_data(const Cards& cards) {
    int64_t naxis = common::parse_keyword(cards, "NAXIS").value_or(0);
    if (naxis <= 0) return false;
    for (int64_t n = 1; n <= naxis; ++n) {
        auto v = common::parse_keyword(cards, "NAXIS" + std::to_string(n));
        // One missing, zero or negative axis settles the answer; PCOUNT is not consulted.
        if (!v || *v <= 0) return false;
    }
    return true;
}

}  // namespace hdu
