/*
 * Turns the description of a new image into its header cards and the size of its data unit.
 * physical_blank_to_stored() and check_image_dims() refuse values the image cannot hold;
 * build_image_cards() repeats none of these checks and writes the request as given, so they belong
 * before it. Dimensions come in numpy order, slowest axis first, and are reversed for the header.
 */
#include "fits/image_cards.h"

#include <cmath>
#include <limits>

#include "common/checked.h"
#include "common/errors.h"
#include "header/builders.h"
#include "header/card_text.h"

namespace fits {

// With BITPIX 16 and BZERO 32768, blank 0 is stored as -32768 and accepted, while blank 65536
// becomes 32768 and is refused.
int64_t physical_blank_to_stored(int64_t blank, int64_t bitpix, std::optional<double> bzero) {
    if (bitpix < 0)
        throw common::ValueError("blank= is not valid on float BITPIX (" + std::to_string(bitpix) +
                                 "); the FITS standard forbids BLANK on floating-point arrays (NaN serves that "
                                 "role).  Omit blank= for float images.");
    int64_t stored = blank;
    if (bzero) {
        const double v = static_cast<double>(blank) - *bzero;
        if (!std::isfinite(v))
            throw common::ValueError("blank value " + std::to_string(blank) +
                                     " produces a non-finite stored value after the unsigned-int trick transform");
        // The literal rounds to 2^63 as a double, the first value too large for int64_t.
        // Converting it or anything beyond is undefined, so both ends are clamped before the cast.
        if (v >= 9223372036854775807.0) stored = std::numeric_limits<int64_t>::max();
        else if (v <= -9223372036854775808.0) stored = std::numeric_limits<int64_t>::min();
        else stored = static_cast<int64_t>(v);
    }
    int64_t lo, hi;
    // BITPIX 8 is unsigned in FITS, the wider integers signed. The default takes the full 64-bit
    // range, where the check below cannot fail.
    switch (bitpix) {
        case 8: lo = 0; hi = 255; break;
        case 16: lo = -32768; hi = 32767; break;
        case 32: lo = -2147483648LL; hi = 2147483647LL; break;
        default: lo = std::numeric_limits<int64_t>::min(); hi = std::numeric_limits<int64_t>::max(); break;
    }
    if (stored < lo || stored > hi)
        throw common::ValueError("blank value " + std::to_string(blank) + " (stored as " + std::to_string(stored) +
                                 " after any unsigned-trick transform) is outside the legal BITPIX=" +
                                 std::to_string(bitpix) + " stored range [" + std::to_string(lo) + ", " +
                                 std::to_string(hi) + "]");
    return stored;
}

void check_image_dims(const std::vector<int64_t>& dims) {
    for (size_t i = 0; i < dims.size(); ++i) {
        const bool first = i == 0;
        // Only the first, slowest axis may be empty: {0, 100} passes, {100, 0} is refused at
        // dimension 1. No axes at all passes too.
        if (first ? dims[i] < 0 : dims[i] <= 0)
            throw common::ValueError("dimension " + std::to_string(i) + " must be " + (first ? ">=" : ">") +
                                     " 0, got " + std::to_string(dims[i]));
    }
    // NAXIS999 already fills the eight characters of a FITS keyword.
    if (dims.size() > 999)
        throw common::ValueError("create_image_hdu: an image has at most 999 axes, got " + std::to_string(dims.size()));
}

std::vector<std::string> build_image_cards(const ImageHeaderRequest& req) {
    std::vector<std::string> cards;
    if (req.primary)
        cards.push_back(header::card_logical("SIMPLE", true, "file conforms to FITS standard"));
    else
        cards.push_back(header::card_string("XTENSION", "IMAGE", "image extension"));
    cards.push_back(header::card_int("BITPIX", req.bitpix, "number of bits per data pixel"));
    const size_t naxis = req.dims.size();
    cards.push_back(header::card_int("NAXIS", static_cast<int64_t>(naxis), "number of data axes"));
    // NAXIS1 is the fastest axis, numpy's last: dims {10, 20, 30} give NAXIS1 = 30, NAXIS2 = 20,
    // NAXIS3 = 10.
    for (size_t n = 1; n <= naxis; ++n)
        cards.push_back(header::card_int("NAXIS" + std::to_string(n), req.dims[naxis - n],
                                         "length of data axis " + std::to_string(n)));
    if (req.primary) {
        cards.push_back(header::card_logical("EXTEND", true, "FITS dataset may contain extensions"));
    } else {
        // In an extension, FITS wants PCOUNT and GCOUNT in this order right after the last NAXISn,
        // so no card may be put in between.
        cards.push_back(header::card_int("PCOUNT", 0, "required keyword; must = 0"));
        cards.push_back(header::card_int("GCOUNT", 1, "required keyword; must = 1"));
    }
    if (req.extname) cards.push_back(header::string_card_keeping_value("EXTNAME", *req.extname, "name of this HDU"));
    if (req.extver) cards.push_back(header::card_int("EXTVER", *req.extver, "extension version"));
    if (req.bzero) {
        cards.push_back(header::card_int("BSCALE", 1, "default linear scaling"));
        // 2^63 (u8) is beyond the signed range; every other BZERO is exact in both.
        if (*req.bzero >= 9223372036854775808.0)
            cards.push_back(header::card_uint("BZERO", static_cast<uint64_t>(*req.bzero),
                                              "offset for unsigned-int storage"));
        else
            cards.push_back(header::card_int("BZERO", static_cast<int64_t>(*req.bzero),
                                             "offset for unsigned-int storage"));
    }
    // Must already be the stored value from physical_blank_to_stored(), since no BZERO is applied
    // here.
    if (req.stored_blank)
        cards.push_back(header::card_int("BLANK", *req.stored_blank, "integer sentinel for blank pixels"));
    // The list stops at END; filling the header up to a whole block is left to the caller.
    cards.push_back(header::pad_to_card("END"));
    return cards;
}

uint64_t image_data_size(int64_t bitpix, const std::vector<int64_t>& dims) {
    // Without this, an image with no axes would get the size of one pixel, the empty product.
    if (dims.empty()) return 0;
    const char* what = "create_image_hdu: image data size";
    // BITPIX 16 with dims {100, 200} gives 2 x 20000 = 40000 bytes, padded to 14 blocks, 40320. A
    // float BITPIX is negative, so -32 counts as 4 bytes.
    uint64_t size = static_cast<uint64_t>(bitpix < 0 ? -bitpix : bitpix) / 8;
    for (int64_t d : dims) {
        if (d <= 0) return 0;
        size = common::checked_mul(size, static_cast<uint64_t>(d), what);
    }
    return common::padded_to_block(size, what);
}

}  // namespace fits
