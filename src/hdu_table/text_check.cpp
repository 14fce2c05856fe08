/*
 * Finds the first element of a text cell that is not printable ASCII, with one template for bytes
 * and for 4-byte code points.
 */
#include "hdu_table/text_check.h"

#include <cstring>

namespace hdu_table::text {

namespace {

template <class T>
std::optional<BadChar> scan(const uint8_t* cell, uint64_t count) {
    // Copied with memcpy because a cell may start at an address not aligned for T.
    auto at = [&](uint64_t i) {
        T v;
        std::memcpy(&v, cell + i * sizeof(T), sizeof(T));
        return static_cast<uint32_t>(v);
    };
    // Padding is cut from the end first: in "a\0b\0\0" three elements are checked and the NUL at
    // index 1 is reported.
    uint64_t end = count;
    while (end > 0 && at(end - 1) == 0) --end;
    for (uint64_t i = 0; i < end; ++i) {
        const uint32_t v = at(i);
        if (v < 0x20 || v > 0x7E) return BadChar{i, v};
    }
    return std::nullopt;
}

}  // namespace

std::optional<BadChar> first_unprintable(const uint8_t* cell, uint64_t count, unsigned unit) {
    return unit == 4 ? scan<uint32_t>(cell, count) : scan<uint8_t>(cell, count);
}

const char* kind_of(uint32_t value) { return value >= 0x80 ? "non-ASCII" : "control"; }

}  // namespace hdu_table::text
