/*
 * Turns stored table cells, read as big-endian bytes, into native-order output fields.
 * make_cell_op reduces a column's letter, repeat and scaling to one CellOp; convert_column_cell
 * then runs that op on a single cell, while convert_batch runs it over a block of rows and places
 * each result through a BatchTarget. Both paths share the same small kernels for swapping, bits,
 * logicals, unsigned offsets, scaling and text. A non-ASCII byte travels back from the text
 * kernels as a value; convert_column_cell turns it into an exception, and convert_batch hands it
 * to its caller with the row index. Null masks are computed separately from the raw stored
 * integers.
 */
#include "hdu_table/cell_convert.h"

#include <algorithm>
#include <cstring>

#include "common/simd.h"

#if SKYLOOM_SSE2
#include <emmintrin.h>
#endif

#include "common/endian.h"
#include "common/errors.h"
#include "hdu_table/numpy_codes.h"

namespace hdu_table::read {

using columns::Column;
using columns::ScalingKind;

namespace {

// The text is appended directly after "code", so a non-empty argument must bring its own ": "
// separator. Being noreturn, it can end a switch in a function that has to return a value.
[[noreturn]] void unreachable(const std::string& what) {
    throw common::InternalError("internal error: entered unreachable code" + what);
}

using common::load_be16;
using common::load_be32;
using common::load_be64;

// Elements go through memcpy because neither pointer has to be aligned for its element type.
// Floating-point data takes the same route as integers, so bit patterns such as NaN payloads
// survive unchanged.
inline void swap2(const uint8_t* s, uint8_t* d, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) { uint16_t v = load_be16(s + 2 * i); std::memcpy(d + 2 * i, &v, 2); }
}
inline void swap4(const uint8_t* s, uint8_t* d, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) { uint32_t v = load_be32(s + 4 * i); std::memcpy(d + 4 * i, &v, 4); }
}
inline void swap8(const uint8_t* s, uint8_t* d, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) { uint64_t v = load_be64(s + 8 * i); std::memcpy(d + 8 * i, &v, 8); }
}

// Only the byte 'T' gives 1; 'F', zero and anything else give 0.
inline void logical(const uint8_t* s, uint8_t* d, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) d[i] = s[i] == 'T';
}

// Expands packed bits to one output byte each, most significant bit first. For i = 10 the source
// byte is 10 >> 3 = 1 and the shift is 7 - 2 = 5. The source must hold n bits rounded up to whole
// bytes.
inline void bits(const uint8_t* s, uint8_t* d, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) d[i] = (s[i >> 3] >> (7 - (i & 7))) & 1;
}

// Flipping the top bit equals adding or subtracting half the range modulo 2^8, with no overflow.
// Stored 0 becomes 0x80, which is -128 read as a signed byte, and stored 128 becomes 0.
inline void unsigned1(const uint8_t* s, uint8_t* d, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) d[i] = s[i] ^ 0x80;
}
// The same flip on the wider types maps signed storage to unsigned values: stored -32768 (0x8000)
// becomes 0, and stored 0 becomes 32768. The XOR is applied after loading, so it hits the sign bit
// whatever the host byte order.
inline void unsigned2(const uint8_t* s, uint8_t* d, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) { uint16_t v = load_be16(s + 2 * i) ^ 0x8000u; std::memcpy(d + 2 * i, &v, 2); }
}
inline void unsigned4(const uint8_t* s, uint8_t* d, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) { uint32_t v = load_be32(s + 4 * i) ^ 0x80000000u; std::memcpy(d + 4 * i, &v, 4); }
}
inline void unsigned8(const uint8_t* s, uint8_t* d, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t v = load_be64(s + 8 * i) ^ 0x8000000000000000ull;
        std::memcpy(d + 8 * i, &v, 8);
    }
}

