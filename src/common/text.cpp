/*
 * Finds and strips white space, both ASCII and multi-byte UTF-8, at either end of a string view,
 * and changes the case of ASCII letters. Both trims skip runs of ASCII blanks first and turn to
 * the byte-pattern matcher only where such a run stops. They return views into the caller's bytes,
 * which must outlive the result, while the case and blank-stripping functions return strings of
 * their own.
 */
#include "common/text.h"

#include <cstring>

namespace common {

namespace {

bool ascii_space(unsigned char c) { return is_ascii_space(static_cast<char>(c)); }

uint8_t byte(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Multi-byte white space in UTF-8, by its exact bytes.
size_t multibyte_whitespace(std::string_view s, size_t i) {
    // Needs i < s.size(), or the unsigned subtraction wraps; both callers check this first.
    size_t rest = s.size() - i;
    uint8_t b0 = byte(s, i);
    if (b0 == 0xC2 && rest >= 2) {
        uint8_t b1 = byte(s, i + 1);
        return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
    }
    if (rest < 3) return 0;
    uint8_t b1 = byte(s, i + 1), b2 = byte(s, i + 2);
    if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80)                                 // U+2000-200A, 2028, 2029, 202F
        return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
    if (b0 == 0xE2 && b1 == 0x81) return b2 == 0x9F ? 3 : 0;     // U+205F
    if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;   // U+3000
    return 0;
}

}  // namespace

size_t whitespace_at(std::string_view s, size_t i) {
    if (i >= s.size()) return 0;
    if (ascii_space(byte(s, i))) return 1;
    return multibyte_whitespace(s, i);
}

size_t whitespace_before(std::string_view s, size_t end) {
    if (end == 0 || end > s.size()) return 0;
    if (ascii_space(byte(s, end - 1))) return 1;
    // The match must be exactly len bytes, since s may run on past end: a longer sequence that
    // starts before end but finishes beyond it does not count.
    for (size_t len = 2; len <= 3 && len <= end; ++len)
        if (multibyte_whitespace(s, end - len) == len) return len;
    return 0;
}

std::string_view trim_left(std::string_view s) {
    size_t i = 0;
    for (;;) {
        // ASCII white space inline: cards are blank-padded (values stand
        // right-aligned in column 30), so this loop is hot.
        while (i + 8 <= s.size() && std::memcmp(s.data() + i, "        ", 8) == 0) i += 8;
        while (i < s.size() && ascii_space(byte(s, i))) ++i;
        // Gives 0 at the end of s, which ends the loop. For two blanks, C2 A0, a blank and X, i
        // goes 0, 2, 4, 5 and stops.
        const size_t n = whitespace_at(s, i);
        if (n == 0) break;
        i += n;
    }
    return s.substr(i);
}

std::string_view trim_right(std::string_view s) {
    size_t end = s.size();
    for (;;) {
        // Eight blanks at a time first: cards are padded to 80 columns.
        while (end >= 8 && std::memcmp(s.data() + end - 8, "        ", 8) == 0) end -= 8;
        while (end > 0 && ascii_space(byte(s, end - 1))) --end;
        const size_t n = whitespace_before(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_right(trim_left(s)); }

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    // Bytes outside a-z stay as they are, so UTF-8 sequences survive and the locale plays no part.
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string strip_trailing_blanks(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace common
