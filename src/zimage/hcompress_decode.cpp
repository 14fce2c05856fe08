// HCOMPRESS_1 decoding: stream header, quadtree bit planes, signs,
// undigitizing, and the inverse H-transform with optional smoothing.
#include <algorithm>
#include <limits>
#include <string>

#include "common/checked.h"
#include "common/errors.h"
#include "zimage/bytes.h"
#include "zimage/hcompress.h"
#include "zimage/hcompress_common.h"

namespace zimage::hcompress {

namespace {

using common::ValueError;
using namespace detail;

[[noreturn]] void fail(const char* what) { throw ValueError(what); }

// Reader of the stream: whole-byte header fields, then most-significant-bit
// first bit fields. Every read checks the end of the stream.
class HState {
public:
    // Keeps a view and not a copy, so the stream's bytes must outlive the reader.
    explicit HState(std::span<const uint8_t> data) : data_(data) {}

    // Header integers are big-endian and may come out negative; the caller checks the sign where
    // it matters.
    int32_t readint() { return static_cast<int32_t>(bytes::load_be32(take_header(4))); }
    int64_t readlonglong() { return static_cast<int64_t>(bytes::load_be64(take_header(8))); }
    void qread(uint8_t* out, size_t n) { std::copy_n(take_header(n), n, out); }

