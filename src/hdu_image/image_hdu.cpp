/*
 * Builds the image HDU record and serves its parsed metadata from a single-entry cache, parsing
 * the header again once the cached generation is out of date.
 */
#include "hdu_image/image_hdu.h"

namespace hdu_image {

ImageHDU::ImageHDU(hdu::Cards cards, uint64_t index, std::string filename, common::SharedOffsets offsets,
                   hdu::FileHandles files)
    : hdu::HDU(std::move(cards), index, std::move(filename), std::move(offsets), std::move(files)),
      meta_cache_(std::make_shared<common::Guarded<CacheEntry>>("meta cache poisoned")) {}

SharedImageMeta ImageHDU::meta() const {
    require_current_picture();  // before the cache answers for a stale picture
    const uint64_t gen = generation();
    {
        auto cache = meta_cache_->lock();
        if (*cache && (*cache)->first == gen) return (*cache)->second;
    }
    auto fresh = std::make_shared<const ImageMeta>(parse_image_meta(header_snapshot()));
    // The cache was unlocked during the parse, so two threads may both miss; the last to arrive
    // replaces the entry.
    auto cache = meta_cache_->lock();
    *cache = std::make_pair(gen, fresh);
    return fresh;
}

}  // namespace hdu_image
