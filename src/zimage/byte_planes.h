// Byte planes back into elements: the inverse of GZIP_2's shuffle, which
// stores byte p of every element in plane p (plane 0 the most significant
// bytes of big-endian elements).
//
// Pure, allocation-free, one pass over the planes: no lock, no Python, any
// thread. A vector path (SSE2) and a portable loop give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zimage {

// Order of the bytes of each joined element.
enum class PlaneOrder : uint8_t {
    BigEndian,  // plane 0 first: the stored form of the element
    Native,     // plane 0 last: the element's value on this (little-endian) host
};

// out[k*width + b] = planes[p*n + k], where p = b (BigEndian) or
// width - 1 - b (Native), for every element k < n. `width` is 1, 2, 4 or
// 8; `planes` holds width x n bytes and `out` room for as many; they must
// not overlap.
void join_planes(const uint8_t* planes, size_t n, unsigned width, PlaneOrder order, uint8_t* out);

}  // namespace zimage