// 'B' is read as unsigned while the other integer letters are signed, hence the cast to the signed
// type before widening. A 'K' value beyond 2^53 in magnitude may be rounded, since a double has 53
// bits of precision.
inline double stored_value(char letter, const uint8_t* s, uint64_t i) {
    switch (letter) {
        case 'B': return static_cast<double>(s[i]);
        case 'I': return static_cast<double>(static_cast<int16_t>(load_be16(s + 2 * i)));
        case 'J': return static_cast<double>(static_cast<int32_t>(load_be32(s + 4 * i)));
        case 'K': return static_cast<double>(static_cast<int64_t>(load_be64(s + 8 * i)));
        // The swapped bits are copied into the float rather than converted; a numeric cast would
        // turn the bit pattern itself into a number.
        case 'E': { uint32_t b = load_be32(s + 4 * i); float f; std::memcpy(&f, &b, 4); return static_cast<double>(f); }
        case 'D': { uint64_t b = load_be64(s + 8 * i); double f; std::memcpy(&f, &b, 8); return f; }
        default: unreachable("");
    }
}

// With the letter as a template parameter, the switch in stored_value can be resolved at compile
// time and need not run for each element. Output is 8 bytes per element for every letter, so the
// destination needs 8 * n bytes.
template <char L>
inline void scaled_typed(const uint8_t* s, uint8_t* d, uint64_t n, double tscal, double tzero) {
    for (uint64_t i = 0; i < n; ++i) {
        // The offset is added after scaling, so stored 10 with tscal 0.5 and tzero 3 gives 8.
        // Writing both steps as one expression would let a compiler fuse them and change the last
        // bits of a result.
        double prod = stored_value(L, s, i) * tscal;
        double v = prod + tzero;
        std::memcpy(d + 8 * i, &v, 8);
    }
}

inline void scaled(char letter, const uint8_t* s, uint8_t* d, uint64_t n, double tscal, double tzero) {
    switch (letter) {
        case 'B': scaled_typed<'B'>(s, d, n, tscal, tzero); break;
        case 'I': scaled_typed<'I'>(s, d, n, tscal, tzero); break;
        case 'J': scaled_typed<'J'>(s, d, n, tscal, tzero); break;
        case 'K': scaled_typed<'K'>(s, d, n, tscal, tzero); break;
        case 'E': scaled_typed<'E'>(s, d, n, tscal, tzero); break;
        case 'D': scaled_typed<'D'>(s, d, n, tscal, tzero); break;
        default: unreachable("");
    }
}

// A strings of `len` bytes, `nstr` of them, into UCS-4 fields of `len` code
// units each: the text ends at the first NUL, trailing blanks are dropped,
// the rest of the field is zero. Returns the first non-ASCII byte of the
// text. Works 16 bytes at a time with SSE2 (part of the x86-64 baseline),
// a byte at a time elsewhere; both give the same fields and errors.
struct TextError { uint8_t byte; uint64_t position; };

#if SKYLOOM_SSE2
// `m` is the number of bytes left in the string, and may exceed 16. A shorter tail is copied aside
// so that nothing past the string is read; its zero padding looks like NULs, so callers must mask
// their results with low_bits.
inline __m128i load_chunk(const uint8_t* p, uint64_t m) {
    if (m >= 16) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    alignas(16) uint8_t tmp[16] = {};
    std::memcpy(tmp, p, m);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(tmp));
}

// A mask for the first m bytes of a chunk: m = 5 gives 0x1F and m = 0 gives 0. Values from 16 up
// are caught first, because shifting a 32-bit value by 32 or more is undefined.
inline uint32_t low_bits(uint64_t m) { return m >= 16 ? 0xFFFFu : ((1u << m) - 1); }

// The first 4 x `len` bytes (len <= 16) of the four vectors `w` stored at
// `dst`: whole vectors, then the last one to three units, with no call and
// no write past the field. Each store names its vector, so the vectors stay
// in registers (a loop over them is turned into a copy through memory).
inline void store_units(uint8_t* dst, const __m128i* w, uint64_t len) {
    auto put = [dst](uint64_t q, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * q), v); };
    const uint64_t whole = len / 4;
    __m128i last = w[0];
    switch (whole) {
        case 4: put(3, w[3]); [[fallthrough]];
        case 3: put(2, w[2]); [[fallthrough]];
        case 2: put(1, w[1]); [[fallthrough]];
        case 1: put(0, w[0]); break;
        default: break;
    }
    // Picks the vector that holds the leftover units. With len = 7, one whole vector is stored and
    // w[1] supplies units 4 to 6. With four whole vectors nothing is left over, so `last` is not
    // used.
    switch (whole) {
        case 1: last = w[1]; break;
        case 2: last = w[2]; break;
        case 3: last = w[3]; break;
        default: break;
    }
    const uint64_t rest = len % 4;
    if (rest == 0) return;
    uint8_t* p = dst + 16 * whole;
    if (rest == 1) {
        const uint32_t u = static_cast<uint32_t>(_mm_cvtsi128_si32(last));
        std::memcpy(p, &u, 4);
        return;
    }
    // Two or three units remain here. The 8-byte store covers two, and a third is shifted down and
    // written alone, so len = 7 writes 16 + 8 + 4 = 28 bytes, exactly 4 * len.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), last);
    if (rest == 3) {
        const uint32_t u = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(last, 8)));
        std::memcpy(p + 8, &u, 4);
    }
}

