// One published version of an HDU's cards. A header change builds a new
// version and publishes it in one pointer swap under the card lock; a
// reader copies the pointer under that lock and then reads without any
// lock, so a read costs what it returns, never a copy of the card list.
//
// Immutable once built: the key index (key_index.h) is built on the first
// lookup that needs it, at most once, and is then shared by every reader
// of the version; so is the value of each keyed card once a lookup has
// parsed it. Thread-safe. Pure C++.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "header/key_index.h"
#include "header/text.h"
#include "header/value.h"

namespace header {

class CardSnapshot {
public:
    explicit CardSnapshot(Cards cards) : cards_(std::move(cards)) {}
    ~CardSnapshot();
    CardSnapshot(const CardSnapshot&) = delete;
    CardSnapshot& operator=(const CardSnapshot&) = delete;

    const Cards& cards() const { return cards_; }
    // Built on first use (one pass over the cards); later calls are free.
    const KeyIndex& index() const {
        std::call_once(built_, [this] {
            index_.emplace(cards_);
            values_ = std::make_unique<std::atomic<const HeaderValue*>[]>(cards_.size());
        });
        return *index_;
    }

    // The value of the keyed card at `pos` (a position the index gave), as
    // parse_value_with_continue reads it from its value field `field`:
    // parsed by the first lookup, kept for every later one.
    const HeaderValue& value_at(size_t pos, std::string_view field) const;

private:
    const Cards cards_;
    mutable std::once_flag built_;
    mutable std::optional<KeyIndex> index_;
    mutable std::unique_ptr<std::atomic<const HeaderValue*>[]> values_;  // one slot per card, set once
};

using SharedSnapshot = std::shared_ptr<const CardSnapshot>;

inline SharedSnapshot make_snapshot(Cards cards) { return std::make_shared<const CardSnapshot>(std::move(cards)); }

}  // namespace header
