// The ImageHDU record: primary arrays and IMAGE extensions.
#pragma once

#include "hdu/hdu.h"

namespace hdu_image {

class ImageHDU : public hdu::HDU {
public:
    using hdu::HDU::HDU;
};

}  // namespace hdu_image
