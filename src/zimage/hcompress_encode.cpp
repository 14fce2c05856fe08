// HCOMPRESS_1 encoding: forward H-transform, digitizing, and quadtree
// coding of the bit planes of each quadrant.
#include <algorithm>
#include <bit>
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

// Output of the stream: whole header bytes, then most-significant-bit-first
// bit fields; a byte is appended as soon as it is full.
class HWriter {
public:
    // The caller reserves space through this reference, appends the sign bytes to it once the bit
    // fields are flushed, and moves the result out of it.
    std::vector<uint8_t>& bytes() { return out_; }

    void qwrite(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }
    void writeint(int32_t v) {
        uint8_t b[4];
        bytes::store_be32(b, static_cast<uint32_t>(v));
        qwrite(b, 4);
    }
    void writelonglong(int64_t v) {
        uint8_t b[8];
        bytes::store_be64(b, static_cast<uint64_t>(v));
        qwrite(b, 8);
    }
    // Must come before the first bit field. A count of 8 free bits means that no byte is pending.
    void start_outputing_bits() {
        buffer_ = 0;
        bits_to_go_ = 8;
    }
    // The low n (<= 8) bits of `bits`.
    void output_nbits(uint32_t bits, int n) {
        // Written bits are not cleared from buffer_; they drift upward and the cast to uint8_t
        // cuts them off. Example: with 0xF pending and 4 bits to go, adding 0xAB gives 0xFAB and
        // -4, so 0xFA is appended and the low 4 bits stay pending. As n is at most 8, one call
        // completes at most one byte.
        buffer_ = (buffer_ << n) | (bits & ((1u << n) - 1u));
        bits_to_go_ -= n;
        if (bits_to_go_ <= 0) {
            out_.push_back(static_cast<uint8_t>(buffer_ >> -bits_to_go_));
            bits_to_go_ += 8;
        }
    }
    void output_nybble(uint32_t v) { output_nbits(v, 4); }
    void output_nnybble(size_t n, const uint8_t* v) {
        for (size_t i = 0; i < n; ++i) output_nybble(v[i]);
    }
    void done_outputing_bits() {
        // Pads the last byte with zero bits on the right; nothing is appended when the fields
        // already ended on a byte boundary.
        if (bits_to_go_ < 8) out_.push_back(static_cast<uint8_t>(buffer_ << bits_to_go_));
        bits_to_go_ = 8;
    }

private:
    std::vector<uint8_t> out_;
    // The low 8 - bits_to_go_ bits are pending; those above them are stale.
    uint32_t buffer_ = 0;
    // Free bits in the pending byte, 1 to 8 between calls.
    int bits_to_go_ = 8;
};

// Block map of bit `bit` of the nqx x nqy quadrant at `a` (row stride
// `stride`): ceil(nqx/2) x ceil(nqy/2) nybbles, 8 top-left, 4 top-right,
// 2 bottom-left, 1 bottom-right.
template <class T>
void qtree_onebit(const T* a, size_t stride, size_t nqx, size_t nqy, uint8_t* map, unsigned bit) {
    using U = std::make_unsigned_t<T>;
    // The unsigned cast makes the shift a plain bit test. The encoder passes magnitudes here, so
    // the sign bit carries no meaning.
    auto b = [bit](T v) { return static_cast<unsigned>((static_cast<U>(v) >> bit) & 1u); };
    const size_t full_cols = nqy / 2;  // blocks with both columns
    const bool odd_cols = nqy % 2 != 0;
    size_t k = 0;
    for (size_t i = 0; i < nqx; i += 2) {
        const T* r0 = a + i * stride;
        // With an odd nqx the last row has no partner. Its blocks keep the two bottom bits at 0,
        // and r1 is not formed, so nothing past the quadrant is read.
        if (i + 1 < nqx) {
            const T* r1 = r0 + stride;
            for (size_t v = 0; v < full_cols; ++v) {
                const size_t j = 2 * v;
                map[k++] = static_cast<uint8_t>((b(r0[j]) << 3) | (b(r0[j + 1]) << 2) | (b(r1[j]) << 1) | b(r1[j + 1]));
            }
            if (odd_cols) map[k++] = static_cast<uint8_t>((b(r0[2 * full_cols]) << 3) | (b(r1[2 * full_cols]) << 1));
        } else {
            for (size_t v = 0; v < full_cols; ++v) {
                const size_t j = 2 * v;
                map[k++] = static_cast<uint8_t>((b(r0[j]) << 3) | (b(r0[j + 1]) << 2));
            }
            if (odd_cols) map[k++] = static_cast<uint8_t>(b(r0[2 * full_cols]) << 3);
        }
    }
}

