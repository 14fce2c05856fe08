// The text of one fixed-width ASCII-table field, both ways: reading an I, F,
// E or D field into a number, and writing a number or a text into exactly
// the field's w bytes (numbers right-justified, text left-justified, both
// padded with blanks).
//
// Pure functions on byte slices: no locks, no I/O, no Python. Every failure
// is a ValueError quoting the column name and the row number the caller
// passes (used only in messages). A formatter that fails leaves its slot
// untouched.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace hdu_ascii_table::format {

// Blank (spaces/tabs only) gives 0. Otherwise an optional sign and digits,
// within the signed 64-bit range.
int64_t parse_int_field(std::span<const uint8_t> field, const std::string& column, uint64_t row);

// Blank gives 0.0. D/d exponents are read as E; inf, infinity and nan in any
// case; a value beyond the double range becomes an infinity.
double parse_float_field(std::span<const uint8_t> field, const std::string& column, uint64_t row);

void format_int_field(int64_t value, std::span<uint8_t> slot, const std::string& column, uint64_t row);

// Fixed point with `decimals` digits after the point (ties to even on the
// exact binary value); the point is written even with 0 decimals ("2.").
// NaN and infinities are refused.
void format_f_field(double value, uint64_t decimals, std::span<uint8_t> slot, const std::string& column,
                    uint64_t row);

// Exponent form d.ddd...E+xx for E and D columns (always the letter E;
// "2.E+00" with 0 decimals).
void format_e_field(double value, uint64_t decimals, std::span<uint8_t> slot, const std::string& column,
                    uint64_t row);

// Text left-justified, NUL padding after it dropped. A text longer than
// the field is refused (a cut text would read back as another value), and
// so is any byte outside printable ASCII 0x20-0x7E before that padding
// (hdu_table/text_check.h): "column '{}' row {}: A field contains
// {non-ASCII|control} byte 0x{:02X} at position {}".
void format_a_field(std::span<const uint8_t> text, std::span<uint8_t> slot, const std::string& column,
                    uint64_t row);

// The largest decimals count the F and E formatters accept.
inline constexpr uint64_t kMaxDecimals = 65535;

}  // namespace hdu_ascii_table::format
