// Big-endian loads and stores on unaligned byte buffers: the one place that
// knows the host's byte order. FITS stores every number big-endian; every
// reader and writer that picks single values out of (or puts them into) a
// byte buffer goes through these. Whole buffers are converted in place by
// common::byteswap_in_place (byteswap.h).
//
// Pure, header-only, allocation-free; safe from any thread.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace common {

// The host must be plainly little- or big-endian; the bulk conversions
// (byteswap.h) and the vector kernels further assume little-endian and say
// so where they are compiled.
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "mixed-endian hosts are not supported");
inline constexpr bool kHostIsBigEndian = std::endian::native == std::endian::big;

// `v` converted between host and big-endian order (its own inverse).
inline uint16_t host_be16(uint16_t v) { return kHostIsBigEndian ? v : __builtin_bswap16(v); }
inline uint32_t host_be32(uint32_t v) { return kHostIsBigEndian ? v : __builtin_bswap32(v); }
inline uint64_t host_be64(uint64_t v) { return kHostIsBigEndian ? v : __builtin_bswap64(v); }

inline uint16_t load_be16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return host_be16(v);
}
inline uint32_t load_be32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return host_be32(v);
}
inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return host_be64(v);
}
inline void store_be16(uint8_t* p, uint16_t v) {
    v = host_be16(v);
    std::memcpy(p, &v, 2);
}
inline void store_be32(uint8_t* p, uint32_t v) {
    v = host_be32(v);
    std::memcpy(p, &v, 4);
}
inline void store_be64(uint8_t* p, uint64_t v) {
    v = host_be64(v);
    std::memcpy(p, &v, 8);
}

// Big-endian IEEE doubles.
inline double load_be_f64(const uint8_t* p) { return std::bit_cast<double>(load_be64(p)); }
inline void store_be_f64(uint8_t* p, double v) { store_be64(p, std::bit_cast<uint64_t>(v)); }

}  // namespace common