// Reduces an nx x ny map (packed, row stride ny) in place to
// ceil(nx/2) x ceil(ny/2): each 2x2 group becomes one nybble of which
// entries are non-zero.
void qtree_reduce(uint8_t* map, size_t nx, size_t ny) {
    // The in-place update works because k never passes the group being read: each output entry
    // replaces up to four inputs, and v is complete before map[k] is stored.
    size_t k = 0;
    for (size_t i = 0; i < nx; i += 2) {
        const uint8_t* r0 = map + i * ny;
        const uint8_t* r1 = r0 + ny;
        const bool below = i + 1 < nx;
        for (size_t j = 0; j < ny; j += 2) {
            const bool right = j + 1 < ny;
            // Only zero or non-zero counts here, not the value. Example: top row 0, 3 and bottom
            // row 5, 0 give 4 + 2 = 6.
            unsigned v = (r0[j] != 0) << 3;
            if (right) v |= (r0[j + 1] != 0) << 2;
            if (below) v |= (r1[j] != 0) << 1;
            if (below && right) v |= (r1[j + 1] != 0);
            map[k++] = static_cast<uint8_t>(v);
        }
    }
}

// Codes of one bit plane, gathered least-significant-first so that written
// back to front they come out in the order the decoder reads them.
struct CodeBuffer {
    std::vector<uint8_t> bytes;  // bmax bytes
    size_t nbytes = 0;
    // Bits not yet moved to `bytes`; nacc is their count, and new codes go in above them.
    uint32_t acc = 0;
    int nacc = 0;

    void clear() {
        nbytes = 0;
        acc = 0;
        nacc = 0;
    }
    // Adds the codes of the map's non-zero entries; false once the buffer
    // would reach bmax bytes (the plane then goes out as a direct map).
    bool add(const uint8_t* map, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            // Zero entries add nothing: their code and length count as 0.
            const unsigned v = map[i];
            const uint32_t used = v != 0;
            // `0u - used` is all ones for a non-zero entry and 0 otherwise, which masks code and
            // length without a branch. A zero entry can be left out because the next reduced map
            // already has a 0 bit in its place.
            acc |= (static_cast<uint32_t>(kCode[v]) & (0u - used)) << nacc;
            nacc += static_cast<int>(kCodeLen[v] & (0u - used));
            if (nacc >= 8) {
                bytes[nbytes++] = static_cast<uint8_t>(acc);
                // Returns before the stored byte is taken out of acc, so after a failure the
                // buffer must be cleared before it is used again.
                if (nbytes >= bytes.size()) return false;
                acc >>= 8;
                nacc -= 8;
            }
        }
        return true;
    }
};

