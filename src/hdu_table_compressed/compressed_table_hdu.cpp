/*
 * Sets up the state that a compressed table shares between its column subsets, and serves parsed
 * metadata that is renewed when the header generation changes.
 */
#include "hdu_table_compressed/compressed_table_hdu.h"

#include "common/errors.h"
#include "hdu/buffering_context.h"

namespace hdu_table_compressed {

// unwritten_ is built from pending_, so it must stay declared after it: members are initialised in
// declaration order.
CompressedTableHDU::CompressedTableHDU(hdu::Cards cards, uint64_t index, std::string filename,
                                       common::SharedOffsets offsets, hdu::FileHandles files,
                                       std::optional<ConfigList> configs)
    : hdu_table::TableHDU(std::move(cards), index, std::move(filename), std::move(offsets), std::move(files)),
      tile_cache_(std::make_shared<TileCache>(cache::kDefaultCapacity)),
      configs_(std::make_shared<ConfigSlot>("compress_configs lock poisoned", std::move(configs))),
      meta_cache_(std::make_shared<common::Guarded<MetaEntry>>("meta cache poisoned")),
      pending_(std::make_shared<PendingSlot>("pending buffer lock poisoned")),
      pending_cap_(std::make_shared<std::atomic<uint64_t>>(kMaxPendingBytes)),
      unwritten_(*this, "appending()", hdu::UnwrittenReport::of_slot(pending_, [](const PendingBuffer& b) {
                     return hdu::Unwritten{b.rows.rows, {}};
                 })) {}

const char* CompressedTableHDU::open_buffering_context() const {
    return pending_->lock()->has_value() ? "appending()" : nullptr;
}

SharedMeta CompressedTableHDU::meta() const {
    require_current_picture();  // before the cache answers for a stale picture
    if (files().taint->load(std::memory_order_acquire)) throw common::OsError(common::kTaintMessage);
    // Read before the snapshot is taken. If the header changes in between, the newer metadata is
    // filed under the older generation, and the next call parses again instead of trusting a stale
    // entry.
    const uint64_t gen = generation();
    {
        auto cache = meta_cache_->lock();
        if (*cache && (*cache)->first == gen) return (*cache)->second;
    }
    auto fresh = std::make_shared<const CompressedTableMeta>(parse_compressed_table_meta(header_snapshot()));
    // The lock was released for the parse, so two threads may both miss and parse; the later store
    // replaces the earlier one, and each caller keeps its own valid reference.
    auto cache = meta_cache_->lock();
    *cache = std::make_pair(gen, fresh);
    return fresh;
}

}  // namespace hdu_table_compressed
