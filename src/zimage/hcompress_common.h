// Pieces shared by the HCOMPRESS_1 decoder and encoder: wrapping arithmetic
// on the coefficient types, the quadtree Huffman code, and sizes.
#pragma once

#include <cstdint>
#include <type_traits>

namespace zimage::hcompress::detail {

// Two's-complement wrapping arithmetic at the width of T (int32_t/int64_t).
template <class T>
inline T wadd(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}
template <class T>
inline T wsub(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
}
template <class T>
inline T wmul(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) * static_cast<U>(b));
}
template <class T>
inline T wneg(T a) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(U{0} - static_cast<U>(a));
}
// a << k for k in 0..width-1, wrapping.
template <class T>
inline T wshl(T a, unsigned k) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) << k);
}

// Smallest L >= 0 with 2^L >= n.
inline unsigned log2_ceil(uint64_t n) {
    unsigned l = 0;
    while (l < 64 && (uint64_t{1} << l) < n) ++l;
    return l;
}

// Quadtree Huffman codes by value 0..15 (most significant bit first).
inline constexpr uint8_t kCode[16] = {0x3e, 0x00, 0x01, 0x08, 0x02, 0x09, 0x1a, 0x1b,
                                      0x03, 0x1c, 0x0a, 0x1d, 0x0b, 0x1e, 0x3f, 0x0c};
inline constexpr uint8_t kCodeLen[16] = {6, 3, 3, 4, 3, 4, 5, 5, 3, 5, 4, 5, 4, 5, 6, 4};

inline constexpr uint8_t kMagic0 = 0xDD;
inline constexpr uint8_t kMagic1 = 0x99;
inline constexpr size_t kHeaderBytes = 25;  // magic, nx, ny, scale, sumall, 3 plane counts

}  // namespace zimage::hcompress::detail
