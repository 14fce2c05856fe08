/*
 * Does the length sums for a string card before it is built: one method refuses a value that
 * cannot fit, the other leaves out a comment that cannot, and both count a quote inside the value
 * as two characters.
 */
#include "header/card_text.h"

#include <algorithm>

#include "common/errors.h"
#include "common/checked.h"
#include "header/builders.h"

namespace header {

namespace {

// Opening quote in column 11: "KEYWORD = '" is 11 characters.
constexpr size_t kStringValueStart = 11;
constexpr size_t kMaxQuotedValue = common::kCardSize - kStringValueStart - 1;  // 68

size_t escaped_length(std::string_view text) {
    size_t n = text.size();
    for (char c : text)
        if (c == '\'') ++n;
    return n;
}

}  // namespace

// Characters are checked before the length, so text that fails both reports the character. Empty
// text passes.
void check_card_text(std::string_view op, std::string_view arg, std::string_view text) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b > 0x7E)
            throw common::ValueError(std::string(op) + ": " + std::string(arg) +
                                     " must be printable ASCII text (characters 0x20 to 0x7E); character " +
                                     std::to_string(chars) + " is not");
        ++chars;
    }
    const size_t n = escaped_length(text);
    if (n > kMaxQuotedValue)
        throw common::ValueError(std::string(op) + ": " + std::string(arg) + " is too long to fit on one header card (" +
                                 std::to_string(n) + " characters with quotes doubled; at most " +
                                 std::to_string(kMaxQuotedValue) + " fit)");
}

std::string string_card_keeping_value(std::string_view keyword, std::string_view value, std::string_view comment) {
    const size_t quoted = std::max<size_t>(escaped_length(value), 8);
    const size_t card = std::max<size_t>(keyword.size(), 8) + 2 + quoted + 2;  // key, "= ", quotes
    // With an 8-character keyword and a 3-character value, padded to 8, the card is 20 long. A
    // comment of up to 47 characters fits with its slash in column 32, and one of up to 57
    // directly after the value.
    const bool fits = comment.empty() || (card < 32 && 33 + comment.size() <= common::kCardSize) ||
                      card + 3 + comment.size() <= common::kCardSize;
    return card_string(keyword, value, fits ? comment : std::string_view());
}

}  // namespace header