// Up to 16 characters: one load, the end of the text found with bit masks.
// `wide_load`: 16 bytes from `src` on may be read (the bytes past the
// string are masked off), which saves copying a short string aside first.
__attribute__((always_inline)) inline std::optional<TextError> text_short(const uint8_t* src, uint8_t* dst,
                                                                         uint64_t len, bool wide_load = false) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = wide_load ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)) : load_chunk(src, len);
    const uint32_t valid = low_bits(len);
    // The `valid` mask drops matches beyond the string, which come from padding or, with a wide
    // load, from neighbouring data. In the next step, subtracting 1 from the lowest set bit leaves
    // the bits below it; with no NUL, 0 - 1 sets all bits and `valid` trims them.
    const uint32_t nul = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) & valid;
    // Bits below the first NUL (all valid bits when there is none), without a branch.
    const uint32_t before_nul = ((nul & (0u - nul)) - 1) & valid;
    // Example with the five bytes 'A', 'B', blank, NUL, 'C': valid is 0x1F, nul 0x08, before_nul
    // 0x07 and nonblank 0x03. Then (0x03 << 1) | 1 is 7, which has 29 leading zeros in 32 bits, so
    // n = 31 - 29 = 2. The forced low bit keeps __builtin_clz away from 0, for which its result is
    // undefined.
    const uint32_t nonblank =
        ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')))) & before_nul;
    // One past the last non-blank (0 when there is none), without a branch.
    const uint64_t n = 31 - static_cast<uint64_t>(__builtin_clz((nonblank << 1) | 1u));
    // movemask gathers the top bit of each byte, which is set exactly for values from 0x80 up.
    // Limiting it to the n text bytes means that garbage after the NUL is not an error. On an
    // error the function returns before writing to dst.
    const uint32_t high = static_cast<uint32_t>(_mm_movemask_epi8(v)) & low_bits(n);
    if (high) {
        const uint64_t i = static_cast<uint64_t>(__builtin_ctz(high));
        return TextError{src[i], i};
    }
    const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    // Clears everything from byte n on, so the rest of the field comes out as zero units. The
    // comparison is signed, which is fine because both the index and n stay within 0 to 16.
    const __m128i t = _mm_and_si128(v, _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(n))));
    // Interleaving with zero twice widens each byte to a little-endian 32-bit unit: 'A' (0x41)
    // becomes 41 00, then 41 00 00 00.
    const __m128i lo = _mm_unpacklo_epi8(t, zero);
    const __m128i hi = _mm_unpackhi_epi8(t, zero);
    __m128i w[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero), _mm_unpacklo_epi16(hi, zero),
                    _mm_unpackhi_epi16(hi, zero)};
    store_units(dst, w, len);
    return std::nullopt;
}

