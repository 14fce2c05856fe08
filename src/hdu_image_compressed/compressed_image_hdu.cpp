/*
 * Builds the compressed-image HDU on top of ImageHDU and hands out its parsed metadata and the
 * parts needed to read tiles. The metadata is parsed on demand and kept with the header generation
 * it belongs to.
 */
#include "hdu_image_compressed/compressed_image_hdu.h"

#include "hdu/buffering_context.h"

namespace hdu_image_compressed {

// No metadata is parsed here; errors in those keywords surface at the first meta() call.
// unwritten_ is built from pending_, so pending_ must be declared before it in the class.
CompressedImageHDU::CompressedImageHDU(hdu::Cards cards, uint64_t index, std::string filename,
                                       common::SharedOffsets offsets, hdu::FileHandles files,
                                       std::optional<zimage::compression_config::Quantize> quantize,
                                       std::optional<zimage::compression_config::CompressionConfigKind> compress)
    : hdu_image::ImageHDU(std::move(cards), index, std::move(filename), std::move(offsets), std::move(files)),
      tile_cache_(std::make_shared<TileCache>(cache::kDefaultCapacity)),
      quantize_(std::make_shared<QuantizeSlot>("quantize lock poisoned", std::move(quantize))),
      compress_(std::make_shared<CompressSlot>("compress config lock poisoned", std::move(compress))),
      meta_cache_(std::make_shared<common::Guarded<MetaEntry>>("meta cache poisoned")),
      pending_(std::make_shared<PendingSlot>("pending buffer lock poisoned")),
      pending_cap_(std::make_shared<std::atomic<uint64_t>>(kMaxPendingBytes)),
      unwritten_(*this, "extending()", hdu::UnwrittenReport::of_slot(pending_, [](const PendingBuffer& b) {
                     return hdu::Unwritten{b.rows, " (" + std::to_string(b.bytes.size()) + " bytes)"};
                 })) {}

// The temporary lock lasts until the test is done. The result is a string literal, so it stays
// valid after the release.
const char* CompressedImageHDU::open_buffering_context() const {
    return pending_->lock()->has_value() ? "extending()" : nullptr;
}

SharedMeta CompressedImageHDU::meta() const {
    require_current_picture();  // before the cache answers for a stale picture
    // Read before the snapshot: if the header changes in between, the newer metadata is filed
    // under the older generation and is merely parsed again next time. The opposite order could
    // keep stale metadata under a new generation.
    const uint64_t gen = generation();
    {
        auto cache = meta_cache_->lock();
        if (*cache && (*cache)->first == gen) return (*cache)->second;
    }
    // Parsed with the cache unlocked. Two threads may both parse; the later store wins and each
    // returns its own result.
    auto fresh = std::make_shared<const CompressedImageMeta>(parse_compressed_image_meta(header_snapshot()));
    auto cache = meta_cache_->lock();
    *cache = std::make_pair(gen, fresh);
    return fresh;
}

// Takes the caller's metadata instead of calling meta() again, which could return a newer parse
// than the one the caller is working from.
TileSource CompressedImageHDU::tile_source(SharedMeta meta) const {
    return TileSource{*tile_cache_, files().storage, files().taint, std::move(meta), offsets()};
}

}  // namespace hdu_image_compressed
