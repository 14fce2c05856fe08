/*
 * Formats typed cell values into fixed-width text rows in memory. encode_rows starts from a buffer
 * of blanks and, row by row, gives each cell a slot cut out at its column's offset and width;
 * encode_cell picks the formatter by column letter and the source array by cell kind. Bytes that
 * no field covers stay blank. An exception discards the buffer, so the caller gets all rows or
 * none.
 */
#include "hdu_ascii_table/encode.h"

#include <cstring>

#include "common/checked.h"
#include "common/errors.h"
#include "hdu_ascii_table/format.h"

namespace hdu_ascii_table::encode {

using Kind = CellColumn::Kind;

// The same condition as the UnsignedTrick case of scaling_kind. The two have to agree, or values
// would be read back with a different offset than they were written with.
bool uses_unsigned_offset(const columns::AsciiColumn& c) {
    return c.letter == 'I' && c.tscal == 1.0 && c.tzero == 9223372036854775808.0;
}

namespace {

// The UTF-8 bytes of item i of a Ucs4 column, trailing NULs dropped.
std::string ucs4_text(const CellColumn& cc, uint64_t i) {
    const uint8_t* p = cc.data + i * cc.itemsize;
    size_t n = static_cast<size_t>(cc.itemsize / 4);
    auto unit = [&](size_t k) {
        uint32_t u;
        // Copied bytewise because `data` is a byte pointer with no promise of 4-byte alignment.
        std::memcpy(&u, p + 4 * k, 4);
        return u;
    };
    while (n > 0 && unit(n - 1) == 0) --n;
    std::string s;
    s.reserve(n);
    for (size_t k = 0; k < n; ++k) {
        const uint32_t u = unit(k);
        // A code point takes one to four bytes: U+00E9 falls in the second branch and becomes 0xC3
        // 0xA9.
        if (u < 0x80) {
            s.push_back(static_cast<char>(u));
        } else if (u < 0x800) {
            s.push_back(static_cast<char>(0xC0 | (u >> 6)));
            s.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else if (u < 0x10000) {
            s.push_back(static_cast<char>(0xE0 | (u >> 12)));
            s.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else {
            s.push_back(static_cast<char>(0xF0 | (u >> 18)));
            s.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    return s;
}

// A view without a copy, so the string must outlive it. The temporary from ucs4_text lasts until
// the format call that uses it returns.
std::span<const uint8_t> as_bytes(const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void encode_cell(const CellColumn& cc, uint64_t i, std::span<uint8_t> slot) {
    const columns::AsciiColumn& c = *cc.column;
    switch (c.letter) {
        case 'A': {
            if (cc.kind == Kind::Texts) {
                format::format_a_field(as_bytes(cc.texts[i]), slot, c.name, i);
            } else if (cc.kind == Kind::Bytes) {
                const uint8_t* p = cc.data + i * cc.itemsize;
                // Trailing NULs are dropped as padding of a fixed-size item; an item of NULs alone
                // becomes empty text.
                size_t n = static_cast<size_t>(cc.itemsize);
                while (n > 0 && p[n - 1] == 0) --n;
                format::format_a_field(std::span<const uint8_t>(p, n), slot, c.name, i);
            } else if (cc.kind == Kind::Ucs4) {
                format::format_a_field(as_bytes(ucs4_text(cc, i)), slot, c.name, i);
            } else {
                throw common::InternalError("ASCII text column given numbers");
            }
            return;
        }
        case 'I':
            // An input of 0 is written as -9223372036854775808 and 2^63 as 0; reading them back
            // needs the column's TZERO of 2^63.
            if (cc.kind == Kind::UInt64) {
                // Stored as u - 2^63: the value with its top bit inverted.
                format::format_int_field(static_cast<int64_t>(cc.uints[i] ^ (uint64_t(1) << 63)), slot, c.name, i);
            } else if (cc.kind == Kind::Int64) {
                format::format_int_field(cc.ints[i], slot, c.name, i);
            } else {
                throw common::InternalError("ASCII integer column given another kind");
            }
            return;
        case 'F':
            if (cc.kind != Kind::Float64) throw common::InternalError("ASCII F column given another kind");
            // parse_ascii_tform sets decimals for each F, E and D column, so the fallback of 0
            // matters only for a column built another way.
            format::format_f_field(cc.floats[i], c.decimals.value_or(0), slot, c.name, i);
            return;
        // E and D share one formatter, which is not told the letter.
        default:  // E, D
            if (cc.kind != Kind::Float64) throw common::InternalError("ASCII E/D column given another kind");
            format::format_e_field(cc.floats[i], c.decimals.value_or(0), slot, c.name, i);
            return;
    }
}

}  // namespace

std::vector<uint8_t> encode_rows(const std::vector<CellColumn>& cells, uint64_t nrows, uint64_t row_width) {
    const uint64_t total = common::checked_mul(nrows, row_width, "ASCII table rows size");
    std::vector<uint8_t> out(static_cast<size_t>(total), uint8_t(' '));
    for (uint64_t i = 0; i < nrows; ++i) {
        uint8_t* row = out.data() + i * row_width;
        for (const auto& cc : cells) {
            const columns::AsciiColumn& c = *cc.column;
            // Avoids adding offset and width, which could wrap. In an 18-byte row at offset 8,
            // width 10 fits and 11 throws; without the check the slot would run into the next row
            // or past the buffer.
            if (c.tbcol > row_width || c.width > row_width - c.tbcol)
                throw common::InternalError("ASCII field outside its row");
            encode_cell(cc, i, std::span<uint8_t>(row + c.tbcol, static_cast<size_t>(c.width)));
        }
    }
    return out;
}

}  // namespace hdu_ascii_table::encode