// Strings over 16 bytes take three passes: forward to the first NUL, backward over trailing
// blanks, then forward again to check and widen. The end must be known first, because bytes after
// it must neither raise an error nor reach the field.
inline std::optional<TextError> text_one(const uint8_t* src, uint8_t* dst, uint64_t len) {
    if (len <= 16) return text_short(src, dst, len);
    const __m128i zero = _mm_setzero_si128();
    // End of the text: the first NUL ...
    uint64_t n = len;
    for (uint64_t c = 0; c < len; c += 16) {
        const uint64_t m = len - c;
        // The last chunk may be partial. With len = 20, the chunk at 16 has m = 4, so only its low
        // four mask bits count and the zero padding is not taken for a NUL.
        uint32_t nul = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(load_chunk(src + c, m), zero))) & low_bits(m);
        if (nul) {
            n = c + static_cast<uint64_t>(__builtin_ctz(nul));
            break;
        }
    }
    // ... then trailing blanks dropped.
    const __m128i blank = _mm_set1_epi8(' ');
    while (n > 0) {
        // Start of the 16-byte chunk that holds the last remaining text byte: n = 18 gives 16, and
        // n = 16 gives 0. Since n - c is therefore between 1 and 16, the mask below covers at
        // least one byte.
        const uint64_t c = (n - 1) & ~uint64_t{15};
        uint32_t keep = ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(load_chunk(src + c, len - c), blank))) &
                        low_bits(n - c);
        if (keep) {
            // One past the highest non-blank byte: keep = 0x3 has 30 leading zeros, giving c + 2.
            n = c + 32 - static_cast<uint64_t>(__builtin_clz(keep));
            break;
        }
        // The whole chunk was blank, so the search goes on in the one before it. An all-blank
        // string ends with n = 0 and gives an all-zero field.
        n = c;
    }
    const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (uint64_t c = 0; c < len; c += 16) {
        const uint64_t m = len - c;
        __m128i v = load_chunk(src + c, m);
        const uint64_t live = n > c ? n - c : 0;  // text bytes in this chunk
        if (live > 0) {
            uint32_t high = static_cast<uint32_t>(_mm_movemask_epi8(v)) & low_bits(live);
            if (high) {
                const uint64_t i = c + static_cast<uint64_t>(__builtin_ctz(high));
                // Chunks are visited in ascending order, so this is the first bad byte of the
                // text. Earlier chunks have already been stored, so after an error the field may
                // be partly written.
                return TextError{src[i], i};
            }
        }
        // `live` is capped at 16 before the cast to a signed byte. Without the cap, a value such
        // as 200 would turn negative and the comparison would blank out a chunk full of text.
        const __m128i keep = _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(std::min<uint64_t>(live, 16))));
        v = _mm_and_si128(v, keep);
        const __m128i lo = _mm_unpacklo_epi8(v, zero);
        const __m128i hi = _mm_unpackhi_epi8(v, zero);
        __m128i w[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero), _mm_unpacklo_epi16(hi, zero),
                        _mm_unpackhi_epi16(hi, zero)};
        // Each source byte fills four output bytes, hence the offset 4 * c. The last chunk stores
        // only its own m units, so the next field is not touched.
        store_units(dst + 4 * c, w, std::min<uint64_t>(m, 16));
    }
    return std::nullopt;
}

#else
// The NUL is searched before blanks are trimmed, so blanks just before the NUL are dropped too:
// "AB", blank, NUL, "C" gives "AB". All text bytes are checked before the first write, so an error
// leaves the field unchanged.
inline std::optional<TextError> text_one(const uint8_t* src, uint8_t* dst, uint64_t len) {
    uint64_t n = 0;
    while (n < len && src[n] != 0) ++n;
    while (n > 0 && src[n - 1] == ' ') --n;
    for (uint64_t i = 0; i < n; ++i)
        if (src[i] >= 0x80) return TextError{src[i], i};
    for (uint64_t i = 0; i < len; ++i) {
        const uint32_t unit = i < n ? src[i] : 0;
        std::memcpy(dst + 4 * i, &unit, 4);
    }
    return std::nullopt;
}

// Has the same signature as the SSE2 variant so that convert_batch can call either; the wide-load
// flag has no effect here.
inline std::optional<TextError> text_short(const uint8_t* src, uint8_t* dst, uint64_t len, bool = false) {
    return text_one(src, dst, len);
}
#endif

// Stops at the first bad string, with the strings before it already written. The reported position
// counts from the start of that string, not of the cell.
inline std::optional<TextError> text(const uint8_t* s, uint8_t* d, uint64_t len, uint64_t nstr) {
    for (uint64_t k = 0; k < nstr; ++k)
        if (auto e = text_one(s + k * len, d + k * len * 4, len)) return e;
    return std::nullopt;
}

// A one-byte unit has no byte order and is copied. Any unit other than 1, 2 or 4 is treated as 8
// bytes.
CellOpKind swap_kind_for_unit(uint64_t unit) {
    switch (unit) {
        case 1: return CellOpKind::Copy;
        case 2: return CellOpKind::Swap2;
        case 4: return CellOpKind::Swap4;
        default: return CellOpKind::Swap8;
    }
}

