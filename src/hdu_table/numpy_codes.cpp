#include "hdu_table/numpy_codes.h"

#include "common/errors.h"

namespace hdu_table::read {

using columns::Column;
using columns::ScalingKind;

uint64_t string_length(const Column& c) {
    if (c.dims && !c.dims->empty()) return c.dims->front();
    return c.repeat;
}

uint64_t shape_elements(const std::vector<uint64_t>& shape) {
    uint64_t n = 1;
    for (uint64_t d : shape) n *= d;  // bounded: the product of TDIM was checked against the repeat
    return n;
}

FieldCode field_code_for_kind(const Column& c, ScalingKind kind) {
    FieldCode f;
    // (Codes are built by construction and move, not by assigning string
    // literals, which trips a false -Wrestrict in GCC 12.)
    auto set = [&f](std::string code) { f.code = std::move(code); };
    if (c.is_var()) {
        set(std::string("O"));
        return f;
    }
    // A zero-width field (repeat 0) holds no bytes: every cell is an empty
    // array of the letter's type, never a made-up element.
    if (c.letter == 'A' && c.repeat == 0) {
        set(std::string("U1"));
        f.shape = {0};
        return f;
    }
    if (c.letter == 'A') {
        std::string code("U");
        code += std::to_string(string_length(c));
        set(std::move(code));
        if (c.dims && c.dims->size() > 1) f.shape.assign(c.dims->rbegin(), c.dims->rend() - 1);
        return f;
    }
    switch (c.letter) {
        case 'L': case 'X': set(std::string("?")); break;
        case 'B': set(std::string(kind == ScalingKind::UnsignedTrick ? "i1" : "u1")); break;
        case 'I': set(std::string(kind == ScalingKind::UnsignedTrick ? "u2" : "i2")); break;
        case 'J': set(std::string(kind == ScalingKind::UnsignedTrick ? "u4" : "i4")); break;
        case 'K': set(std::string(kind == ScalingKind::UnsignedTrick ? "u8" : "i8")); break;
        case 'E': set(std::string("f4")); break;
        case 'D': set(std::string("f8")); break;
        case 'C': set(std::string("c8")); break;
        case 'M': set(std::string("c16")); break;
        default:
            throw common::InternalError(std::string("internal error: entered unreachable code: unsupported TFORM letter '") +
                                        c.letter + "'");
    }
    if (kind == ScalingKind::GeneralScaling) set(std::string("f8"));
    if (c.dims) f.shape.assign(c.dims->rbegin(), c.dims->rend());
    else if (c.repeat >= 2) f.shape = {c.repeat};
    else if (c.repeat == 0) f.shape = {0};
    return f;
}

FieldCode field_dtype_and_shape(const Column& c, bool scale) {
    return field_code_for_kind(c, scale ? columns::scaling_kind(c) : ScalingKind::NoScaling);
}

}  // namespace hdu_table::read
