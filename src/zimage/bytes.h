// Big-endian pixel loads and native stores on unaligned byte buffers,
// shared by the tile codecs; single values go through common/endian.h.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/endian.h"

namespace zimage::bytes {

using common::load_be16;
using common::load_be32;
using common::load_be64;
using common::store_be16;
using common::store_be32;
using common::store_be64;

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