// Runs one op on one cell. Returns a text error for A cells.
inline std::optional<TextError> run_op(const CellOp& op, const uint8_t* s, uint8_t* d) {
    // `s` must already point at the cell and `d` at its field, because the op's src_offset and
    // dst_offset are not applied here. `count` is in elements of the op's kind: bytes for Copy,
    // single bits for Bits, and source bytes for Text.
    switch (op.kind) {
        case CellOpKind::Zero: std::memset(d, 0, op.dst_size); break;
        case CellOpKind::Copy: std::memcpy(d, s, op.count); break;
        case CellOpKind::Swap2: swap2(s, d, op.count); break;
        case CellOpKind::Swap4: swap4(s, d, op.count); break;
        case CellOpKind::Swap8: swap8(s, d, op.count); break;
        case CellOpKind::Logical: logical(s, d, op.count); break;
        case CellOpKind::Bits: bits(s, d, op.count); break;
        case CellOpKind::Text:
            // Guards the division below. When the cell is not a multiple of the string length, the
            // remainder is ignored: count = 20 with str_len = 8 converts two strings and skips the
            // last 4 bytes.
            if (op.str_len == 0) break;
            return text(s, d, op.str_len, op.count / op.str_len);
        case CellOpKind::Unsigned1: unsigned1(s, d, op.count); break;
        case CellOpKind::Unsigned2: unsigned2(s, d, op.count); break;
        case CellOpKind::Unsigned4: unsigned4(s, d, op.count); break;
        case CellOpKind::Unsigned8: unsigned8(s, d, op.count); break;
        case CellOpKind::Scaled: scaled(op.letter, s, d, op.count, op.tscal, op.tzero); break;
    }
    return std::nullopt;
}

// The per-row loop, with the op's conversion inlined so that each column's
// pass over a block is one tight loop. Record addresses are computed by
// stepping when the block's records are consecutive.
template <class F>
inline std::optional<TextFault> loop(const CellOp& op, const uint8_t* rows, uint64_t row_width, uint64_t nrows,
                                     const BatchTarget& t, F&& f) {
    // The callback returns nothing, so the result is always empty; the optional return type just
    // lets convert_batch return this call directly.
    const uint8_t* s = rows + op.src_offset;
    const uint64_t isz = t.itemsize;
    uint8_t* d = t.out + op.dst_offset;
    if (!t.positions) {
        // Without positions, row j lands in output record t.first + j. With positions, t.first is
        // not used and row j goes to record pos[j], in any order.
        d += t.first * isz;
        for (uint64_t j = 0; j < nrows; ++j, s += row_width, d += isz) f(s, d);
    } else {
        const uint64_t* pos = t.positions;
        for (uint64_t j = 0; j < nrows; ++j) f(s + j * row_width, d + pos[j] * isz);
    }
    return std::nullopt;
}

}  // namespace

std::string non_ascii_message(const std::string& name, uint64_t row, uint8_t byte, uint64_t position) {
    static const char* hex = "0123456789ABCDEF";
    // High nibble first, so byte 0xE9 prints as "E9".
    std::string b = {hex[byte >> 4], hex[byte & 15]};
    return "column '" + name + "' row " + std::to_string(row) + " contains non-ASCII byte 0x" + b + " at position " +
           std::to_string(position) + " (read this column with table.read_column('" + name +
           "', as_bytes=True) to get raw bytes)";
}

