/*
 * Converts user arrays into the pixel values an image HDU stores, with numpy doing the array work.
 * Masked positions are filled first; then the input dtype and the header's scaling decide whether
 * the array passes through, has its sign bit flipped or goes through the reverse linear transform.
 * Where BLANK must not take part in that arithmetic, the mask travels along in UnwrappedInput and
 * BLANK is put in after the conversion. prepare_input_pixels runs these steps in the order they
 * depend on.
 */
#include "hdu_image/input_py.h"

#include <algorithm>
#include <string>

#include "common/errors.h"
#include "common/keywords.h"
#include "hdu_image/image_meta.h"

namespace nb = nanobind;

namespace hdu_image {

namespace {

// Byte order is left out of the result: '>i2' and '<i2' both give {'i', 2}.
NumpyKind kind_of(nb::handle array) {
    nb::object dt = array.attr("dtype");
    std::string kind = nb::cast<std::string>(dt.attr("kind"));
    size_t size = nb::cast<size_t>(dt.attr("itemsize"));
    return {kind.empty() ? '?' : kind[0], size};
}

std::string overflow_message(int32_t bitpix) {
    IntBounds b = bitpix_int_bounds(bitpix);
    return "values overflow BITPIX=" + std::to_string(bitpix) + " stored range [" + b.low_text + ", " +
           b.high_text + "] after reverse BSCALE/BZERO transform (rounded half-to-even)";
}

// BLANK + BZERO of the unsigned convention, exact, as a Python int.
nb::object blank_in_unsigned_space(int64_t blank, int32_t bitpix) {
    // For BITPIX 64 the sum runs from 0 to 2^64 - 1, which int64 cannot hold. With BITPIX 16,
    // BLANK = -32768 gives 0.
    __int128 v = static_cast<__int128>(blank);
    switch (bitpix) {
        case 8: v -= 128; break;
        case 16: v += 32768; break;
        case 32: v += 2147483648LL; break;
        case 64: v += static_cast<__int128>(1) << 63; break;
    }
    // Results from 2^63 up need the unsigned conversion, while a BLANK below the stored range can
    // give a negative one: -40000 with BITPIX 16 becomes -7232.
    if (v >= 0) return nb::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
    return nb::steal(PyLong_FromLongLong(static_cast<long long>(v)));
}

}  // namespace

bool blank_in_stored_range(int64_t blank, int32_t bitpix) {
    switch (bitpix) {
        case 8: return blank >= 0 && blank <= 255;
        case 16: return blank >= INT16_MIN && blank <= INT16_MAX;
        case 32: return blank >= INT32_MIN && blank <= INT32_MAX;
        default: return true;
    }
}

UnwrappedInput unwrap_masked_input(nb::handle data, const Cards& cards, bool compressed) {
    UnwrappedInput out;
    out.stored_mask = nb::none();
    nb::module_ np = nb::module_::import_("numpy");
    nb::object ma = np.attr("ma");
    if (!nb::cast<bool>(ma.attr("isMaskedArray")(data))) {
        out.array = nb::borrow(data);
        return out;
    }
    nb::object mask = data.attr("mask");
    // With nothing masked there is nothing to fill, so the header needs no BLANK. The identity
    // test comes first because nomask is a shared constant, not a mask array.
    if (mask.is(ma.attr("nomask")) || !nb::cast<bool>(nb::bool_(mask.attr("any")()))) {
        out.array = data.attr("data");
        return out;
    }
    const char* bitpix_key = compressed ? "ZBITPIX" : "BITPIX";
    const char* blank_key = compressed ? "ZBLANK" : "BLANK";
    auto bitpix64 = common::parse_keyword(cards, bitpix_key);
    if (!bitpix64) throw common::ValueError(std::string("header missing ") + bitpix_key);
    const int32_t bitpix = static_cast<int32_t>(std::clamp<int64_t>(*bitpix64, INT32_MIN, INT32_MAX));
    // Float images mark missing pixels with NaN, so BLANK is neither looked up nor required.
    if (bitpix < 0) {
        out.array = data.attr("filled")(np.attr("nan"));
        return out;
    }
    auto blank = common::parse_keyword(cards, blank_key);
    if (!blank)
        throw common::ValueError(std::string("MaskedArray input requires ") + blank_key +
                                 " to be set in the header so masked positions can be filled with the sentinel "
                                 "value.  Set it at create time with `create_image_hdu(..., blank=<sentinel>)`, "
                                 "or fill the masked positions yourself before write.");
    auto [bscale, bzero] = parse_bscale_bzero(cards);
    const ImageScalingKind scaling = image_scaling_kind(bitpix, bscale, bzero);
    const NumpyKind in = kind_of(data);
    nb::object fill = nb::int_(*blank);
    out.filled_blank = true;
    out.blank = *blank;
    // The native dtype is tested before the scaling: int16 input to a BITPIX 16 image already
    // holds stored values, so its BLANK must not be shifted even under the unsigned convention.
    if (in == bitpix_to_numpy_kind(bitpix) || scaling == ImageScalingKind::None) {
        // stored BLANK as it is
    } else if (scaling == ImageScalingKind::UnsignedTrick && in == scaled_dtype_kind_size(bitpix)) {
        fill = blank_in_unsigned_space(*blank, bitpix);
    } else if (scaling == ImageScalingKind::General && in == NumpyKind{'f', 8}) {
        // Only the placeholder goes through the range check of the conversion, so BLANK itself is
        // checked here; 70000 does not fit BITPIX 16, for example.
        if (!blank_in_stored_range(*blank, bitpix)) throw common::ValueError(overflow_message(bitpix));
        // With BZERO = 100 and BSCALE = 0.5, a masked pixel is filled with 100, converts to (100 -
        // 100) / 0.5 = 0 and is then overwritten with BLANK through stored_mask.
        fill = nb::float_(bzero);
        out.stored_mask = mask;
    }
    out.array = data.attr("filled")(fill);
    return out;
}

nb::object apply_stored_blank(const UnwrappedInput& input, nb::object converted) {
    if (input.stored_mask.is_none()) return converted;
    // The assignment is in place, yet cannot reach the caller's data: stored_mask is set only for
    // float64 input to a scaled integer image, where the conversion makes a new array.
    converted.attr("__setitem__")(input.stored_mask, nb::int_(input.blank));
    return converted;
}

// Flipping the top bit equals subtracting BZERO modulo the type's width, without a wider type:
// uint16 40000 becomes 7232, and 0 becomes 32768, which reads as -32768 when viewed as i2.
nb::object reverse_unsigned_trick(nb::handle array, int32_t bitpix) {
    nb::module_ np = nb::module_::import_("numpy");
    switch (bitpix) {
        // The stored type is the unsigned one here, so the view comes before the flip: -128 is the
        // byte 0x80 and becomes 0.
        case 8: return array.attr("view")("u1").attr("__xor__")(np.attr("uint8")(128u));
        case 16: return array.attr("__xor__")(np.attr("uint16")(32768u)).attr("view")("i2");
        case 32: return array.attr("__xor__")(np.attr("uint32")(2147483648u)).attr("view")("i4");
        case 64: return array.attr("__xor__")(np.attr("uint64")(9223372036854775808ull)).attr("view")("i8");
    }
    throw common::InternalError(
        "internal error: entered unreachable code: reverse_unsigned_trick on unexpected BITPIX " +
        std::to_string(bitpix));
}

nb::object reverse_general_scaling(nb::handle array, int32_t bitpix, double bscale, double bzero) {
    nb::module_ np = nb::module_::import_("numpy");
    const char* native = bitpix_to_native_dtype(bitpix);
    // a - bzero is a new float64 array (a numpy scalar for 0-d input), so
    // the division and the rounding can run in place on an array.
    nb::object t = array.attr("__sub__")(bzero);
    const bool in_place = nb::isinstance(t, np.attr("ndarray"));
    t = in_place ? t.attr("__itruediv__")(bscale) : t.attr("__truediv__")(bscale);
    if (bitpix < 0) return t.attr("astype")(native, nb::arg("copy") = false);
    // This has to come before the range test: NaN compares false with both bounds and would pass
    // through to the integer cast.
    if (!nb::cast<bool>(nb::bool_(np.attr("isfinite")(t).attr("all")())))
        throw common::ValueError("cannot write non-finite values (NaN/Inf) to integer BITPIX=" +
                                 std::to_string(bitpix) +
                                 " HDU with BSCALE/BZERO scaling: reverse transform produced non-finite stored values");
    nb::object r = in_place ? np.attr("rint")(t, nb::arg("out") = t) : np.attr("rint")(t);
    IntBounds b = bitpix_int_bounds(bitpix);
    // The range is tested after rounding, so for BITPIX 8 a value of 255.4 is stored as 255, while
    // 255.5 rounds to 256 and is refused.
    if (nb::cast<bool>(nb::bool_(r.attr("__lt__")(b.low).attr("any")())) ||
        nb::cast<bool>(nb::bool_(r.attr("__gt__")(b.high).attr("any")())))
        throw common::ValueError(overflow_message(bitpix));
    return r.attr("astype")(native);
}

nb::object normalize_input_dtype_for(nb::handle array, int32_t bitpix, double bscale, double bzero) {
    const NumpyKind native = bitpix_to_numpy_kind(bitpix);
    const NumpyKind in = kind_of(array);
    const ImageScalingKind scaling = image_scaling_kind(bitpix, bscale, bzero);
    // Under scaling with BITPIX -64, float64 is both the native and the physical dtype. Testing
    // this first treats it as physical; after the native test it would be stored without the
    // reverse transform.
    if (scaling == ImageScalingKind::General && in == NumpyKind{'f', 8})
        return reverse_general_scaling(array, bitpix, bscale, bzero);
    // Native input is taken as stored values even in a scaled image: int16 data for BITPIX 16 with
    // BSCALE = 2 is not divided. The result is the caller's own object, not a copy.
    if (in == native) return nb::borrow(array);
    if (scaling == ImageScalingKind::UnsignedTrick && in == scaled_dtype_kind_size(bitpix))
        return reverse_unsigned_trick(array, bitpix);
    std::string hint;
    if (scaling == ImageScalingKind::UnsignedTrick)
        hint = std::string(" or scaled '") + scaled_image_dtype(bitpix) + "'";
    else if (scaling == ImageScalingKind::General) hint = " or scaled 'f8'";
    throw common::ValueError("data dtype (" + std::string(1, in.kind) + std::to_string(in.size) +
                             ") does not match HDU BITPIX=" + std::to_string(bitpix) + " (expected '" +
                             std::string(1, native.kind) + std::to_string(native.size) + "'" + hint + ")");
}

nb::object normalize_input_dtype(const Cards& cards, nb::handle array) {
    const int32_t bitpix = parse_image_hdu_shape(cards).first;
    auto [bscale, bzero] = parse_bscale_bzero(cards);
    return normalize_input_dtype_for(array, bitpix, bscale, bzero);
}

nb::object prepare_input_pixels(nb::handle data, const Cards& cards) {
    UnwrappedInput in = unwrap_masked_input(data, cards, false);
    nb::object converted = normalize_input_dtype(cards, in.array);
    // Unmasked native input comes back as the caller's own array, so the result must be treated as
    // read-only.
    return apply_stored_blank(in, std::move(converted));
}

}  // namespace hdu_image
