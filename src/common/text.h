// Small text helpers shared by every area: the one white-space rule, ASCII
// case, and number lists for messages and reprs. Pure: no locks, no I/O, no
// Python.
//
// White space is Unicode white space, read from UTF-8: the ASCII blank,
// tab, LF, VT, FF and CR, plus the encodings of U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. A byte that is
// not part of such a well-formed sequence is never white space, so a trim
// never reads outside the text or cuts a character in half. The rule does
// not depend on the C locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// The ASCII part of the rule: blank, tab, LF, VT, FF, CR.
inline bool is_ascii_space(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Length in bytes of the white-space character that starts at `i` (0 when
// none starts there).
size_t whitespace_at(std::string_view s, size_t i);
// Length in bytes of the white-space character that ends just before
// `end` (0 when none ends there).
size_t whitespace_before(std::string_view s, size_t end);

// `s` without leading / trailing / surrounding white space.
std::string_view trim_left(std::string_view s);
std::string_view trim_right(std::string_view s);
std::string_view trim(std::string_view s);

// `s` with ASCII letters upper-cased (lower-cased); other bytes unchanged.
std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);

// `s` without the blanks (' ' only) that pad it on the right, such as the
// padding of an 80-column card.
std::string strip_trailing_blanks(std::string s);

// "[a, b, c]": a list of numbers (a shape, a tile shape, TDIM dims) as the
// messages and reprs print it; "[]" when empty.
template <class Int>
std::string list_text(const std::vector<Int>& values) {
    std::string s = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(values[i]);
    }
    return s + "]";
}

}  // namespace common
