// Encoding ASCII-table rows: the text of every field of every input row,
// laid out as the rows are stored (row width bytes each, blanks between
// and after the fields).
//
// Pure C++: no locks, no I/O, no Python. The Python side
// (write_input_py.h) turns each input column into a CellColumn of native
// values; this file only formats them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "hdu_ascii_table/columns.h"

namespace hdu_ascii_table::encode {

// The values of one input column, in input order.
struct CellColumn {
    enum class Kind {
        Int64,    // `ints`
        UInt64,   // `uints` (columns with the unsigned offset)
        Float64,  // `floats`
        Bytes,    // `data`: `count` items of `itemsize` bytes, trailing NULs not part of the text
        Ucs4,     // `data`: `count` items of `itemsize` bytes of native 4-byte code units
        Texts,    // `texts`
    };
    const columns::AsciiColumn* column = nullptr;
    Kind kind = Kind::Int64;
    std::vector<int64_t> ints;
    std::vector<uint64_t> uints;
    std::vector<double> floats;
    std::vector<std::string> texts;
    const uint8_t* data = nullptr;
    uint64_t itemsize = 0;
};

// Whether the column stores integers with the 2^63 offset (TSCAL 1, TZERO 2^63).
bool uses_unsigned_offset(const columns::AsciiColumn& column);

// `nrows` rows of `row_width` bytes: blanks, with every column's field text
// at its TBCOL. Errors: the field codec's ValueErrors (row = position in
// the input), the first failing cell in row order.
std::vector<uint8_t> encode_rows(const std::vector<CellColumn>& cells, uint64_t nrows, uint64_t row_width);

}  // namespace hdu_ascii_table::encode
