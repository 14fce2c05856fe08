// The ImageHDU record: primary arrays and IMAGE extensions (and the base
// record of the compressed image).
//
// Beside the HDU base it holds a metadata cache keyed on the header
// generation: meta() answers from it while the header is unchanged and
// parses a fresh snapshot after any committed header change.
// Thread-safe: the cache sits behind its own PoisonMutex ("meta cache
// poisoned"), held only to compare or swap a reference; the metadata it
// hands out is immutable.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "common/sync.h"
#include "hdu/hdu.h"
#include "hdu_image/image_meta.h"

namespace hdu_image {

class ImageHDU : public hdu::HDU {
public:
    ImageHDU(hdu::Cards cards, uint64_t index, std::string filename, common::SharedOffsets offsets,
             hdu::FileHandles files);

    // The parsed metadata of the current header. A hit (cached generation
    // equals the current one) copies a reference and tests nothing else,
    // not even the taint flag. A miss takes a header snapshot (the taint
    // error, "header lock poisoned"), parses it (parse_image_meta errors)
    // and stores it under the generation loaded before the snapshot, so a
    // stored entry is never newer than the header it describes.
    // OsError "meta cache poisoned". No Python; takes the card lock briefly.
    SharedImageMeta meta() const;

private:
    using CacheEntry = std::optional<std::pair<uint64_t, SharedImageMeta>>;
    std::shared_ptr<common::Guarded<CacheEntry>> meta_cache_;
};

}  // namespace hdu_image