// Chooses the conversion once so the row loops need not look at the column again. The op keeps a
// pointer to c.name, so the column must outlive it.
CellOp make_cell_op(const Column& c, ScalingKind kind, uint64_t dst_offset, uint64_t dst_size, bool as_bytes) {
    CellOp op;
    op.letter = c.letter;
    op.src_offset = c.offset;
    op.src_width = c.width;
    op.dst_offset = dst_offset;
    op.dst_size = dst_size;
    op.tscal = c.tscal;
    op.tzero = c.tzero;
    op.name = &c.name;
    op.count = c.repeat;
    // Tested before the letter so that an empty cell of any type simply clears its dst_size output
    // bytes and none of the element kernels run.
    if (c.repeat == 0) {
        op.kind = CellOpKind::Zero;
        return op;
    }
    // These letters return before the scaling kind is looked at, so it has no influence on them.
    switch (c.letter) {
        case 'A':
            if (as_bytes) {
                op.kind = CellOpKind::Copy;
            } else {
                op.kind = CellOpKind::Text;
                op.str_len = string_length(c);
            }
            return op;
        case 'L': op.kind = CellOpKind::Logical; return op;
        case 'X': op.kind = CellOpKind::Bits; return op;
        // A complex value is two floats that are swapped separately, so repeat = 3 becomes six
        // 4-byte swaps. Swapping 8 bytes as one unit would also exchange the real and imaginary
        // parts.
        case 'C': op.kind = CellOpKind::Swap4; op.count = 2 * c.repeat; return op;
        case 'M': op.kind = CellOpKind::Swap8; op.count = 2 * c.repeat; return op;
        default: break;
    }
    switch (kind) {
        case ScalingKind::NoScaling: op.kind = swap_kind_for_unit(columns::byteswap_unit(c.letter)); break;
        case ScalingKind::UnsignedTrick:
            switch (c.letter) {
                case 'B': op.kind = CellOpKind::Unsigned1; break;
                case 'I': op.kind = CellOpKind::Unsigned2; break;
                case 'J': op.kind = CellOpKind::Unsigned4; break;
                case 'K': op.kind = CellOpKind::Unsigned8; break;
                default:
                    unreachable(std::string(": unsigned-trick scaling on unexpected letter '") + c.letter + "'");
            }
            break;
        // Scaled output is a double per element whatever the stored type, so the field must be
        // sized for 8 * repeat bytes.
        case ScalingKind::GeneralScaling: op.kind = CellOpKind::Scaled; break;
    }
    return op;
}

// `stored` must begin at the cell itself, not at the record. `row` is used only in the error
// message.
void convert_column_cell(const Column& c, std::span<const uint8_t> stored, std::span<uint8_t> field, uint64_t row,
                         ScalingKind kind) {
    CellOp op = make_cell_op(c, kind, 0, field.size());
    // Text conversion writes only whole strings, and nothing at all when the string length is 0,
    // so any other bytes of the field would keep their old content without this.
    if (op.kind == CellOpKind::Text) std::memset(field.data(), 0, field.size());
    if (auto err = run_op(op, stored.data(), field.data()))
        throw common::ValueError(non_ascii_message(c.name, row, err->byte, err->position));
}

void convert_unsigned_trick_cell(char letter, uint64_t count, const uint8_t* s, uint8_t* d) {
    switch (letter) {
        case 'B': unsigned1(s, d, count); break;
        case 'I': unsigned2(s, d, count); break;
        case 'J': unsigned4(s, d, count); break;
        case 'K': unsigned8(s, d, count); break;
        default: unreachable(std::string(": unsigned-trick scaling on unexpected letter '") + letter + "'");
    }
}

// `out` must have room for `count` doubles; `stored` needs no alignment.
void convert_general_scaling_cell(char letter, uint64_t count, const uint8_t* stored, double* out, double tscal,
                                  double tzero) {
    scaled(letter, stored, reinterpret_cast<uint8_t*>(out), count, tscal, tzero);
}

// Writes one byte per element, 1 where the raw stored integer equals tnull, before any scaling or
// unsigned offset. Values are widened to 64 bits for the comparison, so a tnull outside the type's
// range, such as 300 for 'B', matches nothing. Non-integer letters raise the internal error.
void write_cell_mask(char letter, uint64_t repeat, int64_t tnull, const uint8_t* s, uint8_t* mask) {
    switch (letter) {
        case 'B': for (uint64_t i = 0; i < repeat; ++i) mask[i] = static_cast<int64_t>(s[i]) == tnull; break;
        case 'I':
            for (uint64_t i = 0; i < repeat; ++i) mask[i] = static_cast<int16_t>(load_be16(s + 2 * i)) == tnull;
            break;
        case 'J':
            for (uint64_t i = 0; i < repeat; ++i) mask[i] = static_cast<int32_t>(load_be32(s + 4 * i)) == tnull;
            break;
        case 'K':
            for (uint64_t i = 0; i < repeat; ++i) mask[i] = static_cast<int64_t>(load_be64(s + 8 * i)) == tnull;
            break;
        default: unreachable("");
    }
}