// Writes the planes from the highest bit down to bit 0, each after a marker nybble: 0xF for
// quadtree codes, 0x0 for the plain map. `map` and `codes` are scratch space that the four
// quadrant calls reuse; their old contents do not matter. A quadrant with no rows or no columns
// still writes 0xF and the code for 0 for each plane.
template <class T>
void qtree_encode(HWriter& w, const T* a, size_t stride, size_t nqx, size_t nqy, unsigned nbitplanes,
                  std::vector<uint8_t>& map, CodeBuffer& codes) {
    const unsigned levels = log2_ceil(std::max(nqx, nqy));
    const size_t mx = (nqx + 1) / 2;
    const size_t my = (nqy + 1) / 2;
    map.resize(std::max<size_t>(mx * my, 1));
    // The size of the plain map in bytes, rounded up. A 3 x 3 map takes 9 nybbles, so the limit is
    // 5, and a plane whose codes fill a fifth byte goes out as a map instead.
    codes.bytes.resize((mx * my + 1) / 2);
    for (unsigned bit = nbitplanes; bit-- > 0;) {
        codes.clear();
        qtree_onebit(a, stride, nqx, nqy, map.data(), bit);
        // The finest map goes in first and each coarser one after it. Writing the buffer backwards
        // then puts the top of the tree first.
        bool fits = codes.add(map.data(), mx * my);
        size_t rx = mx, ry = my;
        for (unsigned k = 1; fits && k < levels; ++k) {
            // Both sides halve, rounding up, until one nybble is left: a 5 x 3 quadrant has maps
            // of 3 x 2, 2 x 1 and 1 x 1.
            qtree_reduce(map.data(), rx, ry);
            rx = (rx + 1) / 2;
            ry = (ry + 1) / 2;
            fits = codes.add(map.data(), rx * ry);
        }
        if (!fits) {
            w.output_nybble(0x0);
            // The map may have been reduced in place by now, so the finest level must be built
            // again before it is written.
            qtree_onebit(a, stride, nqx, nqy, map.data(), bit);
            w.output_nnybble(mx * my, map.data());
            continue;
        }
        w.output_nybble(0xF);
        // No full byte and no pending bits means that the whole plane is zero. The code for a 0
        // nybble is then written explicitly, since add() left it out.
        if (codes.nbytes == 0) {
            if (codes.nacc > 0) {
                w.output_nbits(codes.acc, codes.nacc);
            } else {
                w.output_nbits(kCode[0], kCodeLen[0]);
            }
        } else {
            // The pending bits were added last, so they belong to the coarsest levels and must
            // come before the full bytes.
            if (codes.nacc > 0) w.output_nbits(codes.acc, codes.nacc);
            for (size_t i = codes.nbytes; i-- > 0;) w.output_nbits(codes.bytes[i], 8);
        }
    }
}

// Moves the even-position elements (in order) to the front and the odd ones
// after them, stepping by `stride`.
template <class T>
void shuffle(T* a, size_t n, size_t stride, T* tmp) {
    // The odd elements must be saved before the even ones move down over them; tmp needs room for
    // n / 2 values. Element 0 stays put. Example: a b c d e becomes a c e b d.
    size_t k = 0;
    for (size_t i = 1; i < n; i += 2) tmp[k++] = a[i * stride];
    for (size_t i = 2; i < n; i += 2) a[(i / 2) * stride] = a[i * stride];
    const size_t nhalf = (n + 1) / 2;
    for (size_t i = 0; i < k; ++i) a[(nhalf + i) * stride] = tmp[i];
}

// Rounds h to a multiple of the power of two that `mask` keeps. Example with mask -4, prnd 2 and
// nrnd 1: 5 gives 4, 6 gives 8, -5 gives -4 and -6 gives -8, so ties move away from zero.
template <class T>
inline T round_mask(T h, T prnd, T nrnd, T mask) {
    return static_cast<T>((h >= 0 ? wadd(h, prnd) : wadd(h, nrnd)) & mask);
}

