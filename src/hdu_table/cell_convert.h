// Conversion of stored big-endian binary-table cells into the bytes of their
// numpy fields (native order), the null-mask test of a cell, and the batch
// form the read engine runs over 1 MiB of rows at a time.
//
// Pure C++ over byte spans: no locks, no I/O, no Python, no allocation
// except an error message. Callers size every span: `stored` holds the
// column's `width` bytes, `field` the numpy field's itemsize.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "hdu_table/columns.h"

namespace hdu_table::read {

// One fixed cell into its numpy field, by the column's scaling kind.
// ValueError for a non-ASCII byte in an A cell (`row` is the 0-based file
// row named in the message).
void convert_column_cell(const columns::Column& column, std::span<const uint8_t> stored, std::span<uint8_t> field,
                         uint64_t row, columns::ScalingKind kind);

// The unsigned-integer convention: `count` elements of letter B/I/J/K, top
// bit flipped, into native order. InternalError for any other letter.
void convert_unsigned_trick_cell(char letter, uint64_t count, const uint8_t* stored, uint8_t* out);

// General scaling: `count` elements of letter B/I/J/K/E/D into doubles
// value x tscal + tzero (product rounded before the sum). InternalError for
// any other letter.
void convert_general_scaling_cell(char letter, uint64_t count, const uint8_t* stored, double* out, double tscal,
                                  double tzero);

// One bool (byte 0/1) per element: stored element == tnull, compared as
// signed 64-bit with B read unsigned. Letters B, I, J, K only.
void write_cell_mask(char letter, uint64_t repeat, int64_t tnull, const uint8_t* stored, uint8_t* mask);

// Each unit-byte group of `stored` reversed into `out` (unit 0/1: copy;
// unit larger than the source: nothing written).
void copy_with_byteswap(std::span<const uint8_t> stored, std::span<uint8_t> out, size_t unit);

// The non-ASCII refusal of an A cell, formatted.
std::string non_ascii_message(const std::string& column_name, uint64_t row, uint8_t byte, uint64_t position);

// ---- Batch form ---------------------------------------------------------------

enum class CellOpKind : uint8_t {
    Zero,       // nothing stored (repeat 0): the field is zero-filled
    Copy,       // bytes copied unchanged (B, and raw A bytes for as_bytes)
    Swap2, Swap4, Swap8,
    Logical,
    Bits,
    Text,
    Unsigned1, Unsigned2, Unsigned4, Unsigned8,
    Scaled,     // general scaling; `letter` says the stored type
};

// One selected fixed column prepared for the batch loop.
struct CellOp {
    CellOpKind kind = CellOpKind::Copy;
    char letter = 0;
    uint64_t src_offset = 0;  // field offset in the stored row
    uint64_t src_width = 0;   // stored bytes
    uint64_t dst_offset = 0;  // field offset in the output record
    uint64_t dst_size = 0;    // field bytes in the output record
    uint64_t count = 0;       // elements (bits for X, bytes for A and Copy)
    uint64_t str_len = 0;     // A: characters per string
    double tscal = 1.0, tzero = 0.0;
    const std::string* name = nullptr;  // for messages
};

// `as_bytes` makes an A column a raw copy (numpy "S" field).
CellOp make_cell_op(const columns::Column& column, columns::ScalingKind kind, uint64_t dst_offset, uint64_t dst_size,
                    bool as_bytes = false);

// Where the rows of one batch land: row j of the batch goes to record
// positions[j] of `out` (records `itemsize` bytes apart), or to record
// first + j when `positions` is null.
struct BatchTarget {
    uint8_t* out;
    uint64_t itemsize;
    const uint64_t* positions;
    uint64_t first = 0;

    uint64_t position(uint64_t j) const { return positions ? positions[j] : first + j; }
};

// True when positions[j] == positions[0] + j for j < n.
bool positions_consecutive(const uint64_t* positions, uint64_t n);

// A non-ASCII refusal found in a batch: the batch row, the byte and its
// position within its string.
struct TextFault {
    uint64_t batch_row;
    uint8_t byte;
    uint64_t position;
};

// Converts the column of rows [0, nrows) of `rows` (stored rows
// `row_width` apart) into their records. Reads no byte outside the
// nrows x row_width bytes of `rows`. Stops at the first non-ASCII A cell
// and returns where it is; nothing otherwise.
std::optional<TextFault> convert_batch(const CellOp& op, const uint8_t* rows, uint64_t row_width, uint64_t nrows,
                                       const BatchTarget& target);

// One column's null mask over a batch: mask element i of the record where
// `where` puts row j (mask records `mask_itemsize` bytes apart, the
// column's elements at `mask_offset`; where.out/itemsize are not used).
struct MaskOp {
    char letter;
    uint64_t count;
    int64_t tnull;
    uint64_t src_offset;
    uint64_t mask_offset;
};
void mask_batch(const MaskOp& op, const uint8_t* rows, uint64_t row_width, uint64_t nrows, uint8_t* mask,
                uint64_t mask_itemsize, const BatchTarget& where);

}  // namespace hdu_table::read