void copy_with_byteswap(std::span<const uint8_t> stored, std::span<uint8_t> out, size_t unit) {
    // Also takes unit 0, which would otherwise divide by zero below.
    if (unit <= 1) {
        std::memcpy(out.data(), stored.data(), std::min(stored.size(), out.size()));
        return;
    }
    if (unit > stored.size()) return;
    // Only whole units that fit both buffers are converted: 10 stored bytes into 16 with unit 4
    // gives two groups, and output from byte 8 on is left as it was.
    size_t groups = std::min(stored.size(), out.size()) / unit;
    switch (unit) {
        case 2: swap2(stored.data(), out.data(), groups); return;
        case 4: swap4(stored.data(), out.data(), groups); return;
        case 8: swap8(stored.data(), out.data(), groups); return;
        default:
            // Other widths are reversed byte by byte within each group, so for unit 3 the output
            // takes source bytes 2, 1, 0.
            for (size_t g = 0; g < groups; ++g)
                for (size_t i = 0; i < unit; ++i) out[g * unit + i] = stored[g * unit + unit - 1 - i];
    }
}

bool positions_consecutive(const uint64_t* positions, uint64_t n) {
    // Each entry is compared with the first plus j, so {5, 6, 7} passes while {5, 7, 6} does not.
    // Zero or one entry counts as consecutive.
    for (uint64_t j = 1; j < n; ++j)
        if (positions[j] != positions[0] + j) return false;
    return true;
}

