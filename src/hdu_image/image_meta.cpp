/*
 * Turns header cards into BITPIX, axis lengths, scaling and BLANK. One parser is lenient and reads
 * a missing or negative axis length as zero; the other is strict and throws on it. Both reverse
 * the axes into numpy order and clamp BITPIX alike, and shape_product turns the resulting shape
 * into an element count.
 */
#include "hdu_image/image_meta.h"

#include <algorithm>
#include <string>

#include "common/checked.h"
#include "common/errors.h"
#include "common/keywords.h"

namespace hdu_image {

namespace {

// Clamping keeps an oversized BITPIX from wrapping onto a supported one: 4294967304 (2^32 + 8)
// becomes 2147483647, where a plain cast would give 8.
int32_t saturate_i32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

void check_axis_limit(int64_t naxis) {
    if (naxis > kMaxNaxis)
        throw common::ValueError("NAXIS " + std::to_string(naxis) + " exceeds the FITS limit of 999 axes");
}

constexpr const char* kMissingBitpix = "HDU header missing BITPIX";

}  // namespace

ImageMeta parse_image_meta(const Cards& cards) {
    ImageMeta m;
    auto bitpix = common::parse_keyword(cards, "BITPIX");
    if (!bitpix) throw common::ValueError(kMissingBitpix);
    m.bitpix = saturate_i32(*bitpix);
    int64_t naxis = common::parse_keyword(cards, "NAXIS").value_or(0);
    // The limit check lets negative values pass, and a negative count cast to size_t would make
    // the reserve huge.
    if (naxis < 1) naxis = 0;
    check_axis_limit(naxis);
    m.shape.reserve(static_cast<size_t>(naxis));
    for (int64_t n = 1; n <= naxis; ++n) {
        int64_t len = common::parse_keyword(cards, "NAXIS" + std::to_string(n)).value_or(0);
        m.shape.push_back(len >= 1 ? static_cast<uint64_t>(len) : 0);
    }
    // NAXIS1 varies fastest and numpy puts that axis last: NAXIS1 = 100, NAXIS2 = 50 gives {50,
    // 100}.
    std::reverse(m.shape.begin(), m.shape.end());
    auto [bscale, bzero] = parse_bscale_bzero(cards);
    m.bscale = bscale;
    m.bzero = bzero;
    m.blank = common::parse_keyword(cards, "BLANK");
    return m;
}

std::pair<int32_t, std::vector<uint64_t>> parse_image_hdu_shape(const Cards& cards) {
    auto bitpix = common::parse_keyword(cards, "BITPIX");
    if (!bitpix) throw common::ValueError(kMissingBitpix);
    auto naxis = common::parse_keyword(cards, "NAXIS");
    if (!naxis) throw common::ValueError("HDU header missing NAXIS");
    if (*naxis == 0) throw common::ValueError("HDU has NAXIS=0 (no data section)");
    if (*naxis < 0) throw common::ValueError("NAXIS is negative");
    check_axis_limit(*naxis);
    std::vector<uint64_t> shape;
    shape.reserve(static_cast<size_t>(*naxis));
    for (int64_t n = 1; n <= *naxis; ++n) {
        std::string key = "NAXIS" + std::to_string(n);
        auto len = common::parse_keyword(cards, key);
        if (!len) throw common::ValueError("HDU header missing " + key);
        if (*len < 0) throw common::ValueError(key + " is negative");
        shape.push_back(static_cast<uint64_t>(*len));
    }
    std::reverse(shape.begin(), shape.end());
    return {saturate_i32(*bitpix), std::move(shape)};
}

uint64_t shape_product(const std::vector<uint64_t>& shape) {
    // Zeros are looked for first, so {2^40, 2^40, 0} gives 0 instead of an overflow error from its
    // first two factors.
    if (shape.empty() || std::find(shape.begin(), shape.end(), 0) != shape.end()) return 0;
    uint64_t p = 1;
    for (uint64_t d : shape) p = common::checked_mul(p, d, "image size");
    return p;
}

}  // namespace hdu_image
