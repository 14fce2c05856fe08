/*
 * Fixed tables that tie BITPIX to numpy kinds, sizes and integer ranges, and the rule that sorts
 * BSCALE and BZERO into a scaling class. Lookups that may meet a BITPIX straight from a header end
 * in ValueError, while those that expect an integer BITPIX end in InternalError, so their callers
 * must rule out floats first. unsigned_trick_bzero is the one source image_scaling_kind compares
 * with, and dtype_to_bitpix hands out the same offsets when an image is created.
 */
#include "hdu_image/types.h"

#include <cctype>

#include "common/errors.h"
#include "common/keywords.h"

namespace hdu_image {

namespace {

[[noreturn]] void unsupported(int32_t bitpix) {
    throw common::ValueError("unsupported BITPIX " + std::to_string(bitpix));
}

[[noreturn]] void unreachable(const char* what, int32_t bitpix) {
    throw common::InternalError(std::string("internal error: entered unreachable code: ") + what + " " +
                                std::to_string(bitpix));
}

// Powers of two are exact in a double, so BZERO can be compared with == and no tolerance.
constexpr double kTwo15 = 32768.0;
constexpr double kTwo31 = 2147483648.0;
constexpr double kTwo63 = 9223372036854775808.0;

}  // namespace

const char* bitpix_to_native_dtype(int32_t bitpix) {
    switch (bitpix) {
        case 8: return "u1";
        case 16: return "i2";
        case 32: return "i4";
        case 64: return "i8";
        case -32: return "f4";
        case -64: return "f8";
    }
    unsupported(bitpix);
}

NumpyKind bitpix_to_numpy_kind(int32_t bitpix) {
    switch (bitpix) {
        case 8: return {'u', 1};
        case 16: return {'i', 2};
        case 32: return {'i', 4};
        case 64: return {'i', 8};
        case -32: return {'f', 4};
        case -64: return {'f', 8};
    }
    unsupported(bitpix);
}

// Has no table of its own, so an unsupported BITPIX throws from the kind lookup.
size_t bitpix_element_size(int32_t bitpix) { return bitpix_to_numpy_kind(bitpix).size; }

const char* scaled_image_dtype(int32_t bitpix) {
    switch (bitpix) {
        case 8: return "i1";
        case 16: return "u2";
        case 32: return "u4";
        case 64: return "u8";
    }
    unreachable("unsigned-trick scaling on float BITPIX", bitpix);
}

NumpyKind scaled_dtype_kind_size(int32_t bitpix) {
    switch (bitpix) {
        case 8: return {'i', 1};
        case 16: return {'u', 2};
        case 32: return {'u', 4};
        case 64: return {'u', 8};
    }
    unreachable("scaled_dtype_kind_size on unexpected BITPIX", bitpix);
}

IntBounds bitpix_int_bounds(int32_t bitpix) {
    switch (bitpix) {
        case 8: return {0.0, 255.0, "0", "255"};
        case 16: return {-32768.0, 32767.0, "-32768", "32767"};
        case 32: return {-2147483648.0, 2147483647.0, "-2147483648", "2147483647"};
        case 64:
            // 2^63 - 1 has no double of its own and would round up to 2^63, which a signed 64-bit
            // integer cannot hold.
            return {-9223372036854775808.0, 9223372036854774784.0, "-9223372036854775808",
                    "9223372036854775807"};
    }
    unreachable("bitpix_int_bounds on non-integer BITPIX", bitpix);
}

std::optional<double> unsigned_trick_bzero(int32_t bitpix) {
    switch (bitpix) {
        // The sign is reversed for bytes because the stored type is unsigned: 0..255 plus -128
        // gives -128..127.
        case 8: return -128.0;
        case 16: return kTwo15;
        case 32: return kTwo31;
        case 64: return kTwo63;
    }
    return std::nullopt;
}

ImageScalingKind image_scaling_kind(int32_t bitpix, double bscale, double bzero) {
    // Written as a negated equality so that a NaN scale also lands in General.
    if (!(bscale == 1.0)) return ImageScalingKind::General;
    if (bzero == 0.0) return ImageScalingKind::None;
    auto offset = unsigned_trick_bzero(bitpix);
    // With BSCALE 1, BITPIX 16 and BZERO 32768 match, but BITPIX 8 with +128 does not and goes to
    // General, as does a float BITPIX, which has no offset.
    if (offset && bzero == *offset) return ImageScalingKind::UnsignedTrick;
    return ImageScalingKind::General;
}

std::pair<double, double> parse_bscale_bzero(const Cards& cards) {
    return {common::parse_keyword_float(cards, "BSCALE").value_or(1.0),
            common::parse_keyword_float(cards, "BZERO").value_or(0.0)};
}

BitpixForDtype dtype_to_bitpix(std::string_view dtype_str) {
    std::string code;
    size_t i = 0;
    // The byte-order mark is dropped and not reported, so '>i2' and '<i2' both give BITPIX 16; a
    // caller that cares about order must look at the string itself.
    while (i < dtype_str.size() && (dtype_str[i] == '<' || dtype_str[i] == '>' || dtype_str[i] == '=' ||
                                    dtype_str[i] == '|'))
        ++i;
    // The cast matters because tolower is undefined for a negative char.
    for (; i < dtype_str.size(); ++i)
        code += static_cast<char>(std::tolower(static_cast<unsigned char>(dtype_str[i])));
    if (code == "u1") return {8, std::nullopt};
    if (code == "i1") return {8, -128.0};
    if (code == "i2") return {16, std::nullopt};
    if (code == "u2") return {16, kTwo15};
    if (code == "i4") return {32, std::nullopt};
    if (code == "u4") return {32, kTwo31};
    if (code == "i8") return {64, std::nullopt};
    if (code == "u8") return {64, kTwo63};
    if (code == "f4") return {-32, std::nullopt};
    if (code == "f8") return {-64, std::nullopt};
    throw common::ValueError("unsupported numpy dtype '" + std::string(dtype_str) +
                             "'. Supported: 'u1','i1','i2','u2','i4','u4','i8','u8','f4','f8'");
}

}  // namespace hdu_image
