// The record every HDU object shares, and the header transaction.
//
// An HDU holds its cards as an immutable published version
// (hdu/snapshot.h) behind a card lock of its own ("header lock
// poisoned"), held only to copy or replace the pointer; a generation counter raised by every committed header change
// (metadata caches key on it), its offsets and the shared handles of its
// file. It holds no reference to the FITS object, so it outlives close():
// cards stay readable; file access then fails with "file is closed".
//
// Lock order: per-file mutation lock, then card lock, then storage lock,
// then layout lock. Thread-safe: all shared state is behind those locks or
// atomic.
//
// The Python class HDU is bound in header/bind_hdu.cpp: its `header`
// property hands out the live header view, which is built on this record.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/layout.h"
#include "common/storage.h"
#include "common/sync.h"
#include "hdu/snapshot.h"

namespace hdu {

struct CardStore {
    CardStore(Cards c) : guarded("header lock poisoned", make_snapshot(std::move(c))) {}
    common::Guarded<SharedSnapshot> guarded;
};
using SharedCards = std::shared_ptr<CardStore>;
using Generation = std::shared_ptr<std::atomic<uint64_t>>;

// The per-file handles every HDU and header view of one open file shares.
struct FileHandles {
    common::SharedStorage storage;
    common::SharedLayout layout;
    common::Taint taint;
    common::SharedMutationLock mutation;
};

// An open header transaction: holds the card lock until commit or
// destruction. commit() publishes the new version and raises the
// generation while the lock is still held (it cannot fail); destruction
// without commit changes nothing.
class CardsWriteGuard {
public:
    CardsWriteGuard(common::Guarded<SharedSnapshot>::Access access, Generation gen)
        : access_(std::move(access)), gen_(std::move(gen)) {}
    const Cards& cards() const { return (*access_)->cards(); }
    const SharedSnapshot& snapshot() const { return *access_; }
    void commit(SharedSnapshot next) noexcept {
        *access_ = std::move(next);
        gen_->fetch_add(1, std::memory_order_acq_rel);
        access_.unlock();
    }
    // The same for a list not yet wrapped (the wrapping may fail; then
    // nothing changed).
    void commit(Cards new_cards) { commit(make_snapshot(std::move(new_cards))); }

private:
    common::Guarded<SharedSnapshot>::Access access_;
    Generation gen_;
};

class HDU {
public:
    HDU(Cards cards, uint64_t index, std::string filename, common::SharedOffsets offsets, FileHandles files);
    virtual ~HDU();
    HDU(const HDU&) = delete;
    HDU& operator=(const HDU&) = delete;

    // A copy of the cards. OsError with the taint message (tested before the
    // lock), "header lock poisoned", or, through an object whose picture of
    // the file is out of date, the refusal of hdu/picture.h.
    Cards header_snapshot() const;
    // The current version itself (no copy), with the same errors.
    SharedSnapshot shared_snapshot() const;
    // The refusal of hdu/picture.h when this object's picture of the HDU
    // is out of date (nothing for the file's writer in its own process):
    // metadata caches ask it before they answer from the cache.
    void require_current_picture() const;
    // Opens a header transaction. Does not test the taint flag.
    CardsWriteGuard cards_write_lock() const;

    uint64_t generation() const { return generation_->load(std::memory_order_acquire); }
    uint64_t index() const { return index_; }
    const std::string& filename() const { return filename_; }
    const common::SharedOffsets& offsets() const { return offsets_; }
    const FileHandles& files() const { return files_; }
    const SharedCards& shared_cards() const { return cards_; }
    const Generation& shared_generation() const { return generation_; }

    // Header-derived getters (each takes a snapshot, so each refuses a
    // tainted file).
    std::optional<std::string> extname() const;
    int64_t extver() const;
    bool has_data() const;

    // Name of an open buffering context ("extending()" / "appending()") that
    // must end before the file may close, or nullptr. Compressed HDUs
    // override it (OsError "pending buffer lock poisoned" when poisoned).
    virtual const char* open_buffering_context() const { return nullptr; }

    // The binding layer's borrow of this object ("Already borrowed").
    mutable common::BorrowFlag borrow;

private:
    SharedCards cards_;
    Generation generation_;
    common::SharedOffsets offsets_;
    FileHandles files_;
    uint64_t index_;
    std::string filename_;
};

// True when NAXIS > 0 and every NAXISn (n = 1..NAXIS) is an integer > 0.
bool cards_have_data(const Cards& cards);

}  // namespace hdu