// Forward H-transform in place on the nx x ny array.
template <class T>
void htrans(T* a, size_t nx, size_t ny) {
    const unsigned levels = log2_ceil(std::max(nx, ny));
    std::vector<T> tmp((std::max(nx, ny) + 1) / 2);
    size_t nxtop = nx, nytop = ny;
    unsigned shift = 0;
    // mask and prnd round the differences hx and hy; mask2, prnd2 and nrnd2 round the sum h0,
    // which is kept one bit coarser. Differences use 0 as the negative offset: in each pass they
    // are multiples of prnd, so a negative tie already falls away from zero when masked.
    T mask = -2, mask2 = -4, prnd = 1, prnd2 = 2, nrnd2 = 1;
    const T zero = 0;
    for (unsigned pass = 0; pass < levels; ++pass) {
        const size_t oddx = nxtop % 2;
        const size_t oddy = nytop % 2;
        for (size_t i = 0; i < nxtop - oddx; i += 2) {
            T* r0 = a + i * ny;
            T* r1 = r0 + ny;
            size_t j = 0;
            for (; j < nytop - oddy; j += 2) {
                const T a00 = r0[j], a01 = r0[j + 1], a10 = r1[j], a11 = r1[j + 1];
                // Example for the first pass with a00..a11 = 1, 2, 3, 4: h0 = 10, hx = 4, hy = 2,
                // hc = 0, and rounding turns h0 into 12. The four results differ by even amounts
                // before the shift, so they share their lowest bit; hc is stored unrounded and
                // keeps it.
                const T h0 = static_cast<T>(wadd(wadd(wadd(a11, a10), a01), a00) >> shift);
                const T hx = static_cast<T>(wsub(wsub(wadd(a11, a10), a01), a00) >> shift);
                const T hy = static_cast<T>(wsub(wadd(wsub(a11, a10), a01), a00) >> shift);
                const T hc = static_cast<T>(wadd(wsub(wsub(a11, a10), a01), a00) >> shift);
                r1[j + 1] = hc;
                r1[j] = round_mask(hx, prnd, zero, mask);
                r0[j + 1] = round_mask(hy, prnd, zero, mask);
                r0[j] = round_mask(h0, prnd2, nrnd2, mask2);
            }
            if (oddy) {
                // A lone last column has two samples instead of four. Doubling in the first pass,
                // and leaving out the halving later, gives the scale of a full block.
                const T h0 = wshl(wadd(r1[j], r0[j]), 1 - shift);
                const T hx = wshl(wsub(r1[j], r0[j]), 1 - shift);
                r1[j] = round_mask(hx, prnd, zero, mask);
                r0[j] = round_mask(h0, prnd2, nrnd2, mask2);
            }
        }
        if (oddx) {
            T* r0 = a + (nxtop - 1) * ny;
            size_t j = 0;
            for (; j < nytop - oddy; j += 2) {
                const T h0 = wshl(wadd(r0[j + 1], r0[j]), 1 - shift);
                const T hy = wshl(wsub(r0[j + 1], r0[j]), 1 - shift);
                r0[j + 1] = round_mask(hy, prnd, zero, mask);
                r0[j] = round_mask(h0, prnd2, nrnd2, mask2);
            }
            if (oddy) {
                // The corner sample stands for a whole block: times 4 in the first pass, times 2
                // after that.
                const T h0 = wshl(r0[j], 2 - shift);
                r0[j] = round_mask(h0, prnd2, nrnd2, mask2);
            }
        }
        // Gathers the sums in the top-left corner, rows first and then columns, so the next pass
        // finds them as a packed block of half the size. The row stride stays ny throughout.
        for (size_t i = 0; i < nxtop; ++i) shuffle(a + ny * i, nytop, 1, tmp.data());
        for (size_t j = 0; j < nytop; ++j) shuffle(a + j, nxtop, ny, tmp.data());
        nxtop = (nxtop + 1) / 2;
        nytop = (nytop + 1) / 2;
        // From the second pass on, sums are halved, and each rounding step grows by one bit per
        // pass.
        shift = 1;
        mask = mask2;
        prnd = prnd2;
        mask2 = wshl(mask2, 1);
        prnd2 = wshl(prnd2, 1);
        nrnd2 = wsub<T>(prnd2, 1);
    }
}