    // The bytes from the next whole byte on.
    std::span<const uint8_t> rest() const { return data_.subspan(pos_); }
    // Discards the unread bits of the current byte. pos_ is already past that byte, so reading
    // resumes at the next whole one.
    void start_inputing_bits() {
        bits_to_go_ = 0;
        buffer_ = 0;
    }
    int input_bit() {
        if (bits_to_go_ == 0) {
            // No unread bits remain at this point, so the buffer can be replaced instead of
            // shifted.
            buffer_ = next_byte("HCOMPRESS input_bit: stream exhausted");
            bits_to_go_ = 8;
        }
        --bits_to_go_;
        return static_cast<int>((buffer_ >> bits_to_go_) & 1u);
    }
    // n <= 8 bits.
    int input_nbits(int n, const char* exhausted = "HCOMPRESS input_nbits: stream exhausted") {
        // One more byte is enough because n is at most 8. With 1 bit left and n = 3, loading gives
        // 9 bits, the top 3 are returned and 6 stay. At most 7 unread bits plus 8 new ones fit the
        // 16-bit mask, which drops bits already used.
        if (bits_to_go_ < n) {
            buffer_ = ((buffer_ << 8) | next_byte(exhausted)) & 0xFFFFu;
            bits_to_go_ += 8;
        }
        bits_to_go_ -= n;
        return static_cast<int>((buffer_ >> bits_to_go_) & ((1u << n) - 1u));
    }
    int input_nybble() { return input_nbits(4, "HCOMPRESS input_nybble: stream exhausted"); }
    // n consecutive nybbles: pairs as 8-bit fields, an odd last one alone.
    void input_nnybble(size_t n, uint8_t* out) {
        if (n == 1) {
            out[0] = static_cast<uint8_t>(input_nybble());
            return;
        }
        size_t k = 0;
        // An 8-bit field consumes the same bits as two nybble reads, high nybble first. `out`
        // needs room for n entries; n = 0 reads nothing.
        for (; k + 1 < n; k += 2) {
            const int v = input_nbits(8, "HCOMPRESS input_nnybble: stream exhausted");
            out[k] = static_cast<uint8_t>(v >> 4);
            out[k + 1] = static_cast<uint8_t>(v & 15);
        }
        if (k < n) out[k] = static_cast<uint8_t>(input_nybble());
    }
    // One quadtree code (see the table in hcompress_common.h).
    int input_huffman() {
        // The code is read as a growing prefix, and its value tells whether it is complete.
        // Three-bit prefixes 0..3 are the values with a single bit set: 1, 2, 4 and 8. For example
        // 11010 reads as 6, then 13, then 26, and returns 6.
        int c = input_nbits(3);
        if (c < 4) return 1 << c;
        c = input_bit() | (c << 1);
        // After four bits c is 8..15: 8..12 are complete codes, and 13..15 need another bit. The
        // default here is 12.
        if (c < 13) {
            switch (c) {
                case 8: return 3;
                case 9: return 5;
                case 10: return 10;
                case 11: return 12;
                default: return 15;
            }
        }
        c = input_bit() | (c << 1);
        // After five bits 26..30 are complete, and the default is 30. Only 31 goes on to a sixth
        // bit, giving 62 or 63.
        if (c < 31) {
            switch (c) {
                case 26: return 6;
                case 27: return 7;
                case 28: return 9;
                case 29: return 11;
                default: return 13;
            }
        }
        c = input_bit() | (c << 1);
        return c == 62 ? 0 : 14;
    }

private:
    const uint8_t* take_header(size_t n) {
        // pos_ never passes the end, so this subtraction cannot wrap, whereas pos_ + n could in
        // principle.
        if (data_.size() - pos_ < n) fail("HCOMPRESS: unexpected end of compressed stream");
        const uint8_t* p = data_.data() + pos_;
        pos_ += n;
        return p;
    }
    uint32_t next_byte(const char* exhausted) {
        if (pos_ >= data_.size()) fail(exhausted);
        return data_[pos_++];
    }

    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    // The low bits_to_go_ bits are the unread ones, the highest of them next. Between reads fewer
    // than 8 remain, and pos_ already counts the byte they came from.
    uint32_t buffer_ = 0;
    int bits_to_go_ = 0;
};

// Fields in stream order. sumall becomes coefficient 0. The plane counts serve the top-left
// quadrant, the top-right and bottom-left pair, and the bottom-right quadrant, in that order.
struct StreamHeader {
    int32_t nx;
    int32_t ny;
    int32_t scale;
    int64_t sumall;
    uint8_t nbitplanes[3];
};

// Sets bit `bit` of the quadrant's coefficients named by the nybble map
// (row-major, ceil(nqy/2) per row; 8 top-left, 4 top-right, 2 bottom-left,
// 1 bottom-right).
template <class T>
void qtree_bitins(const uint8_t* map, size_t nqx, size_t nqy, T* a, size_t stride, unsigned bit) {
    using U = std::make_unsigned_t<T>;
    // Branch-free: each entry ORs its 4 bits into the 2x2 block it covers.
    auto put = [bit](T& dst, unsigned v) { dst = static_cast<T>(static_cast<U>(dst) | (static_cast<U>(v & 1u) << bit)); };
    // Rounding up gives blocks that may hang over the edge: a 3 x 5 quadrant has 2 x 3 blocks. Map
    // bits for cells outside the quadrant are ignored below, since writing them would change a
    // neighbouring quadrant or run past the array.
    const size_t mx = (nqx + 1) / 2;
    const size_t my = (nqy + 1) / 2;
    const size_t full_cols = nqy / 2;  // blocks with both columns
    for (size_t u = 0; u < mx; ++u) {
        const uint8_t* row = map + u * my;
        T* r0 = a + 2 * u * stride;
        // With an odd row count the last block row has no second row, so only the two upper bits
        // of its entries are used.
        if (2 * u + 1 < nqx) {
            T* r1 = r0 + stride;
            for (size_t v = 0; v < full_cols; ++v) {
                const unsigned val = row[v];
                put(r0[2 * v], val >> 3);
                put(r0[2 * v + 1], val >> 2);
                put(r1[2 * v], val >> 1);
                put(r1[2 * v + 1], val);
            }
            // The last block covers a single column here, so only its two left-hand bits are used.
            if (full_cols < my) {
                const unsigned val = row[full_cols];
                put(r0[2 * full_cols], val >> 3);
                put(r1[2 * full_cols], val >> 1);
            }
        } else {
            for (size_t v = 0; v < full_cols; ++v) {
                const unsigned val = row[v];
                put(r0[2 * v], val >> 3);
                put(r0[2 * v + 1], val >> 2);
            }
            if (full_cols < my) put(r0[2 * full_cols], row[full_cols] >> 3);
        }
    }
}

// One quadrant of nqx x nqy coefficients at `a` (row stride `stride`).
template <class T>
void qtree_decode(HState& in, T* a, size_t stride, size_t nqx, size_t nqy, unsigned nbitplanes,
                  std::vector<uint8_t>& map, std::vector<uint8_t>& next) {
    // Number of halvings that bring the longer side down to one cell. A 5 x 3 quadrant has 3
    // levels and a final map of 3 x 2 entries.
    const unsigned levels = log2_ceil(std::max(nqx, nqy));
    const size_t mx = (nqx + 1) / 2;
    const size_t my = (nqy + 1) / 2;
    // The buffers are shared by the four quadrants to reuse their memory, so they are resized and
    // cleared for each one.
    map.assign(std::max<size_t>(mx * my, 1), 0);
    next.assign(map.size(), 0);
    // Planes run from the most significant down. A count of zero reads nothing at all, not even a
    // format nybble.
    for (unsigned b = nbitplanes; b-- > 0;) {
        const int format = in.input_nybble();
        if (mx * my == 0) {
            // A quadrant without coefficients: its plane is the format
            // nybble and, for a quadtree, one code; nothing is inserted.
            if (format == 0xF) {
                in.input_huffman();
            } else if (format != 0) {
                fail("HCOMPRESS qtree_decode: bad format code");
            }
            continue;
        }
        // Format 0 stores the whole map as plain nybbles; format 0xF builds it from the quadtree.
        if (format == 0) {
            in.input_nnybble(mx * my, map.data());
        } else if (format == 0xF) {
            // The root code describes the whole quadrant, one bit per quarter. With one level or
            // none it is already the final map and the loop below does not run.
            map[0] = static_cast<uint8_t>(in.input_huffman());
            // r x c is the map size at the current level, and fx, fy and t decide where doubling
            // overshoots. For nqx = 5, r goes 1, 2, 3, and for nqy = 3, c goes 1, 1, 2, ending at
            // mx x my. Dropping the surplus row or column keeps the count of codes in step with
            // the stream.
            size_t r = 1, c = 1, fx = nqx, fy = nqy;
            uint64_t t = uint64_t{1} << levels;
            for (unsigned k = 1; k < levels; ++k) {
                t >>= 1;
                const size_t pc = c;
                r *= 2;
                c *= 2;
                if (fx <= t) --r; else fx -= t;
                if (fy <= t) --c; else fy -= t;
                // Expand: each nybble of the previous map becomes its 2x2
                // children (0 or 1); then each 1 is replaced by a code read
                // from the stream, last entry first.
                for (size_t i = 0; i < r; ++i) {
                    for (size_t j = 0; j < c; ++j) {
                        const unsigned parent = map[(i / 2) * pc + j / 2];
                        // The top-left child takes bit 3, top-right 2, bottom-left 1 and
                        // bottom-right 0. Children go to a second buffer because writing them in
                        // place would overwrite parents not yet read.
                        const unsigned shift = 3 - 2 * (i & 1) - (j & 1);
                        next[i * c + j] = static_cast<uint8_t>((parent >> shift) & 1u);
                    }
                }
                for (size_t e = r * c; e-- > 0;) {
                    // A zero child consumes no bits and its whole subtree stays zero. The backward
                    // order is part of the format: going forward would give the codes to the wrong
                    // entries.
                    if (next[e] != 0) next[e] = static_cast<uint8_t>(in.input_huffman());
                }
                map.swap(next);
            }
        } else {
            fail("HCOMPRESS qtree_decode: bad format code");
        }
        // Both formats have now rewritten all mx * my entries, so nothing from the previous plane
        // leaks into this one.
        qtree_bitins(map.data(), nqx, nqy, a, stride, b);
    }
}

// Reads magnitudes for the four quadrants and then the signs. `a` must be all zero on entry,
// because the planes are ORed into it.
template <class T>
void dodecode(HState& in, T* a, size_t nx, size_t ny, const uint8_t nbitplanes[3]) {
    // The first half rounds up, so a 5 x 3 tile splits into quadrants of 3 x 2, 3 x 1, 2 x 2 and 2
    // x 1.
    const size_t nx2 = (nx + 1) / 2;
    const size_t ny2 = (ny + 1) / 2;
    std::vector<uint8_t> map, next;
    in.start_inputing_bits();
    // The quadrants follow one another in the bit stream without alignment, each starting at the
    // bit where the last one stopped. That is why even an empty quadrant has to consume its codes.
    qtree_decode(in, a, ny, nx2, ny2, nbitplanes[0], map, next);
    qtree_decode(in, a + ny2, ny, nx2, ny / 2, nbitplanes[1], map, next);
    qtree_decode(in, a + ny * nx2, ny, nx / 2, ny2, nbitplanes[1], map, next);
    qtree_decode(in, a + ny * nx2 + ny2, ny, nx / 2, ny / 2, nbitplanes[2], map, next);
    // The zero nybble that closes the planes also reveals a reader that lost its place among the
    // codes.
    if (in.input_nybble() != 0) fail("HCOMPRESS dodecode: bad bit plane values (missing EOF nybble)");
    in.start_inputing_bits();
    // Signs: one bit per non-zero coefficient, from the next whole byte.
    const size_t n = nx * ny;
    size_t nonzero = 0;
    // Counting first allows a single end-of-stream check for all sign bits in place of one per
    // bit.
    for (size_t i = 0; i < n; ++i) nonzero += a[i] != 0;
    const std::span<const uint8_t> signs = in.rest();
    if (nonzero > signs.size() * 8) fail("HCOMPRESS input_bit: stream exhausted");
    // Must come before `last` is computed: with no signs needed the rest may be empty, and size()
    // - 1 would wrap.
    if (nonzero == 0) return;
    using U = std::make_unsigned_t<T>;
    const size_t last = signs.size() - 1;
    size_t pos = 0;  // sign bits used
    for (size_t i = 0; i < n; ++i) {
        const U nz = a[i] != 0;
        // A bit is looked up even for a zero coefficient and then masked off by nz. Once the final
        // bit is used pos can point just past the end, so the index is held at the last byte.
        const U negative = ((signs[std::min(pos >> 3, last)] >> (7 - (pos & 7))) & 1u) & nz;
        // Negates without a branch: for 5 with negative = 1, flipping all bits and adding 1 gives
        // -5; with 0 the value is unchanged.
        a[i] = static_cast<T>((static_cast<U>(a[i]) ^ (U{0} - negative)) + negative);
        pos += nz;
    }
}

// Interleaves the first ceil(n/2) elements (to even positions) with the
// rest (to odd positions), stepping by `stride`.
template <class T>
void unshuffle(T* a, size_t n, size_t stride, T* tmp) {
    // For n = 5, a b c d e becomes a d b e c. `tmp` must hold the n / 2 elements of the second
    // part.
    const size_t nhalf = (n + 1) / 2;
    // The second part is saved first because the even-position writes below land on it.
    for (size_t i = nhalf, k = 0; i < n; ++i, ++k) tmp[k] = a[i * stride];
    // Runs downward so that each source is read before it is overwritten; going upward, i = 1
    // would write position 2 before element 2 had moved.
    for (size_t i = nhalf; i-- > 0;) a[2 * i * stride] = a[i * stride];
    for (size_t i = 0; i < n - nhalf; ++i) a[(2 * i + 1) * stride] = tmp[i];
}

template <class T>
T clamp_to(T x, T lo, T hi) {
    return x < lo ? lo : (x > hi ? hi : x);
}

// Smoothing of the nxtop x nytop corner (row stride ny); smax = scale / 2.
template <class T>
void hsmooth(T* a, int64_t nxtop, int64_t nytop, int64_t ny, int32_t scale) {
    // No correction may exceed half the scale: scales 2 and 3 allow 1, scale 10 allows 5.
    const T smax = static_cast<T>(scale >> 1);
    if (smax <= 0) return;
    // Signed indexes let nxtop - 2 or nytop - 2 fall to zero or below for a small corner, so the
    // loops are skipped instead of wrapping to a huge bound.
    auto at = [&](int64_t i, int64_t j) -> T& { return a[i * ny + j]; };
    // Row differences.
    for (int64_t i = 2; i < nxtop - 2; i += 2) {
        for (int64_t j = 0; j < nytop; j += 2) {
            // After unshuffling, even positions hold sums and the odd row between them holds the
            // difference being corrected. The slope is estimated from the sums two rows to either
            // side.
            const T hm = at(i - 2, j), h0 = at(i, j), hp = at(i + 2, j);
            T diff = wsub(hp, hm);
            // When both steps rise only dmax is non-zero, and when both fall only dmin is. At a
            // peak, dip or flat step both are 0, and the test below skips the correction, so
            // smoothing adds no overshoot.
            const T dmax = wmul<T>(std::max<T>(std::min(wsub(hp, h0), wsub(h0, hm)), 0), 4);
            const T dmin = wmul<T>(std::min<T>(std::max(wsub(hp, h0), wsub(h0, hm)), 0), 4);
            if (dmin < dmax) {
                diff = clamp_to(diff, dmin, dmax);
                // With hm, h0, hp = 10, 20, 40, a stored difference of 1 and scale 4: diff is 30
                // within limits 0 and 40, s = (30 - 8) / 8 = 2, smax is 2, and the difference
                // becomes 3.
                const T s = static_cast<T>(wsub(diff, wmul<T>(at(i + 1, j), 8)) / 8);
                at(i + 1, j) = wadd(at(i + 1, j), clamp_to<T>(s, -smax, smax));
            }
        }
    }
    // Column differences.
    for (int64_t i = 0; i < nxtop; i += 2) {
        for (int64_t j = 2; j < nytop - 2; j += 2) {
            // The same estimate along a row. The pass above changed only odd rows, so the sums
            // read here are still the original ones.
            const T hm = at(i, j - 2), h0 = at(i, j), hp = at(i, j + 2);
            T diff = wsub(hp, hm);
            const T dmax = wmul<T>(std::max<T>(std::min(wsub(hp, h0), wsub(h0, hm)), 0), 4);
            const T dmin = wmul<T>(std::min<T>(std::max(wsub(hp, h0), wsub(h0, hm)), 0), 4);
            if (dmin < dmax) {
                diff = clamp_to(diff, dmin, dmax);
                const T s = static_cast<T>(wsub(diff, wmul<T>(at(i, j + 1), 8)) / 8);
                at(i, j + 1) = wadd(at(i, j + 1), clamp_to<T>(s, -smax, smax));
            }
        }
    }
    // Cross differences.
    for (int64_t i = 2; i < nxtop - 2; i += 2) {
        for (int64_t j = 2; j < nytop - 2; j += 2) {
            const T hmm = at(i - 2, j - 2), hpm = at(i + 2, j - 2);
            const T hmp = at(i - 2, j + 2), hpp = at(i + 2, j + 2);
            const T h0 = at(i, j);
            T diff = wsub(wsub(wadd(hpp, hmm), hmp), hpm);
            // Reads the row and column differences already corrected by the two passes above, so
            // this pass has to come last.
            const T hx2 = wmul<T>(at(i + 1, j), 2);
            const T hy2 = wmul<T>(at(i, j + 1), 2);
            // Each of the four terms covers one diagonal neighbour: its step from h0, cut at zero,
            // adjusted by the doubled row and column differences. The smallest of the four gives
            // the upper limit; the lower limit mirrors this with min and max exchanged.
            T m1 = std::min(wsub(wsub(std::max<T>(wsub(hpp, h0), 0), hx2), hy2),
                            wsub(wadd(std::max<T>(wsub(h0, hpm), 0), hx2), hy2));
            T m2 = std::min(wadd(wsub(std::max<T>(wsub(h0, hmp), 0), hx2), hy2),
                            wadd(wadd(std::max<T>(wsub(hmm, h0), 0), hx2), hy2));
            const T dmax = wmul<T>(std::min(m1, m2), 16);
            m1 = std::max(wsub(wsub(std::min<T>(wsub(hpp, h0), 0), hx2), hy2),
                          wsub(wadd(std::min<T>(wsub(h0, hpm), 0), hx2), hy2));
            m2 = std::max(wadd(wsub(std::min<T>(wsub(h0, hmp), 0), hx2), hy2),
                          wadd(wadd(std::min<T>(wsub(hmm, h0), 0), hx2), hy2));
            const T dmin = wmul<T>(std::max(m1, m2), 16);
            if (dmin < dmax) {
                diff = clamp_to(diff, dmin, dmax);
                const T s = static_cast<T>(wsub(diff, wmul<T>(at(i + 1, j + 1), 64)) / 64);
                at(i + 1, j + 1) = wadd(at(i + 1, j + 1), clamp_to<T>(s, -smax, smax));
            }
        }
    }
}

// Rounds h to a multiple of the bit that mask keeps, ties going away from zero, which is why nrnd
// is one less than prnd. With prnd = 2, nrnd = 1 and mask = -4, 6 becomes 8, -6 becomes -8 and 5
// becomes 4.
template <class T>
inline T round_mask(T h, T prnd, T nrnd, T mask) {
    return static_cast<T>(wadd(h, h >= 0 ? prnd : nrnd) & mask);
}

// Inverse H-transform in place on the nx x ny array.
template <class T>
void hinv(T* a, size_t nx, size_t ny, bool smooth, int32_t scale) {
    using U = std::make_unsigned_t<T>;
    constexpr unsigned W = sizeof(T) * 8;
    const unsigned levels = log2_ceil(std::max(nx, ny));
    // Half the longest row or column, rounded up, which is the most that unshuffle saves.
    std::vector<T> tmp((std::max(nx, ny) + 1) / 2);

    // bit0 is the lowest bit kept in the cross difference at the current level, bit1 the one for
    // row and column differences, bit2 the one for the sum. With 3 levels they start at 4, 8 and
    // 16, with masks -4, -8 and -16.
    T bit0 = static_cast<T>(U{1} << ((levels + W - 1) % W));
    T bit1 = wshl(bit0, 1);
    T bit2 = wshl(bit0, 2);
    T mask0 = wneg(bit0);
    T mask1 = wshl(mask0, 1);
    T mask2 = wshl(mask0, 2);
    T prnd0 = static_cast<T>(bit0 >> 1);
    T prnd1 = static_cast<T>(bit1 >> 1);
    T prnd2 = static_cast<T>(bit2 >> 1);
    T nrnd0 = wsub<T>(prnd0, 1);
    T nrnd1 = wsub<T>(prnd1, 1);
    const T nrnd2 = wsub<T>(prnd2, 1);
    unsigned shift = 1;

    // Only the topmost sum needs rounding here; at later levels h0 is a result of the level
    // before.
    a[0] = round_mask(a[0], prnd2, nrnd2, mask2);

    // nxtop x nytop is the corner rebuilt so far, grown as in qtree_decode. For nx = 5, nxtop goes
    // 2, 3, 5, so the last pass covers the tile exactly.
    size_t nxtop = 1, nytop = 1, nxf = nx, nyf = ny;
    uint64_t c = uint64_t{1} << levels;
    for (unsigned k = levels; k-- > 0;) {
        c >>= 1;
        nxtop <<= 1;
        nytop <<= 1;
        if (nxf <= c) --nxtop; else nxf -= c;
        if (nyf <= c) --nytop; else nyf -= c;
        // In the last pass bit0 is 1 and prnd0 has reached 0, so the usual prnd0 - 1 would be -1
        // and would alter negative cross differences. This pass also divides by 4 where the
        // earlier ones divide by 2.
        if (k == 0) {
            nrnd0 = 0;
            shift = 2;
        }
        // Afterwards each 2 x 2 block holds h0 and hy in its upper row and hx and hc in its lower
        // one. Coefficients outside the corner stay in place for later levels.
        for (size_t i = 0; i < nxtop; ++i) unshuffle(a + ny * i, nytop, 1, tmp.data());
        for (size_t j = 0; j < nytop; ++j) unshuffle(a + j, nxtop, ny, tmp.data());
        // Smoothing relies on the interleaved layout and must finish before the blocks below turn
        // into sums for the next level.
        if (smooth) hsmooth(a, static_cast<int64_t>(nxtop), static_cast<int64_t>(nytop), static_cast<int64_t>(ny), scale);

        const size_t oddx = nxtop % 2;
        const size_t oddy = nytop % 2;
        for (size_t i = 0; i < nxtop - oddx; i += 2) {
            T* r0 = a + ny * i;
            T* r1 = r0 + ny;
            size_t j = 0;
            for (; j < nytop - oddy; j += 2) {
                T h0 = r0[j];
                T hx = round_mask(r1[j], prnd1, nrnd1, mask1);
                T hy = round_mask(r0[j + 1], prnd1, nrnd1, mask1);
                const T hc = round_mask(r1[j + 1], prnd0, nrnd0, mask0);
                // The four terms are sums and differences of the same four values, so they agree
                // in bit0. Rounding removed that bit from hx and hy; it is restored from hc,
                // moving toward zero.
                const T lowbit0 = static_cast<T>(hc & bit0);
                hx = hx >= 0 ? wsub(hx, lowbit0) : wadd(hx, lowbit0);
                hy = hy >= 0 ? wsub(hy, lowbit0) : wadd(hy, lowbit0);
                // Restores bit1 of h0 from the other three terms. In a 2 x 2 tile with h0 = 12, hx
                // = 6, hy = 4 and hc = 1, lowbit0 is 1, hx and hy become 5 and 3, lowbit1 is 2,
                // and h0 becomes 12 + 1 - 2 = 11. The block then decodes to 1 2 over 3 5.
                const T lowbit1 = static_cast<T>((hc ^ hx ^ hy) & bit1);
                if (h0 >= 0 || lowbit0 != 0) {
                    h0 = wsub(wadd(h0, lowbit0), lowbit1);
                } else {
                    h0 = wadd(h0, lowbit1);
                }
                // The inputs are held in locals, so the block can be overwritten in place. The
                // right shift is arithmetic and keeps the sign.
                r1[j + 1] = static_cast<T>(wadd(wadd(wadd(h0, hx), hy), hc) >> shift);
                r1[j] = static_cast<T>(wsub(wsub(wadd(h0, hx), hy), hc) >> shift);
                r0[j + 1] = static_cast<T>(wsub(wadd(wsub(h0, hx), hy), hc) >> shift);
                r0[j] = static_cast<T>(wadd(wsub(wsub(h0, hx), hy), hc) >> shift);
            }
            // The lone last column has no hy or hc, so hx alone supplies the missing bit of h0. In
            // the last pass h0 = 16 and hx = 2 give lowbit1 = 2 and h0 = 14, hence 3 above 4.
            if (oddy) {
                T h0 = r0[j];
                const T hx = round_mask(r1[j], prnd1, nrnd1, mask1);
                const T lowbit1 = static_cast<T>(hx & bit1);
                h0 = h0 >= 0 ? wsub(h0, lowbit1) : wadd(h0, lowbit1);
                r1[j] = static_cast<T>(wadd(h0, hx) >> shift);
                r0[j] = static_cast<T>(wsub(h0, hx) >> shift);
            }
        }
        // The lone last row mirrors the odd column, with hy in place of hx. Where both sides are
        // odd, the corner cell has only its sum and is merely scaled.
        if (oddx) {
            T* r0 = a + ny * (nxtop - 1);
            size_t j = 0;
            for (; j < nytop - oddy; j += 2) {
                T h0 = r0[j];
                const T hy = round_mask(r0[j + 1], prnd1, nrnd1, mask1);
                const T lowbit1 = static_cast<T>(hy & bit1);
                h0 = h0 >= 0 ? wsub(h0, lowbit1) : wadd(h0, lowbit1);
                r0[j + 1] = static_cast<T>(wadd(h0, hy) >> shift);
                r0[j] = static_cast<T>(wsub(h0, hy) >> shift);
            }
            if (oddy) r0[j] = static_cast<T>(r0[j] >> shift);
        }
        // The next level keeps one bit more, so each constant takes over the value of the next
        // finer one. The order matters: bit1 must receive bit0 before bit0 is halved, and likewise
        // for the masks and rounding terms.
        bit2 = bit1;
        bit1 = bit0;
        bit0 = static_cast<T>(bit0 >> 1);
        mask1 = mask0;
        mask0 = static_cast<T>(mask0 >> 1);
        prnd1 = prnd0;
        prnd0 = static_cast<T>(prnd0 >> 1);
        nrnd1 = nrnd0;
        nrnd0 = wsub<T>(prnd0, 1);
    }
    (void)bit2;
}

// Native samples of the pixel type, values outside its range clipped.
template <class T, class P>
void clip_to(const std::vector<T>& a, std::vector<uint8_t>& out, T lo, T hi) {
    out.resize(a.size() * sizeof(P));
    // Clamping precedes the narrowing cast, so for 8-bit pixels 300 becomes 255 and -3 becomes 0
    // instead of wrapping.
    for (size_t i = 0; i < a.size(); ++i) bytes::store_native<P>(out.data(), i, static_cast<P>(clamp_to(a[i], lo, hi)));
}

template <class T>
std::vector<uint8_t> decode_coefficients(HState& in, const StreamHeader& h, uint64_t nx, uint64_t ny,
                                         uint32_t bytepix, int32_t zbitpix, bool smooth) {
    const auto snx = static_cast<size_t>(h.nx);
    const auto sny = static_cast<size_t>(h.ny);
    // The zero fill is required: planes are ORed in, and coefficients without any set bit are
    // never written. The caller has already matched the element count to the tile.
    std::vector<T> a(snx * sny, 0);
    dodecode(in, a.data(), snx, sny, h.nbitplanes);
    // Has to follow dodecode, whose sign pass would otherwise count this value as a non-zero
    // coefficient, and to precede the scaling, which applies to it too. For 32-bit coefficients
    // only the low 32 bits are kept.
    a[0] = static_cast<T>(h.sumall);
    // The caller compared only the products, so a transposed shape gets this far: 20 x 30 and 30 x
    // 20 both have 600 pixels.
    if (static_cast<uint64_t>(h.nx) != nx || static_cast<uint64_t>(h.ny) != ny) {
        throw ValueError("HCOMPRESS: stream dims " + std::to_string(h.nx) + "x" + std::to_string(h.ny) +
                         " disagree with header tile shape " + std::to_string(nx) + "x" + std::to_string(ny));
    }
    if (h.scale > 1) {
        for (T& v : a) v = wmul(v, static_cast<T>(h.scale));
    }
    hinv(a.data(), snx, sny, smooth && h.scale >= 2, h.scale);

    std::vector<uint8_t> out;
    // decode_hcompress checks the two sizes separately, so a mismatched pair such as bytepix 1
    // with zbitpix 16 is refused only here.
    if (bytepix == 1 && zbitpix == 8) {
        clip_to<T, uint8_t>(a, out, 0, 255);
    } else if (bytepix == 2 && zbitpix == 16) {
        clip_to<T, int16_t>(a, out, -32768, 32767);
    } else if (bytepix == 4 && zbitpix == 32) {
        clip_to<T, int32_t>(a, out, static_cast<T>(std::numeric_limits<int32_t>::min()),
                            static_cast<T>(std::numeric_limits<int32_t>::max()));
    } else {
        throw ValueError(std::string(sizeof(T) == 4 ? "HCOMPRESS cast i32\xE2\x86\x92target"
                                                    : "HCOMPRESS cast i64\xE2\x86\x92target") +
                         ": unsupported (bytepix=" + std::to_string(bytepix) + ", zbitpix=" +
                         std::to_string(zbitpix) + ")");
    }
    return out;
}

}  // namespace

std::vector<uint8_t> decode_hcompress(std::span<const uint8_t> data, uint64_t nx, uint64_t ny, uint32_t bytepix,
                                      int32_t zbitpix, bool smooth) {
    if (zbitpix != 8 && zbitpix != 16 && zbitpix != 32) {
        throw ValueError("HCOMPRESS: unsupported ZBITPIX " + std::to_string(zbitpix) + " (must be 8, 16, or 32)");
    }
    if (bytepix != 1 && bytepix != 2 && bytepix != 4) {
        throw ValueError("HCOMPRESS: unsupported bytepix " + std::to_string(bytepix) + " (must be 1, 2, or 4)");
    }
    HState in(data);
    if (data.size() < 2) fail("HCOMPRESS: unexpected end of compressed stream");
    uint8_t magic[2];
    in.qread(magic, 2);
    if (magic[0] != kMagic0 || magic[1] != kMagic1) fail("HCOMPRESS: bad magic in tile stream");
    StreamHeader h{};
    h.nx = in.readint();
    h.ny = in.readint();
    h.scale = in.readint();
    // Must precede the casts to unsigned below, where a negative dimension would turn into a huge
    // one.
    if (h.nx <= 0 || h.ny <= 0) {
        throw ValueError("HCOMPRESS: invalid dims nx=" + std::to_string(h.nx) + ", ny=" + std::to_string(h.ny));
    }
    h.sumall = in.readlonglong();
    in.qread(h.nbitplanes, 3);
    // Saturation keeps an oversized tile from wrapping to a small count that could match. The
    // stream's own product cannot overflow, as both factors are below 2^31.
    const uint64_t tile_pixels = common::sat_mul(nx, ny);
    if (static_cast<uint64_t>(h.nx) * static_cast<uint64_t>(h.ny) != tile_pixels) {
        throw ValueError("HCOMPRESS: tile dims " + std::to_string(h.nx) + "x" + std::to_string(h.ny) +
                         " disagree with allocated buffer " + std::to_string(tile_pixels));
    }
    // The plane index becomes a shift count in qtree_bitins: a 33rd plane would shift a 32-bit
    // coefficient by its full width, which is undefined.
    const unsigned width = zbitpix == 32 ? 64 : 32;
    for (uint8_t planes : h.nbitplanes) {
        if (planes > width) {
            throw ValueError("HCOMPRESS: bit-plane count " + std::to_string(planes) + " exceeds the " +
                             std::to_string(width) + "-bit coefficient width");
        }
    }
    if (zbitpix == 32) return decode_coefficients<int64_t>(in, h, nx, ny, bytepix, zbitpix, smooth);
    return decode_coefficients<int32_t>(in, h, nx, ny, bytepix, zbitpix, smooth);
}

}  // namespace zimage::hcompress
