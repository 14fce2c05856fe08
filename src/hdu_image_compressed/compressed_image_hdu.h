// The CompressedImageHDU record: a tile-compressed image stored in a
// BINTABLE with ZIMAGE = T.
//
// Beside the image base it holds, each behind a shared handle so that
// helper objects can share them: the tile cache of decoded tiles, the
// compression and quantize settings given at creation (absent for an HDU
// found in a file: they live in memory only), and the metadata cache keyed
// on the header generation.
// Thread-safe: the tile cache has its own lock (cache/lru_cache.h); the
// settings sit behind PoisonMutexes ("compress config lock poisoned",
// "quantize lock poisoned") held only to copy them; the metadata cache
// sits behind one ("meta cache poisoned") held only to compare or swap a
// reference, never while parsing; the metadata it hands out is immutable.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/sync.h"
#include "hdu/buffering_context.h"
#include "hdu_image/image_hdu.h"
#include "hdu_image_compressed/image_read.h"
#include "hdu_image_compressed/meta.h"
#include "hdu_image_compressed/tile_read.h"
#include "zimage/compression_config.h"

namespace hdu_image_compressed {

// The rows buffered by an open extending() context: owned copies of the
// stored pixels (big-endian, C order), every batch of one inner shape and
// pixel type, checked when it was buffered.
struct PendingBuffer {
    std::vector<uint64_t> inner;  // dims[1..] the rows were checked against
    int32_t zbitpix = 0;
    uint64_t rows = 0;
    std::vector<uint8_t> bytes;
};
using PendingSlot = common::Guarded<std::optional<PendingBuffer>>;

// Bytes buffered before an extending() context drains (32 MiB).
inline constexpr uint64_t kMaxPendingBytes = 33554432;

class CompressedImageHDU : public hdu_image::ImageHDU {
public:
    CompressedImageHDU(hdu::Cards cards, uint64_t index, std::string filename, common::SharedOffsets offsets,
                       hdu::FileHandles files,
                       std::optional<zimage::compression_config::Quantize> quantize = std::nullopt,
                       std::optional<zimage::compression_config::CompressionConfigKind> compress = std::nullopt);

    // The parsed metadata of the current header. A hit (cached generation
    // equals the current one) tests nothing else, not even the taint flag.
    // A miss reads the generation, takes a header snapshot (the taint
    // error, "header lock poisoned"), parses it (ValueErrors of
    // parse_compressed_image_meta; nothing is stored then) and stores it
    // under the generation read first. OsError "meta cache poisoned".
    // No Python; takes the card lock briefly.
    SharedMeta meta() const;

    const SharedTileCache& tile_cache() const { return tile_cache_; }

    using CompressSlot = common::Guarded<std::optional<zimage::compression_config::CompressionConfigKind>>;
    using QuantizeSlot = common::Guarded<std::optional<zimage::compression_config::Quantize>>;
    const std::shared_ptr<CompressSlot>& compress() const { return compress_; }
    const std::shared_ptr<QuantizeSlot>& quantize() const { return quantize_; }

    // Present exactly while an extending() context is open.
    const std::shared_ptr<PendingSlot>& pending() const { return pending_; }
    std::atomic<uint64_t>& pending_cap() const { return *pending_cap_; }
    // "extending()" while the pending buffer is present.
    const char* open_buffering_context() const override;

    // A tile source over this HDU for one read: the metadata given and the
    // HDU's shared offsets, whose data start each file read takes under its
    // storage lock.
    TileSource tile_source(SharedMeta meta) const;

private:
    using MetaEntry = std::optional<std::pair<uint64_t, SharedMeta>>;
    SharedTileCache tile_cache_;
    std::shared_ptr<QuantizeSlot> quantize_;
    std::shared_ptr<CompressSlot> compress_;
    std::shared_ptr<common::Guarded<MetaEntry>> meta_cache_;
    std::shared_ptr<PendingSlot> pending_;
    std::shared_ptr<std::atomic<uint64_t>> pending_cap_;
    // Tells of rows of a context nobody exited, discarded unwritten.
    hdu::UnwrittenReport unwritten_;
};

}  // namespace hdu_image_compressed
