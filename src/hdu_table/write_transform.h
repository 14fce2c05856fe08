// Column write transforms: how numpy input cells become the big-endian
// bytes of fixed-width BINTABLE cells. Every writer of fixed-width cells
// (bulk write, append, and the writers built on them) decides one transform
// per column and write with column_transform, and encodes with the kernels
// below; the decision is never taken per cell.
//
// Pure C++ over raw bytes: no locks, no I/O, no Python, no allocation except
// an error message. Input elements are in native byte order (the input
// preparation converts other input first).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hdu_table/columns.h"

namespace hdu_table::write_setup {

// The encoding of one column's cells. A small value, copied freely.
struct WriteTransform {
    enum class Kind : uint8_t {
        ByteSwap,        // `count` elements of `unit` bytes, each reversed (unit 1: copied)
        UnsignedOffset,  // as ByteSwap, then the first stored byte of each element XOR 0x80
        BoolToTF,        // `count` bytes: nonzero -> 'T', zero -> 'F'
        CopyBytes,       // `count` bytes copied (numpy S into an A field)
        UnicodeToAscii,  // `count` 4-byte code points, each stored as one byte (<= 127)
        BitsPackMsb,     // `count` input bools packed most significant bit first
    };
    Kind kind = Kind::CopyBytes;
    uint8_t unit = 1;
    uint64_t count = 0;
    // Characters of one string of an A cell. A CopyBytes transform without
    // it copies raw bytes (heap cells, descriptors) and checks nothing.
    uint64_t text_len = 0;

    // Whether the cells are text an A field must be able to hold.
    bool is_text() const { return kind == Kind::UnicodeToAscii || (kind == Kind::CopyBytes && text_len > 0); }

    // Bytes of one input cell this transform reads.
    uint64_t input_bytes() const;
    bool operator==(const WriteTransform&) const = default;
};

// Checks an input element type (numpy kind text and itemsize of the base
// dtype) against `column` and picks the encoding. ValueError with the exact
// refusal (kind/itemsize mismatch, unsigned-integer convention, scaled
// column, unsupported letter). Variable-length columns never come here.
WriteTransform column_transform(const columns::Column& column, std::string_view kind, uint64_t itemsize);

// The per-cell numpy shape (slowest axis first) an input must have for
// `column`: empty for a scalar cell.
std::vector<uint64_t> column_expected_shape(const columns::Column& column);

}  // namespace hdu_table::write_setup

namespace hdu_table::write_fixed {

using write_setup::WriteTransform;

// Encodes one input cell into its FITS cell. `src` holds
// transform.input_bytes() bytes, `dst` the column's width. Only the text
// kinds can fail, on text an A field may not hold (text_check.h): ValueError
// "TableHDU.write: column '{}' row {} char {}: non-ASCII Unicode codepoint
// U+{:04X}; FITS A columns are restricted to 7-bit ASCII", or the control
// character and byte forms of non_ascii_message (bytes already stored for
// that cell stay).
void apply_transform_cell(const WriteTransform& t, const uint8_t* src, uint8_t* dst, const std::string& column_name,
                          uint64_t row);

// Encodes `nrows` cells of one column: input cell r at src + r * src_stride
// into dst + r * dst_stride. Same failure as apply_transform_cell, with
// `first_row` + r as the row; cells before the failing one are encoded.
void encode_cells(const WriteTransform& t, const uint8_t* src, uint64_t src_stride, uint8_t* dst,
                  uint64_t dst_stride, uint64_t nrows, const std::string& column_name, uint64_t first_row);

// Rewrites in place the column's cells of `nrows` rows that already hold
// the input bytes in FITS row layout (`stride` bytes per row, the cell at
// `offset`). Cannot fail. Only for ByteSwap, UnsignedOffset, BoolToTF and
// CopyBytes; the other kinds change the cell size (InternalError).
void apply_in_place_transform(uint8_t* buffer, const WriteTransform& t, uint64_t offset, uint64_t nrows,
                              uint64_t stride);

// The first character an A field may not hold (text_check.h) among `nrows`
// text input cells (WriteTransform::is_text) (cell r at src + r * stride): its
// row, its index within the cell, its value and whether it is a byte of a
// numpy S value or a code point of a U value. Nothing for the other kinds.
// Lets writers refuse bad text before they change any byte.
struct NonAscii {
    uint64_t row;
    uint64_t char_index;
    uint32_t code_point;
    bool is_byte = false;
    bool operator==(const NonAscii&) const = default;
};
std::optional<NonAscii> find_non_ascii(const WriteTransform& t, const uint8_t* src, uint64_t stride,
                                       uint64_t nrows);

// The refusal of bad text, formatted: the code point form above, "...
// char {}: control character U+{:04X}; FITS A columns hold printable ASCII
// (0x20-0x7E)" or "... char {}: {non-ASCII|control} byte 0x{:02X}; FITS A
// columns hold printable ASCII (0x20-0x7E), NUL only as padding after the
// text".
std::string non_ascii_message(const std::string& column_name, const NonAscii& at);

}  // namespace hdu_table::write_fixed
