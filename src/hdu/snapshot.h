// One published version of an HDU's cards. A header change builds a new
// version and publishes it in one pointer swap under the card lock; a
// reader copies the pointer under that lock and then reads without any
// lock, so a read costs what it returns, never a copy of the card list.
//
// Immutable once built: what the card codec keeps beside the cards (its
// key index and parsed values, header/snapshot.h) is built on the first
// lookup that needs it, at most once, and is then shared by every reader
// of the version. Thread-safe. Pure C++.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hdu {

using Cards = std::vector<std::string>;

class CardSnapshot {
public:
    explicit CardSnapshot(Cards cards) : cards_(std::move(cards)) {}
    CardSnapshot(const CardSnapshot&) = delete;
    CardSnapshot& operator=(const CardSnapshot&) = delete;

    const Cards& cards() const { return cards_; }

    // The structure `T(cards())`, built on the first call (at most once);
    // later calls are free. Every caller asks for the same T: the card
    // codec's header::SnapshotLookup.
    template <class T>
    const T& derived() const {
        std::call_once(built_, [this] { derived_ = std::make_shared<const T>(cards_); });
        return *static_cast<const T*>(derived_.get());
    }

private:
    const Cards cards_;
    mutable std::once_flag built_;
    mutable std::shared_ptr<const void> derived_;  // set once, before the cards go
};

using SharedSnapshot = std::shared_ptr<const CardSnapshot>;

inline SharedSnapshot make_snapshot(Cards cards) { return std::make_shared<const CardSnapshot>(std::move(cards)); }

}  // namespace hdu
