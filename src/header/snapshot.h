// What the card codec keeps beside one published version of an HDU's
// cards (hdu/snapshot.h): the key index (key_index.h), built on the first
// lookup that needs it, at most once, and the value of each keyed card
// once a lookup has parsed it; both shared by every reader of the version.
// Thread-safe. Pure C++.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "hdu/snapshot.h"
#include "header/key_index.h"
#include "header/text.h"
#include "header/value.h"

namespace header {

class SnapshotLookup {
public:
    explicit SnapshotLookup(const Cards& cards)
        : index_(cards), values_(std::make_unique<std::atomic<const HeaderValue*>[]>(cards.size())), size_(cards.size()) {}
    ~SnapshotLookup();
    SnapshotLookup(const SnapshotLookup&) = delete;
    SnapshotLookup& operator=(const SnapshotLookup&) = delete;

    const KeyIndex& index() const { return index_; }
    // See value_at below; `cards` are the cards this lookup was built from.
    const HeaderValue& value_at(const Cards& cards, size_t pos, std::string_view field) const;

private:
    const KeyIndex index_;
    const std::unique_ptr<std::atomic<const HeaderValue*>[]> values_;  // one slot per card, set once
    const size_t size_;
};

// The key index of `snap`'s cards: built on first use (one pass over the
// cards); later calls are free.
inline const KeyIndex& index_of(const hdu::CardSnapshot& snap) { return snap.derived<SnapshotLookup>().index(); }

// The value of the keyed card at `pos` of `snap` (a position the index
// gave), as parse_value_with_continue reads it from its value field
// `field`: parsed by the first lookup, kept for every later one.
inline const HeaderValue& value_at(const hdu::CardSnapshot& snap, size_t pos, std::string_view field) {
    return snap.derived<SnapshotLookup>().value_at(snap.cards(), pos, field);
}

}  // namespace header
