/*
 * Rebuilds fixed-width elements from separate byte planes. Single-byte elements are one copy; the
 * wider ones go through join, which turns the requested byte order into a table of plane pointers,
 * so the loops below it never test the order. With SSE2 the vector loop handles whole blocks of 16
 * elements and returns how far it got, and the scalar tail carries on from there. Without SSE2 the
 * tail starts at element 0 and does all the work.
 */
#include "zimage/byte_planes.h"

#include <cstring>

#include "common/simd.h"

#if SKYLOOM_SSE2
#include <emmintrin.h>
#endif

namespace zimage {

namespace {

// Elements [from, n) one byte at a time; `p[b]` is the plane of byte b.
template <unsigned W>
void join_tail(const uint8_t* const* p, size_t from, size_t n, uint8_t* out) {
    for (size_t k = from; k < n; ++k)
        for (unsigned b = 0; b < W; ++b) out[k * W + b] = p[b][k];
}

#if SKYLOOM_SSE2
// Unaligned access is needed because plane b starts at a multiple of n, which can be any address.
inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// 16 elements per step: the planes interleaved byte by byte, then pairs,
// then quads, so that each output vector holds whole elements.
template <unsigned W>
size_t join_vector(const uint8_t* const* p, size_t n, uint8_t* out) {
    size_t k = 0;
    // Only full blocks run, so no load passes the end of its plane: n = 37 handles elements 0 to
    // 31 and returns 32.
    for (; k + 16 <= n; k += 16) {
        uint8_t* o = out + k * W;
        if constexpr (W == 2) {
            const __m128i a = load(p[0] + k), b = load(p[1] + k);
            store(o, _mm_unpacklo_epi8(a, b));
            store(o + 16, _mm_unpackhi_epi8(a, b));
        } else if constexpr (W == 4) {
            const __m128i a = load(p[0] + k), b = load(p[1] + k), c = load(p[2] + k), d = load(p[3] + k);
            // ab0 holds a0 b0 a1 b1 up to b7; pairing it with cd0 in 16-bit units gives a0 b0 c0
            // d0, which is element 0.
            const __m128i ab0 = _mm_unpacklo_epi8(a, b), ab1 = _mm_unpackhi_epi8(a, b);
            const __m128i cd0 = _mm_unpacklo_epi8(c, d), cd1 = _mm_unpackhi_epi8(c, d);
            store(o, _mm_unpacklo_epi16(ab0, cd0));
            store(o + 16, _mm_unpackhi_epi16(ab0, cd0));
            store(o + 32, _mm_unpacklo_epi16(ab1, cd1));
            store(o + 48, _mm_unpackhi_epi16(ab1, cd1));
        } else {
            __m128i pair[8];  // byte pairs (0,1) (2,3) (4,5) (6,7), low then high halves
            for (unsigned q = 0; q < 4; ++q) {
                const __m128i x = load(p[2 * q] + k), y = load(p[2 * q + 1] + k);
                pair[2 * q] = _mm_unpacklo_epi8(x, y);
                pair[2 * q + 1] = _mm_unpackhi_epi8(x, y);
            }
            for (unsigned h = 0; h < 2; ++h) {
                // Elements 8h .. 8h + 7: quads of bytes 0-3 and 4-7, then whole.
                const __m128i lo0 = _mm_unpacklo_epi16(pair[h], pair[2 + h]);
                const __m128i lo1 = _mm_unpackhi_epi16(pair[h], pair[2 + h]);
                const __m128i hi0 = _mm_unpacklo_epi16(pair[4 + h], pair[6 + h]);
                const __m128i hi1 = _mm_unpackhi_epi16(pair[4 + h], pair[6 + h]);
                // Eight elements of 8 bytes fill 64 bytes, so the high half starts there.
                uint8_t* e = o + 64 * h;
                store(e, _mm_unpacklo_epi32(lo0, hi0));
                store(e + 16, _mm_unpackhi_epi32(lo0, hi0));
                store(e + 32, _mm_unpacklo_epi32(lo1, hi1));
                store(e + 48, _mm_unpackhi_epi32(lo1, hi1));
            }
        }
    }
    return k;
}
#endif

template <unsigned W>
void join(const uint8_t* planes, size_t n, PlaneOrder order, uint8_t* out) {
    const uint8_t* p[W];
    // For W = 4 in Native order, byte 0 comes from plane 3, at planes + 3 * n.
    for (unsigned b = 0; b < W; ++b) p[b] = planes + (order == PlaneOrder::BigEndian ? b : W - 1 - b) * n;
    size_t done = 0;
#if SKYLOOM_SSE2
    done = join_vector<W>(p, n, out);
#endif
    join_tail<W>(p, done, n, out);
}

}  // namespace

void join_planes(const uint8_t* planes, size_t n, unsigned width, PlaneOrder order, uint8_t* out) {
    switch (width) {
        // memcpy must not be given null pointers even for zero bytes, hence the test.
        case 1: if (n > 0) std::memcpy(out, planes, n); break;
        case 2: join<2>(planes, n, order, out); break;
        case 4: join<4>(planes, n, order, out); break;
        // Any width other than 1, 2 or 4 is joined as 8, so the caller must pass a supported one.
        default: join<8>(planes, n, order, out); break;
    }
}

}  // namespace zimage
