/*
 * Rounds sizes up to whole blocks and turns the empty result of a wrapped 64-bit add or multiply
 * into a ValueError that names the quantity.
 */
#include "common/checked.h"

namespace common {

namespace {
[[noreturn]] void overflow(const char* what) {
    throw ValueError(std::string(what) + ": size overflows 64 bits");
}
}  // namespace

uint64_t checked_add(uint64_t a, uint64_t b, const char* what) {
    auto r = add_u64(a, b);
    if (!r) overflow(what);
    return *r;
}

uint64_t checked_mul(uint64_t a, uint64_t b, const char* what) {
    auto r = mul_u64(a, b);
    if (!r) overflow(what);
    return *r;
}

uint64_t padded_to_block(uint64_t n, const char* what) {
    // 2881 leaves a remainder of 1, so 2879 is added and the result is 5760.
    uint64_t rem = n % kBlockSize;
    return rem == 0 ? n : checked_add(n, kBlockSize - rem, what);
}

uint64_t sat_padded_to_block(uint64_t n) {
    uint64_t rem = n % kBlockSize;
    return rem == 0 ? n : sat_add(n, kBlockSize - rem);
}

}  // namespace common
