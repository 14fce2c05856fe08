/*
 * Column encoding happens in two stages: a decision made once per column, then loops over raw
 * bytes that carry it out. column_transform matches the input's kind and itemsize against the
 * column and either returns a small WriteTransform or throws. encode_cells switches on that value
 * once and runs the loop for its kind from a source to a separate destination, while
 * apply_in_place_transform does the same for input already lying in the row buffer. Text is
 * checked cell by cell while encode_cells runs, so a writer that must change nothing on bad text
 * calls find_non_ascii first. No state is kept between calls.
 */
#include "hdu_table/write_transform.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "common/errors.h"
#include "hdu_table/numpy_codes.h"
#include "hdu_table/text_check.h"

namespace hdu_table::write_setup {

namespace {

using columns::Column;
using Kind = WriteTransform::Kind;

std::string quoted(const Column& c) { return "column '" + c.name + "'"; }

std::string got(std::string_view kind, uint64_t itemsize) {
    return "got kind '" + std::string(kind) + "' itemsize " + std::to_string(itemsize);
}

// The default branch can stand for C and M alone because column_transform has refused the other
// letters before it asks.
char numeric_kind(char letter) {
    switch (letter) {
        case 'B': return 'u';
        case 'I': case 'J': case 'K': return 'i';
        case 'E': case 'D': return 'f';
        default: return 'c';  // C, M
    }
}

// The TZERO of the unsigned-integer convention for I, J, K.
std::optional<double> unsigned_tzero(char letter) {
    // These are 2^15, 2^31 and 2^63, which a double holds exactly, so column_transform can compare
    // TZERO with ==. B has no entry: a B column with a nonzero TZERO ends in the scaling refusal.
    switch (letter) {
        case 'I': return 32768.0;
        case 'J': return 2147483648.0;
        case 'K': return 9223372036854775808.0;
        default: return std::nullopt;
    }
}

}  // namespace

// Bytes read, which may differ from bytes stored: a 12-bit X cell reads 12 bools but fills 2
// bytes, and a 5-character U cell reads 20 bytes but fills 5.
uint64_t WriteTransform::input_bytes() const {
    switch (kind) {
        case Kind::ByteSwap:
        case Kind::UnsignedOffset: return count * unit;
        case Kind::UnicodeToAscii: return count * 4;
        default: return count;
    }
}

WriteTransform column_transform(const Column& c, std::string_view kind, uint64_t itemsize) {
    // A kind text that is not exactly one character becomes NUL, which matches no case below and
    // so ends in that column's refusal.
    const char k = kind.size() == 1 ? kind[0] : '\0';
    switch (c.letter) {
        case 'A': {
            // The itemsize must equal the string length exactly; shorter strings are refused, not
            // padded. count is the width of the whole cell and text_len that of one string, so a
            // 20-byte cell of 5-character strings gives count 20 and text_len 5.
            const uint64_t n = read::string_length(c);
            if (k == 'S' && itemsize == n) return {Kind::CopyBytes, 1, c.width, n};
            // The bound on n keeps 4 * n from wrapping: n = 2^62 would give 0 and match an
            // itemsize of 0.
            if (k == 'U' && n <= UINT64_MAX / 4 && itemsize == 4 * n) return {Kind::UnicodeToAscii, 1, c.width, n};
            throw common::ValueError(quoted(c) + " (A, " + std::to_string(n) + " chars/string): expected numpy S" +
                                     std::to_string(n) + " or U" + std::to_string(n) + " input, " +
                                     got(kind, itemsize));
        }
        case 'L':
            if (k == 'b' && itemsize == 1) return {Kind::BoolToTF, 1, c.width};
            throw common::ValueError(quoted(c) + " (L): expected numpy bool input, " + got(kind, itemsize));
        case 'X':
            // count is the repeat, in bits, not the width in bytes, because the input has one bool
            // per bit.
            if (k == 'b' && itemsize == 1) return {Kind::BitsPackMsb, 1, c.repeat};
            throw common::ValueError(quoted(c) + " (X, " + std::to_string(c.repeat) +
                                     " bits): expected numpy bool input, " + got(kind, itemsize));
        case 'B': case 'I': case 'J': case 'K': case 'E': case 'D': case 'C': case 'M': break;
        default:
            throw common::ValueError(quoted(c) + ": unsupported TFORM letter '" + std::string(1, c.letter) +
                                     "' on write");
    }
    const uint64_t size = columns::bytes_per_element(c.letter).value_or(0);
    // Complex values swap each float of the pair on its own.
    const uint8_t unit = static_cast<uint8_t>(columns::byteswap_unit(c.letter));
    // Counts swap units, not table elements: a C column of three values is 24 bytes wide with unit
    // 4, so count is 6.
    const uint64_t count = c.width / unit;
    const auto utz = unsigned_tzero(c.letter);
    // Must come before the unscaled case. A column with this TZERO takes unsigned input only;
    // signed input of the same size is refused, not shifted.
    if (c.tscal == 1.0 && utz && c.tzero == *utz) {
        if (k == 'u' && itemsize == size) return {Kind::UnsignedOffset, unit, count};
        throw common::ValueError(quoted(c) + " (" + std::string(1, c.letter) +
                                 " + TZERO unsigned-int trick): expected u" + std::to_string(size * 8) +
                                 " input, " + got(kind, itemsize));
    }
    if (c.tscal == 1.0 && c.tzero == 0.0) {
        if (k == numeric_kind(c.letter) && itemsize == size) return {Kind::ByteSwap, unit, count};
        throw common::ValueError(quoted(c) + " (" + std::string(1, c.letter) + "): expected input dtype kind '" +
                                 std::string(1, numeric_kind(c.letter)) + "' itemsize " + std::to_string(size) +
                                 ", " + got(kind, itemsize));
    }
    throw common::ValueError(quoted(c) +
                             " has TSCAL/TZERO scaling other than the unsigned-int trick; writing scaled columns is "
                             "not yet supported");
}

std::vector<uint64_t> column_expected_shape(const Column& c) {
    if (c.letter == 'A') {
        // The first dimension of an A column is the string length, so a single one still means a
        // scalar cell. The size test also keeps rend() - 1 valid below.
        if (!c.dims || c.dims->size() < 2) return {};
        // Reverses the order and leaves out the string length: dims (5, 3, 2) give the shape {2,
        // 3} of 5-character strings.
        return std::vector<uint64_t>(c.dims->rbegin(), c.dims->rend() - 1);
    }
    if (c.dims) return std::vector<uint64_t>(c.dims->rbegin(), c.dims->rend());
    // Repeat 0 and repeat 1 both fall through to the scalar shape.
    if (c.repeat >= 2) return {c.repeat};
    return {};
}

}  // namespace hdu_table::write_setup

