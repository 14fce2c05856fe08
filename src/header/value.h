// HeaderValue: the value of one header keyword, as the card codec reads it
// from a card and as the card edits write it. The Python layer converts
// Python objects to and from it before any lock is taken; nothing in the
// codec calls Python.
//
//   std::monostate  None: an empty value field (reading); refused when set
//   bool            T / F
//   int64_t         an integer that fits 64 signed bits
//   BigInt          any other integer, kept exactly as decimal digits
//   double          a real number
//   Complex         a complex pair (re, im)
//   std::string     a string (quoted on the card; also the raw text of a
//                   value that parses as nothing else)
//   Unsupported     a Python object of no supported type (never produced
//                   by reading; refused when set, after the key checks)
//
// Plain value type; not shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace header {

// An integer outside the signed 64-bit range: "-" for negative values, no
// "+", no leading zeros (build it with make_integer_value).
struct BigInt {
    std::string digits;
    bool operator==(const BigInt&) const = default;
};

struct Complex {
    double re = 0.0;
    double im = 0.0;
    bool operator==(const Complex&) const = default;
};

struct Unsupported {
    bool operator==(const Unsupported&) const = default;
};

using HeaderValue = std::variant<std::monostate, bool, int64_t, BigInt, double, Complex, std::string, Unsupported>;

// The integer written as `text`: an optional "+" or "-" followed by one or
// more ASCII digits and nothing else. An int64_t when it fits, else a
// BigInt of its normalised digits; absent for any other text.
std::optional<HeaderValue> make_integer_value(std::string_view text);

}  // namespace header