// T must have room for the growing sums. The output order is fixed: header, plane counts, bit
// planes, signs. The caller has already checked that `data` holds exactly nx * ny samples of the
// width that zbitpix names.
template <class T>
std::vector<uint8_t> encode_coefficients(std::span<const uint8_t> data, size_t nx, size_t ny, int32_t zbitpix,
                                         int32_t scale) {
    const size_t n = nx * ny;
    std::vector<T> a(n);
    for (size_t i = 0; i < n; ++i) {
        switch (zbitpix) {
            case 8: a[i] = data[i]; break;
            case 16: a[i] = bytes::load_be<int16_t>(data.data(), i); break;
            default: a[i] = bytes::load_be<int32_t>(data.data(), i); break;
        }
    }
    htrans(a.data(), nx, ny);
    if (scale >= 2) {
        // Half the scale, rounded; in 64 bits, as a header may ask for a scale of 2^31 - 1.
        const T d = static_cast<T>((int64_t{scale} + 1) / 2 - 1);
        // Rounds to the nearest quotient with ties toward zero. With scale 4, d is 1, so 2 gives
        // 0, 3 gives 1 and -3 gives -1. Scales 0 and 1 leave the coefficients unchanged.
        for (T& x : a) x = static_cast<T>((x > 0 ? wadd(x, d) : wsub(x, d)) / scale);
    }

    HWriter w;
    std::vector<uint8_t>& out = w.bytes();
    out.reserve(n * sizeof(T) / 2 + 64);
    const uint8_t magic[2] = {kMagic0, kMagic1};
    w.qwrite(magic, 2);
    w.writeint(static_cast<int32_t>(nx));
    w.writeint(static_cast<int32_t>(ny));
    w.writeint(scale);
    w.writelonglong(static_cast<int64_t>(a[0]));
    // The total sum has just gone out in the header with its sign. Clearing it keeps it out of the
    // sign bits and of the plane count.
    a[0] = 0;

    // Signs, packed most significant bit first; coefficients become
    // magnitudes. Branch-free: a zero adds no bit.
    using U = std::make_unsigned_t<T>;
    std::vector<uint8_t> signs(n / 8 + 1);
    size_t nsign = 0;
    uint32_t sbuf = 0;
    uint32_t sbits = 0;
    for (T& x : a) {
        const uint32_t nz = x != 0;
        const uint32_t neg = x < 0;
        sbuf = (sbuf << nz) | neg;
        sbits += nz;
        // Negates without a branch: for a negative x all bits are flipped and 1 is added, so -5
        // becomes 4 + 1 = 5; otherwise both steps do nothing.
        x = static_cast<T>((static_cast<U>(x) ^ (U{0} - neg)) + neg);
        if (sbits == 8) {
            signs[nsign++] = static_cast<uint8_t>(sbuf);
            sbuf = 0;
            sbits = 0;
        }
    }
    // Left-aligns the last group: the signs -, +, - are 101 and give 0xA0.
    if (sbits > 0) signs[nsign++] = static_cast<uint8_t>(sbuf << (8 - sbits));
    signs.resize(nsign);

    // Bit planes per quadrant class.
    const size_t nx2 = (nx + 1) / 2;
    const size_t ny2 = (ny + 1) / 2;
    T vmax[3] = {0, 0, 0};
    for (size_t i = 0; i < nx; ++i) {
        for (size_t j = 0; j < ny; ++j) {
            // Class 0 is the top-left quadrant, 1 the two mixed ones, which share one plane count,
            // and 2 the bottom-right.
            const int cls = (j >= ny2 ? 1 : 0) + (i >= nx2 ? 1 : 0);
            vmax[cls] = std::max(vmax[cls], a[i * ny + j]);
        }
    }
    uint8_t nbitplanes[3];
    for (int c = 0; c < 3; ++c) {
        // A maximum of 5 needs 3 planes; a maximum of 0 needs none, and its quadrants then write
        // nothing.
        nbitplanes[c] = static_cast<uint8_t>(std::bit_width(static_cast<U>(vmax[c])));
    }
    w.qwrite(nbitplanes, 3);

    std::vector<uint8_t> map;
    CodeBuffer codes;
    w.start_outputing_bits();
    qtree_encode(w, a.data(), ny, nx2, ny2, nbitplanes[0], map, codes);
    // For odd sizes the low half is the larger one: ny = 5 splits into 3 and 2 columns. The stride
    // stays ny because the quadrants lie inside the full array.
    qtree_encode(w, a.data() + ny2, ny, nx2, ny / 2, nbitplanes[1], map, codes);
    qtree_encode(w, a.data() + ny * nx2, ny, nx / 2, ny2, nbitplanes[1], map, codes);
    qtree_encode(w, a.data() + ny * nx2 + ny2, ny, nx / 2, ny / 2, nbitplanes[2], map, codes);
    // A zero nybble closes the bit planes. The flush must come before the signs are appended, or
    // the pending byte would land after them.
    w.output_nybble(0);
    w.done_outputing_bits();
    out.insert(out.end(), signs.begin(), signs.end());
    // `out` is a reference into the writer, so without std::move the return would copy the vector.
    return std::move(out);
}

}  // namespace