namespace hdu_table::write_fixed {

namespace {

using Kind = WriteTransform::Kind;

// Each element is loaded whole into a local before it is stored, so src may equal dst, which
// swap_in_place relies on. memcpy also lets both pointers be unaligned, as cells inside packed
// rows often are.
template <size_t N>
inline void swap_copy(const uint8_t* src, uint8_t* dst, uint64_t count) {
    for (uint64_t j = 0; j < count; ++j, src += N, dst += N) {
        if constexpr (N == 2) {
            uint16_t v;
            std::memcpy(&v, src, 2);
            v = __builtin_bswap16(v);
            std::memcpy(dst, &v, 2);
        } else if constexpr (N == 4) {
            uint32_t v;
            std::memcpy(&v, src, 4);
            v = __builtin_bswap32(v);
            std::memcpy(dst, &v, 4);
        } else {
            uint64_t v;
            std::memcpy(&v, src, 8);
            v = __builtin_bswap64(v);
            std::memcpy(dst, &v, 8);
        }
    }
}

// ByteSwap / UnsignedOffset of `nrows` cells of `count` elements.
template <size_t N, bool Flip>
void swap_cells(const uint8_t* src, uint64_t src_stride, uint8_t* dst, uint64_t dst_stride, uint64_t nrows,
                uint64_t count) {
    for (uint64_t r = 0; r < nrows; ++r, src += src_stride, dst += dst_stride) {
        swap_copy<N>(src, dst, count);
        // After the swap the first byte is the most significant one, so flipping its top bit
        // subtracts the TZERO. For a 16-bit 40000 (0x9C40) the stored bytes 9C 40 become 1C 40,
        // which is 7232 = 40000 - 32768.
        if constexpr (Flip)
            for (uint64_t j = 0; j < count; ++j) dst[j * N] ^= 0x80;
    }
}

// Turns the runtime unit into a template argument once per call, so the element loops hold no
// branch on size.
template <bool Flip>
void swap_cells_by_unit(uint8_t unit, const uint8_t* src, uint64_t src_stride, uint8_t* dst, uint64_t dst_stride,
                        uint64_t nrows, uint64_t count) {
    switch (unit) {
        case 2: swap_cells<2, Flip>(src, src_stride, dst, dst_stride, nrows, count); return;
        case 4: swap_cells<4, Flip>(src, src_stride, dst, dst_stride, nrows, count); return;
        case 8: swap_cells<8, Flip>(src, src_stride, dst, dst_stride, nrows, count); return;
        default:
            // One-byte elements have no order to reverse, so count is a byte count here and each
            // cell is copied whole.
            for (uint64_t r = 0; r < nrows; ++r, src += src_stride, dst += dst_stride) {
                std::memcpy(dst, src, count);
                if constexpr (Flip)
                    for (uint64_t j = 0; j < count; ++j) dst[j] ^= 0x80;
            }
    }
}

template <size_t N, bool Flip>
void swap_in_place(uint8_t* cell, uint64_t stride, uint64_t nrows, uint64_t count) {
    for (uint64_t r = 0; r < nrows; ++r, cell += stride) {
        swap_copy<N>(cell, cell, count);
        if constexpr (Flip)
            for (uint64_t j = 0; j < count; ++j) cell[j * N] ^= 0x80;
    }
}

template <bool Flip>
void swap_in_place_by_unit(uint8_t unit, uint8_t* cell, uint64_t stride, uint64_t nrows, uint64_t count) {
    switch (unit) {
        case 2: swap_in_place<2, Flip>(cell, stride, nrows, count); return;
        case 4: swap_in_place<4, Flip>(cell, stride, nrows, count); return;
        case 8: swap_in_place<8, Flip>(cell, stride, nrows, count); return;
        default:
            // Without the flip, one-byte elements already lie in their final form and nothing
            // needs doing.
            if constexpr (Flip)
                for (uint64_t r = 0; r < nrows; ++r, cell += stride)
                    for (uint64_t j = 0; j < count; ++j) cell[j] ^= 0x80;
    }
}

uint32_t code_point_at(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

std::string non_ascii_message(const std::string& column_name, const NonAscii& at) {
    // Large enough for any 32-bit value: eight hex digits and the terminator. The 04 in the format
    // is a minimum width, so U+1F600 prints with five digits.
    char hex[16];
    const std::string head =
        "TableHDU.write: column '" + column_name + "' row " + std::to_string(at.row) + " char " +
        std::to_string(at.char_index) + ": ";
    if (at.is_byte) {
        std::snprintf(hex, sizeof hex, "%02X", at.code_point);
        return head + text::kind_of(at.code_point) + " byte 0x" + hex +
               "; FITS A columns hold printable ASCII (0x20-0x7E), NUL only as padding after the text";
    }
    std::snprintf(hex, sizeof hex, "%04X", at.code_point);
    if (at.code_point < 0x80)
        return head + "control character U+" + hex + "; FITS A columns hold printable ASCII (0x20-0x7E)";
    return head + "non-ASCII Unicode codepoint U+" + hex + "; FITS A columns are restricted to 7-bit ASCII";
}

namespace {

// The first bad character of one text cell: each string of `text_len`
// characters checked on its own, so the NUL padding of one string may
// precede the next.
std::optional<NonAscii> bad_text_in_cell(const WriteTransform& t, const uint8_t* cell, uint64_t row) {
    const bool bytes = t.kind == Kind::CopyBytes;
    const unsigned unit = bytes ? 1 : 4;
    // Without a string length the cell counts as one string. This also keeps the step of the loop
    // above zero, without which it would not end.
    const uint64_t len = t.text_len == 0 ? t.count : t.text_len;
    for (uint64_t first = 0; first < t.count; first += len) {
        const uint64_t n = std::min(len, t.count - first);
        // The index found is relative to its string, so the string's start is added: with text_len
        // 5, index 2 of the second string is reported as char 7.
        if (auto bad = text::first_unprintable(cell + first * unit, n, unit))
            return NonAscii{row, first + bad->index, bad->value, bytes};
    }
    return std::nullopt;
}

}  // namespace

// Rows are numbered from 0 at src, unlike in encode_cells, which adds first_row; a caller working
// in chunks must add its own offset before reporting.
std::optional<NonAscii> find_non_ascii(const WriteTransform& t, const uint8_t* src, uint64_t stride,
                                       uint64_t nrows) {
    if (!t.is_text()) return std::nullopt;
    for (uint64_t r = 0; r < nrows; ++r, src += stride)
        if (auto bad = bad_text_in_cell(t, src, r)) return bad;
    return std::nullopt;
}

void encode_cells(const WriteTransform& t, const uint8_t* src, uint64_t src_stride, uint8_t* dst,
                  uint64_t dst_stride, uint64_t nrows, const std::string& column_name, uint64_t first_row) {
    switch (t.kind) {
        case Kind::ByteSwap:
            swap_cells_by_unit<false>(t.unit, src, src_stride, dst, dst_stride, nrows, t.count);
            return;
        case Kind::UnsignedOffset:
            swap_cells_by_unit<true>(t.unit, src, src_stride, dst, dst_stride, nrows, t.count);
            return;
        case Kind::CopyBytes:
            for (uint64_t r = 0; r < nrows; ++r, src += src_stride, dst += dst_stride) {
                // The whole cell is checked before it is copied, so a refused cell leaves its
                // destination bytes as they were. Raw copies, with text_len 0, skip the check.
                if (t.text_len > 0)
                    if (auto bad = bad_text_in_cell(t, src, first_row + r))
                        throw common::ValueError(non_ascii_message(column_name, *bad));
                std::memcpy(dst, src, t.count);
            }
            return;
        case Kind::BoolToTF:
            for (uint64_t r = 0; r < nrows; ++r, src += src_stride, dst += dst_stride)
                for (uint64_t j = 0; j < t.count; ++j) dst[j] = src[j] ? 'T' : 'F';
            return;
        case Kind::UnicodeToAscii:
            for (uint64_t r = 0; r < nrows; ++r, src += src_stride, dst += dst_stride) {
                if (auto bad = bad_text_in_cell(t, src, first_row + r))
                    throw common::ValueError(non_ascii_message(column_name, *bad));
                const uint8_t* p = src;
                // The narrowing cast loses nothing because the check above has already refused
                // code points that do not fit in 7 bits; NUL padding is stored as zero bytes.
                for (uint64_t j = 0; j < t.count; ++j, p += 4) dst[j] = static_cast<uint8_t>(code_point_at(p));
            }
            return;
        case Kind::BitsPackMsb: {
            const uint64_t nbytes = (t.count + 7) / 8;
            for (uint64_t r = 0; r < nrows; ++r, src += src_stride, dst += dst_stride) {
                // The bits are ORed in, so old contents must be cleared first; this also leaves
                // the unused low bits of the last byte zero. With 12 bools, true at 0 and 9, the
                // two bytes are 0x80 and 0x40.
                std::memset(dst, 0, nbytes);
                for (uint64_t i = 0; i < t.count; ++i)
                    if (src[i]) dst[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
            }
            return;
        }
    }
}

void apply_transform_cell(const WriteTransform& t, const uint8_t* src, uint8_t* dst, const std::string& column_name,
                          uint64_t row) {
    // With a single row the strides are never used to reach another cell, so 0 serves for both.
    encode_cells(t, src, 0, dst, 0, 1, column_name, row);
}

// Must run exactly once over each cell: a second swap would restore the input order, and a second
// bool pass would turn 'F', being nonzero, into 'T'.
void apply_in_place_transform(uint8_t* buffer, const WriteTransform& t, uint64_t offset, uint64_t nrows,
                              uint64_t stride) {
    uint8_t* cell = buffer + offset;
    switch (t.kind) {
        case Kind::ByteSwap:
            swap_in_place_by_unit<false>(t.unit, cell, stride, nrows, t.count);
            return;
        case Kind::UnsignedOffset:
            swap_in_place_by_unit<true>(t.unit, cell, stride, nrows, t.count);
            return;
        // The bytes are already final. Text is not checked on this path, so a caller with A
        // columns has to run find_non_ascii beforehand.
        case Kind::CopyBytes:
            return;
        case Kind::BoolToTF:
            for (uint64_t r = 0; r < nrows; ++r, cell += stride)
                for (uint64_t j = 0; j < t.count; ++j) cell[j] = cell[j] ? 'T' : 'F';
            return;
        // These cells shrink, 4 bytes to 1 or 8 bools to 1 byte, so the input cannot have the row
        // layout this function works on. The throw comes before any byte changes.
        case Kind::UnicodeToAscii:
        case Kind::BitsPackMsb:
            break;
    }
    throw common::InternalError("internal error: apply_in_place_transform given a transform that changes the cell size");
}

}  // namespace hdu_table::write_fixed
