// The CompressedTableHDU record: a tile-compressed binary table stored in a
// BINTABLE with ZTABLE = T.
//
// Beside the table base (whose schema cache describes the descriptor rows
// and is not used for data) it holds, each behind a shared handle so that
// column subsets share them: the tile cache of decoded (tile, column)
// blobs, the per-column compression settings given at creation (absent for
// an HDU found in a file; they live in memory only), and the metadata
// cache keyed on the header generation, and the appending() buffer with
// its cap (pending.h).
//
// Thread-safe: the tile cache has its own lock (cache/lru_cache.h); the
// settings sit behind a PoisonMutex ("compress_configs lock poisoned") held
// only to copy them; the metadata cache behind one ("meta cache poisoned")
// held only to compare or swap a reference, never while parsing; the
// pending buffer behind one ("pending buffer lock poisoned") held only to
// test, push, take or put back rows (never across Python or file access);
// the cap is an atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cache/lru_cache.h"
#include "hdu_table_compressed/encoded_rows.h"
#include "common/sync.h"
#include "hdu/buffering_context.h"
#include "hdu_table/table_hdu.h"
#include "hdu_table_compressed/meta.h"
#include "zimage/compression_config.h"

namespace hdu_table_compressed {

// Key of one decoded blob: the tile (row of the descriptor table) and the
// column's index in the full column list. Both 64-bit, so that no two
// tiles of a very long table share an entry.
struct CacheKey {
    uint64_t tile = 0;
    uint64_t column = 0;
    bool operator==(const CacheKey&) const = default;
};
struct CacheKeyHash {
    size_t operator()(const CacheKey& k) const noexcept {
        return std::hash<uint64_t>{}(k.tile * 0x9E3779B97F4A7C15ull ^ k.column);
    }
};
using TileCache = cache::BytesBoundLruCache<CacheKey, CacheKeyHash>;
using SharedTileCache = std::shared_ptr<TileCache>;

using ConfigList = std::vector<zimage::compression_config::CompressionConfigKind>;

// The rows buffered by an open appending() context, encoded against
// `columns` (set by the first batch).
struct PendingBuffer {
    std::vector<hdu_table::columns::Column> columns;
    EncodedRows rows;
};
using PendingSlot = common::Guarded<std::optional<PendingBuffer>>;

// Bytes buffered before an appending() context drains (32 MiB).
inline constexpr uint64_t kMaxPendingBytes = 33554432;

class CompressedTableHDU : public hdu_table::TableHDU {
public:
    CompressedTableHDU(hdu::Cards cards, uint64_t index, std::string filename, common::SharedOffsets offsets,
                       hdu::FileHandles files, std::optional<ConfigList> configs = std::nullopt);

    // The parsed metadata of the current header. The taint error first,
    // even on a hit; a miss takes a header snapshot and parses it
    // (parse_compressed_table_meta's ValueErrors; nothing stored then).
    // OsError "meta cache poisoned". No Python; takes the card lock briefly.
    SharedMeta meta() const;

    const SharedTileCache& tile_cache() const { return tile_cache_; }

    using ConfigSlot = common::Guarded<std::optional<ConfigList>>;
    const std::shared_ptr<ConfigSlot>& compress_configs() const { return configs_; }

    // Present exactly while an appending() context is open.
    const std::shared_ptr<PendingSlot>& pending() const { return pending_; }
    std::atomic<uint64_t>& pending_cap() const { return *pending_cap_; }

    // "appending()" while the pending buffer is present.
    const char* open_buffering_context() const override;

private:
    using MetaEntry = std::optional<std::pair<uint64_t, SharedMeta>>;
    SharedTileCache tile_cache_;
    std::shared_ptr<ConfigSlot> configs_;
    std::shared_ptr<common::Guarded<MetaEntry>> meta_cache_;
    std::shared_ptr<PendingSlot> pending_;
    std::shared_ptr<std::atomic<uint64_t>> pending_cap_;
    // Tells of rows of a context nobody exited, discarded unwritten.
    hdu::UnwrittenReport unwritten_;
};

}  // namespace hdu_table_compressed
