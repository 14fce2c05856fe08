// The header facts every image read needs, and the strict header parse of
// every image write. Pure: no locks, no I/O, no Python.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "hdu_image/types.h"

namespace hdu_image {

// Largest axis count any image path accepts (the FITS limit); a header
// that claims more is refused rather than walked.
inline constexpr int64_t kMaxNaxis = 999;

// Parsed once per header generation (ImageHDU::meta) and never changed
// afterwards; shared read-only between threads.
struct ImageMeta {
    int32_t bitpix = 0;
    std::vector<uint64_t> shape;  // numpy order; empty for NAXIS absent or < 1; bad NAXISn -> 0
    double bscale = 1.0;          // 1.0 when absent or unreadable
    double bzero = 0.0;           // 0.0 when absent or unreadable
    std::optional<int64_t> blank; // an integer BLANK only
};
using SharedImageMeta = std::shared_ptr<const ImageMeta>;

// The lenient read-side parse. ValueError "HDU header missing BITPIX" when
// there is no integer BITPIX; ValueError "NAXIS {} exceeds the FITS limit of
// 999 axes" for a larger NAXIS. BITPIX is not checked against the
// supported list here (the operations that need a dtype do that); a
// value outside 32 bits saturates (and is then unsupported).
ImageMeta parse_image_meta(const Cards& cards);

// The strict write-side parse: (BITPIX, shape in numpy order).
// ValueError "HDU header missing BITPIX", "HDU header missing NAXIS",
// "HDU has NAXIS=0 (no data section)", "HDU header missing NAXIS{n}",
// "NAXIS{n} is negative", and the axis-count limit above. A zero NAXISn is
// accepted.
std::pair<int32_t, std::vector<uint64_t>> parse_image_hdu_shape(const Cards& cards);

// Product of the axis lengths (0 for an empty shape), checked: ValueError
// on 64-bit overflow.
uint64_t shape_product(const std::vector<uint64_t>& shape);

}  // namespace hdu_image
