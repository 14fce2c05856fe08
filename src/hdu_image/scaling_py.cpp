#include "hdu_image/scaling_py.h"

#include "common/errors.h"

namespace nb = nanobind;

namespace hdu_image {

namespace {

// Flips the sign bit of every element: `view_code` is the unsigned view,
// `scalar_type` the numpy scalar type of the same width; the result is
// viewed as `result_code`.
nb::object flip_sign_bit(nb::object array, const char* view_code, const char* scalar_type, uint64_t bit,
                         const char* result_code, bool view_before) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object mask = np.attr(scalar_type)(bit);
    bool writable = nb::cast<bool>(array.attr("flags").attr("writeable"));
    if (view_before) array = array.attr("view")(view_code);
    if (writable) {
        // In place: the caller handed the array over.
        array = array.attr("__ixor__")(mask);
    } else {
        array = array.attr("__xor__")(mask);
    }
    return array.attr("view")(result_code);
}

}  // namespace

nb::object apply_image_scaling(nb::object array, int32_t bitpix, ImageScalingKind kind, double bscale, double bzero) {
    nb::module_::import_("numpy");
    switch (kind) {
        case ImageScalingKind::None:
            return array;
        case ImageScalingKind::UnsignedTrick:
            switch (bitpix) {
                case 8: return flip_sign_bit(std::move(array), "u1", "uint8", 128u, "i1", false);
                case 16: return flip_sign_bit(std::move(array), "u2", "uint16", 32768u, "u2", true);
                case 32: return flip_sign_bit(std::move(array), "u4", "uint32", 2147483648u, "u4", true);
                case 64: return flip_sign_bit(std::move(array), "u8", "uint64", 9223372036854775808ull, "u8", true);
            }
            throw common::InternalError(
                "internal error: entered unreachable code: unsigned-trick scaling on float BITPIX " +
                std::to_string(bitpix));
        case ImageScalingKind::General: {
            // astype always copies, so the arithmetic can run in place on it.
            nb::object t = array.attr("astype")("f8");
            array.reset();
            t = t.attr("__imul__")(bscale);
            t = t.attr("__iadd__")(bzero);
            return t;
        }
    }
    return array;
}

std::optional<nb::object> compute_blank_mask_from_value(std::optional<int64_t> blank, nb::handle array) {
    if (!blank) return std::nullopt;
    return array.attr("__eq__")(nb::int_(*blank));
}

nb::object wrap_in_masked_array(nb::object array, const std::optional<nb::object>& mask) {
    nb::object ma = nb::module_::import_("numpy").attr("ma");
    nb::object m = mask ? *mask : ma.attr("nomask");
    return ma.attr("MaskedArray")(array, m);
}

}  // namespace hdu_image
