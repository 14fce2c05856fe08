/*
 * Fills a slot per card lazily: the first reader to parse a card publishes its value with one
 * atomic exchange, and the destructor frees whatever was published.
 */
#include "header/snapshot.h"

#include "header/cards.h"

namespace header {

SnapshotLookup::~SnapshotLookup() {
    for (size_t i = 0; i < size_; ++i) delete values_[i].load(std::memory_order_relaxed);
}

const HeaderValue& SnapshotLookup::value_at(const Cards& cards, size_t pos, std::string_view field) const {
    std::atomic<const HeaderValue*>& slot = values_[pos];
    if (const HeaderValue* v = slot.load(std::memory_order_acquire)) return *v;
    auto parsed = std::make_unique<const HeaderValue>(parse_value_with_continue(cards, pos, field).value);
    const HeaderValue* expected = nullptr;
    // Another reader may have parsed it meanwhile: keep the first.
    if (slot.compare_exchange_strong(expected, parsed.get(), std::memory_order_acq_rel)) return *parsed.release();
    // The exchange failed and left the winner's pointer in `expected`; this thread's own parse is
    // freed with `parsed`.
    return *expected;
}

}  // namespace header