// Checks all arguments before any work; with several bad arguments, the first failing test decides
// the message. The samples are big-endian, and the result is one self-contained stream.
std::vector<uint8_t> encode_hcompress(std::span<const uint8_t> data, uint64_t nx, uint64_t ny, uint32_t bytepix,
                                      int32_t zbitpix, int32_t scale) {
    if (zbitpix != 8 && zbitpix != 16 && zbitpix != 32) {
        throw ValueError("HCOMPRESS encode: unsupported ZBITPIX " + std::to_string(zbitpix) +
                         " (must be 8/16/32; ZBITPIX=64 is not supported by the encoder)");
    }
    if (bytepix != 1 && bytepix != 2 && bytepix != 4) {
        throw ValueError("HCOMPRESS encode: unsupported bytepix " + std::to_string(bytepix) + " (must be 1/2/4)");
    }
    if (scale < 0) throw ValueError("HCOMPRESS encode: scale must be >= 0, got " + std::to_string(scale));
    const auto npix = common::mul_u64(nx, ny);
    const auto nbytes = npix ? common::mul_u64(*npix, bytepix) : std::nullopt;
    if (!nbytes || *nbytes > SIZE_MAX) throw ValueError("HCOMPRESS encode: n_pixels * bytepix overflowed usize");
    if (data.size() != *nbytes) {
        throw ValueError("HCOMPRESS encode: input length " + std::to_string(data.size()) +
                         " != n_pixels * bytepix (" + std::to_string(*nbytes) + ")");
    }
    if (static_cast<int64_t>(bytepix) * 8 != zbitpix) {
        throw ValueError("HCOMPRESS encode: bytepix/zbitpix mismatch (bytepix=" + std::to_string(bytepix) +
                         ", zbitpix=" + std::to_string(zbitpix) + ")");
    }
    // Both sizes go into signed 32-bit header fields. Empty tiles are refused as well, since the
    // encoder needs a first coefficient.
    constexpr uint64_t kMaxDim = std::numeric_limits<int32_t>::max();
    if (nx == 0 || ny == 0 || nx > kMaxDim || ny > kMaxDim) {
        throw ValueError("HCOMPRESS encode: tile shape " + std::to_string(nx) + "x" + std::to_string(ny) +
                         " must have both dimensions in 1..2147483647");
    }
    // A sum of four 32-bit samples can already exceed 32 bits, so these are transformed in 64
    // bits.
    if (zbitpix == 32) return encode_coefficients<int64_t>(data, nx, ny, zbitpix, scale);
    return encode_coefficients<int32_t>(data, nx, ny, zbitpix, scale);
}

}  // namespace zimage::hcompress
