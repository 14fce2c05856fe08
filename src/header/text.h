// Text helpers of the card codec: white-space trims and ASCII case (the
// shared rules of common/text.h), and the UTF-8 scraps needed to report a
// character or to cut text without splitting one. Pure: no locks, no I/O,
// no Python.
//
// Cards are byte strings (printable ASCII in practice, but a file may hold
// anything).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace header {

using Cards = std::vector<std::string>;

// White space and ASCII case follow the shared text rules (common/text.h).
using common::ascii_upper;
using common::trim;
using common::trim_left;
using common::trim_right;
using common::whitespace_at;
using common::whitespace_before;

// Columns 1-8 of a card (the whole card when shorter), trimmed.
std::string_view columns_1_8_trimmed(std::string_view card);

// The white-space separated words of `s` joined by single blanks.
std::string collapse_whitespace(std::string_view s);

// The parts joined into one string (one allocation).
template <class... Parts>
std::string cat(const Parts&... parts) {
    const std::string_view views[] = {std::string_view(parts)...};
    size_t n = 0;
    for (auto v : views) n += v.size();
    std::string out;
    out.reserve(n);
    for (auto v : views) out.append(v);
    return out;
}

// The code point of the UTF-8 character at `i` and its length in bytes;
// a byte that does not start a well-formed sequence stands for itself
// (code point = byte value, length 1).
struct CodePoint {
    uint32_t value;
    size_t length;
};
CodePoint code_point_at(std::string_view s, size_t i);

// The largest cut <= `n` that does not fall inside a UTF-8 sequence of
// `s`; when that would be 0 although n > 0, the end of the first character
// (so a cut always makes progress).
size_t utf8_cut(std::string_view s, size_t n);

// "0x" + upper-case hex, at least two digits ("0x09", "0xE9", "0x20AC").
std::string hex_code(uint32_t cp);

// Throws ValueError "{what} contains non-printable character (0x..); FITS
// restricts cards to ASCII 0x20-0x7E" at the first character outside
// 0x20-0x7E. The empty text is valid.
void require_printable_ascii(std::string_view text, std::string_view what);

}  // namespace header
