/*
 * Copies an HDU's gzip and quantize levels out of their two lock-guarded slots, one lock at a
 * time; an empty slot leaves its level unset.
 */
#include "hdu_image_compressed/write_settings.h"

namespace hdu_image_compressed {

write::KeptSettings kept_settings_of(const CompressedImageHDU& hdu) {
    write::KeptSettings kept;
    {
        auto slot = hdu.compress()->lock();
        if (*slot) kept.gzip_level = (*slot)->gzip_level();
    }
    {
        auto slot = hdu.quantize()->lock();
        if (*slot) kept.quantize_level = (*slot)->level;
    }
    return kept;
}

}  // namespace hdu_image_compressed
