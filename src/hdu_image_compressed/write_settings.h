// The encoder settings an HDU kept from its creation in this process (gzip
// level, quantize level); both absent for an HDU found in a file. Pure C++:
// OsError "compress config lock poisoned" / "quantize lock poisoned".
#pragma once

#include "hdu_image_compressed/compressed_image_hdu.h"
#include "hdu_image_compressed/write.h"

namespace hdu_image_compressed {

write::KeptSettings kept_settings_of(const CompressedImageHDU& hdu);

}  // namespace hdu_image_compressed
