/*
 * Handles card text byte by byte, accepting malformed UTF-8. code_point_at decodes one character
 * or falls back to the single byte; utf8_cut uses it to measure a first character, and
 * require_printable_ascii uses it with hex_code to name the offending character.
 */
#include "header/text.h"

#include <cstring>

#include "common/errors.h"

namespace header {

namespace {

uint8_t byte(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

}  // namespace

std::string_view columns_1_8_trimmed(std::string_view card) { return trim(card.substr(0, 8)); }

std::string collapse_whitespace(std::string_view s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        if (size_t n = whitespace_at(s, i)) {
            i += n;
            continue;
        }
        size_t start = i;
        while (i < s.size() && whitespace_at(s, i) == 0) ++i;
        // The blank goes in only before a second or later word, so the result has none at either
        // end.
        if (!out.empty()) out += ' ';
        out.append(s.substr(start, i - start));
    }
    return out;
}

CodePoint code_point_at(std::string_view s, size_t i) {
    uint8_t b0 = byte(s, i);
    size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    // A stray continuation byte gets length 0 and, like a sequence running past the end, stands
    // for itself.
    if (len <= 1 || i + len > s.size()) return {b0, 1};
    // Drops the length marker: for E2 82 AC the mask is 0x0F, leaving 2, and the continuation
    // bytes make it 0x20AC.
    uint32_t cp = b0 & (0x7Fu >> len);
    for (size_t k = 1; k < len; ++k) {
        uint8_t b = byte(s, i + k);
        if ((b & 0xC0) != 0x80) return {b0, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len};
}

size_t utf8_cut(std::string_view s, size_t n) {
    if (n >= s.size()) return s.size();
    size_t cut = n;
    // Back off over continuation bytes, at most three (a sequence is <= 4).
    for (int k = 0; k < 3 && cut > 0 && (byte(s, cut) & 0xC0) == 0x80; ++k) --cut;
    // With n = 1 and a three-byte first character the loop backs off to 0, so the result is 3,
    // more than n.
    if (cut == 0 && n > 0) return code_point_at(s, 0).length;
    return cut;
}

std::string hex_code(uint32_t cp) {
    static const char* digits = "0123456789ABCDEF";
    std::string hex;
    // The body runs before the test so that 0 still yields a digit, padded below to 0x00.
    do {
        hex.insert(hex.begin(), digits[cp & 0xF]);
        cp >>= 4;
    } while (cp != 0);
    if (hex.size() < 2) hex.insert(hex.begin(), '0');
    return "0x" + hex;
}

void require_printable_ascii(std::string_view text, std::string_view what) {
    for (size_t i = 0; i < text.size(); ++i) {
        uint8_t b = byte(text, i);
        if (b >= 0x20 && b <= 0x7E) continue;
        throw common::ValueError(std::string(what) + " contains non-printable character (" +
                                 hex_code(code_point_at(text, i).value) +
                                 "); FITS restricts cards to ASCII 0x20-0x7E");
    }
}

}  // namespace header