// The kind is examined once, outside the row loop, and each case gets its own instance of the
// loop. Only Text can return a fault; the rows before the faulty one have then already been
// written.
std::optional<TextFault> convert_batch(const CellOp& op, const uint8_t* rows, uint64_t row_width, uint64_t nrows,
                                       const BatchTarget& t) {
    const uint64_t n = op.count;
    switch (op.kind) {
        case CellOpKind::Zero: {
            const uint64_t sz = op.dst_size;
            return loop(op, rows, row_width, nrows, t, [=](const uint8_t*, uint8_t* d) { std::memset(d, 0, sz); });
        }
        case CellOpKind::Copy:
            // A literal count of 1 here and in the swap cases lets the compiler drop the inner
            // element loop for single-value columns.
            if (n == 1)
                return loop(op, rows, row_width, nrows, t, [](const uint8_t* s, uint8_t* d) { *d = *s; });
            return loop(op, rows, row_width, nrows, t, [=](const uint8_t* s, uint8_t* d) { std::memcpy(d, s, n); });
        case CellOpKind::Swap2:
            if (n == 1) return loop(op, rows, row_width, nrows, t, [](const uint8_t* s, uint8_t* d) { swap2(s, d, 1); });
            return loop(op, rows, row_width, nrows, t, [=](const uint8_t* s, uint8_t* d) { swap2(s, d, n); });
        case CellOpKind::Swap4:
            if (n == 1) return loop(op, rows, row_width, nrows, t, [](const uint8_t* s, uint8_t* d) { swap4(s, d, 1); });
            return loop(op, rows, row_width, nrows, t, [=](const uint8_t* s, uint8_t* d) { swap4(s, d, n); });
        case CellOpKind::Swap8:
            if (n == 1) return loop(op, rows, row_width, nrows, t, [](const uint8_t* s, uint8_t* d) { swap8(s, d, 1); });
            return loop(op, rows, row_width, nrows, t, [=](const uint8_t* s, uint8_t* d) { swap8(s, d, n); });
        case CellOpKind::Logical:
            return loop(op, rows, row_width, nrows, t, [=](const uint8_t* s, uint8_t* d) { logical(s, d, n); });
        case CellOpKind::Bits:
            return loop(op, rows, row_width, nrows, t, [=](const uint8_t* s, uint8_t* d) { bits(s, d, n); });
        case CellOpKind::Unsigned1:
            return loop(op, rows, row_width, nrows, t, [=](const uint8_t* s, uint8_t* d) { unsigned1(s, d, n); });
        case CellOpKind::Unsigned2:
            return loop(op, rows, row_width, nrows, t, [=](const uint8_t* s, uint8_t* d) { unsigned2(s, d, n); });
        case CellOpKind::Unsigned4:
            return loop(op, rows, row_width, nrows, t, [=](const uint8_t* s, uint8_t* d) { unsigned4(s, d, n); });
        case CellOpKind::Unsigned8:
            return loop(op, rows, row_width, nrows, t, [=](const uint8_t* s, uint8_t* d) { unsigned8(s, d, n); });
        case CellOpKind::Scaled: {
            const double ts = op.tscal, tz = op.tzero;
            // The letter is resolved here, once for the batch, so the row loop runs code
            // specialised for a single stored type.
            switch (op.letter) {
                case 'B': return loop(op, rows, row_width, nrows, t, [=](const uint8_t* s, uint8_t* d) { scaled_typed<'B'>(s, d, n, ts, tz); });
                case 'I': return loop(op, rows, row_width, nrows, t, [=](const uint8_t* s, uint8_t* d) { scaled_typed<'I'>(s, d, n, ts, tz); });
                case 'J': return loop(op, rows, row_width, nrows, t, [=](const uint8_t* s, uint8_t* d) { scaled_typed<'J'>(s, d, n, ts, tz); });
                case 'K': return loop(op, rows, row_width, nrows, t, [=](const uint8_t* s, uint8_t* d) { scaled_typed<'K'>(s, d, n, ts, tz); });
                case 'E': return loop(op, rows, row_width, nrows, t, [=](const uint8_t* s, uint8_t* d) { scaled_typed<'E'>(s, d, n, ts, tz); });
                case 'D': return loop(op, rows, row_width, nrows, t, [=](const uint8_t* s, uint8_t* d) { scaled_typed<'D'>(s, d, n, ts, tz); });
                default: unreachable("");
            }
        }
        case CellOpKind::Text: {
            // With no string length there is nothing to convert and the output is left untouched.
            if (op.str_len == 0) return std::nullopt;
            const uint8_t* s = rows + op.src_offset;
            uint8_t* d = t.out + op.dst_offset;
            const uint64_t nstr = op.count / op.str_len;
            const uint64_t isz = t.itemsize;
            const uint64_t* pos = t.positions;
            if (nstr == 1 && op.str_len <= 16) {
                // One short string per cell, the common case: one tight loop
                // with the string conversion inlined.
                // Rows below `wide` may load 16 bytes at once: the load
                // stays inside the batch's rows.
                const uint64_t len = op.str_len;
                const uint64_t end = nrows * row_width;
                const uint64_t reach = op.src_offset + 16;
                // Row j may load 16 bytes if j * row_width + reach <= end. With 5 rows of 10 bytes
                // and src_offset 4, end is 50 and reach is 20, so wide = 30 / 10 + 1 = 4: row 3
                // reads bytes 34 to 49, while row 4 would run to byte 59. Checking end >= reach
                // first prevents unsigned wraparound, and a zero row width also fails it, so the
                // division is never by zero.
                const uint64_t wide = end >= reach ? std::min(nrows, (end - reach) / row_width + 1) : 0;
                uint64_t j = 0;
                for (; j < wide; ++j) {
                    uint8_t* dst = d + (pos ? pos[j] : t.first + j) * isz;
                    if (auto e = text_short(s + j * row_width, dst, len, true)) [[unlikely]]
                        return TextFault{j, e->byte, e->position};
                }
                // The last rows, too near the end of the batch for a full load, continue from the
                // same j and go through the copy in load_chunk.
                for (; j < nrows; ++j) {
                    uint8_t* dst = d + (pos ? pos[j] : t.first + j) * isz;
                    if (auto e = text_short(s + j * row_width, dst, len)) [[unlikely]]
                        return TextFault{j, e->byte, e->position};
                }
                return std::nullopt;
            }
            // Longer strings, or several per cell. The fault holds the row's index within this
            // batch, and neither its output record nor which string of the cell was bad.
            for (uint64_t j = 0; j < nrows; ++j) {
                uint8_t* dst = d + (pos ? pos[j] : t.first + j) * isz;
                if (auto e = text(s + j * row_width, dst, op.str_len, nstr)) return TextFault{j, e->byte, e->position};
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

void mask_batch(const MaskOp& op, const uint8_t* rows, uint64_t row_width, uint64_t nrows, uint8_t* mask,
                uint64_t mask_itemsize, const BatchTarget& where) {
    // Rows are placed by the target's positions, but the bytes go to `mask` with its own record
    // stride and offset; the target's data buffer is not written.
    for (uint64_t j = 0; j < nrows; ++j)
        write_cell_mask(op.letter, op.count, op.tnull, rows + j * row_width + op.src_offset,
                        mask + where.position(j) * mask_itemsize + op.mask_offset);
}

}  // namespace hdu_table::read
