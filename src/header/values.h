// Value syntax of the card codec: splitting a value field from its
// comment, FITS strings, reals (with the Fortran D exponent), complex pairs
// and integers of any size. Pure: no locks, no I/O, no Python; the parsers
// never throw.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "header/value.h"

namespace header {

// Splits a value field at the first "/" outside quotes (every quote toggles
// the in-string state). Both parts trimmed; no slash gives an empty comment.
// The views point into `field`.
std::pair<std::string_view, std::string_view> split_value_comment(std::string_view field);

// Whether a value text is a quoted string: at least 2 bytes, quote first
// and last.
bool is_quoted(std::string_view value_text);

// The string of a quoted value text: the outer quotes dropped, every ''
// pair made one quote, trailing white space removed (leading blanks stay).
std::string extract_fits_string(std::string_view quoted);

// Decimal real syntax after every D/d is made E/e: optional sign, digits
// with an optional point (1., .5, 1.5), optional exponent; also inf,
// infinity and nan in any letter case with an optional sign. No white
// space. Magnitudes beyond the double range read as +-inf or +-0.0.
std::optional<double> parse_fits_float(std::string_view text);

// "(re, im)": parentheses around two reals split at the first comma, each
// trimmed and read with parse_fits_float.
std::optional<Complex> parse_fits_complex(std::string_view text);

// Shortest round-trip digits in positional notation (never an exponent),
// ".0" appended when there is no point; "-0.0"; "NaN", "inf", "-inf".
std::string format_fits_float(double x);
// The same digits in exponent form: "1.5E+300", "-2.0E-07"; non-finite
// values as format_fits_float.
std::string format_fits_float_exponent(double x);

// The value of an unquoted value text: None when empty, T/F, a complex
// pair, an integer (exact at any size), a real, or else the raw text as a
// string. A quoted text gives its string (no CONTINUE handling here).
HeaderValue parse_value_text(std::string_view value_text);

}  // namespace header
