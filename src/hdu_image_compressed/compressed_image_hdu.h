// The CompressedImageHDU record: a BINTABLE with ZIMAGE = T.
#pragma once

#include "hdu_image/image_hdu.h"

namespace hdu_image_compressed {

class CompressedImageHDU : public hdu_image::ImageHDU {
public:
    using hdu_image::ImageHDU::ImageHDU;
};

}  // namespace hdu_image_compressed
