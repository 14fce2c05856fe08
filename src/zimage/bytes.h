// Big-endian loads and stores and native stores on unaligned byte buffers,
// shared by the tile codecs. The target is little-endian (Linux x86-64).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace zimage::bytes {

static_assert(std::endian::native == std::endian::little, "the tile codecs assume a little-endian target");

inline uint16_t load_be16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return __builtin_bswap16(v);
}
inline uint32_t load_be32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
inline void store_be16(uint8_t* p, uint16_t v) {
    v = __builtin_bswap16(v);
    std::memcpy(p, &v, 2);
}
inline void store_be32(uint8_t* p, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}
inline void store_be64(uint8_t* p, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// Pixel k of a big-endian buffer of T-sized signed or unsigned integers.
template <class T>
inline T load_be(const uint8_t* base, size_t k) {
    if constexpr (sizeof(T) == 1) {
        return static_cast<T>(base[k]);
    } else if constexpr (sizeof(T) == 2) {
        return static_cast<T>(load_be16(base + 2 * k));
    } else if constexpr (sizeof(T) == 4) {
        return static_cast<T>(load_be32(base + 4 * k));
    } else {
        return static_cast<T>(load_be64(base + 8 * k));
    }
}

// Stores `v` at element k of a native-endian buffer of T.
template <class T>
inline void store_native(uint8_t* base, size_t k, T v) {
    std::memcpy(base + k * sizeof(T), &v, sizeof(T));
}

}  // namespace zimage::bytes
