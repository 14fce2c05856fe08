/*
 * Finds a keyword in a list of header cards and turns its value field into an integer, float,
 * logical or string. Numeric and logical lookups share lookup_number, which picks the deciding
 * card and hands its token to a parser; strings walk the cards themselves, because quotes and
 * blanks count there. KeywordIndex groups the cards by keyword once and then runs the same
 * functions on one group. Absent and malformed values both come back as nullopt, which
 * parse_count_keyword turns into 0.
 */
#include "common/keywords.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "common/text.h"

namespace common {

namespace {

bool matches(std::string_view card, std::string_view key) {
    // The size test comes first, so card[8] is in range and the substr(9) calls made after a match
    // cannot throw; a 9-character card just gives an empty value field.
    return card.size() >= 9 && card[8] == '=' && card_keyword(card) == key;
}

// First token of the value field of a matching card, ending at whitespace or
// at a "/" outside quotes; trailing quotes and slashes stripped.
std::string_view value_token(std::string_view card) {
    std::string_view v = card.substr(9);
    size_t i = 0;
    while (i < v.size() && is_ascii_space(v[i])) ++i;
    size_t start = i;
    bool in_quote = false;
    while (i < v.size()) {
        char c = v[i];
        if (c == '\'') in_quote = !in_quote;
        else if (!in_quote && (c == '/' || is_ascii_space(c))) break;
        ++i;
    }
    std::string_view tok = v.substr(start, i - start);
    // Only the tail is stripped, so the quoted value '12' yields '12 with its opening quote, which
    // the number parsers reject.
    while (!tok.empty() && (is_ascii_space(tok.back()) || tok.back() == '\'' || tok.back() == '/'))
        tok.remove_suffix(1);
    return tok;
}

template <class T, class Parse>
std::optional<T> lookup_number(const Cards& cards, std::string_view key, Parse parse) {
    for (const auto& card : cards) {
        if (!matches(card, key)) continue;
        // A blank value field is skipped; a value that is only a comment is too.
        std::string_view rest = trim(std::string_view(card).substr(9));
        if (rest.empty()) continue;
        std::string_view tok = value_token(card);
        if (tok.empty() && rest.front() == '/') continue;
        // The first card with a value ends the search even when parsing fails: if the first card
        // holds abc and a later one 5, the result is nullopt, not 5.
        return parse(tok);
    }
    return std::nullopt;
}

}  // namespace

std::string_view card_keyword(std::string_view card) {
    return trim(card.substr(0, std::min<size_t>(8, card.size())));
}

std::optional<int64_t> parse_int_token(std::string_view tok) {
    if (tok.empty()) return std::nullopt;
    size_t i = 0;
    bool neg = false;
    if (tok[0] == '+' || tok[0] == '-') { neg = tok[0] == '-'; i = 1; }
    if (i == tok.size()) return std::nullopt;
    uint64_t mag = 0;
    for (; i < tok.size(); ++i) {
        char c = tok[i];
        if (c < '0' || c > '9') return std::nullopt;
        // Keeps mag * 10 + 9 within uint64_t; the check after the step then limits mag to 2^63,
        // the magnitude of INT64_MIN.
        if (mag > (UINT64_MAX - 9) / 10) return std::nullopt;
        mag = mag * 10 + static_cast<uint64_t>(c - '0');
        if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    }
    if (neg) {
        // Magnitude 2^63 has no positive int64_t, so -9223372036854775808 is returned directly
        // rather than by negation, which would overflow.
        if (mag == static_cast<uint64_t>(INT64_MAX) + 1) return INT64_MIN;
        return -static_cast<int64_t>(mag);
    }
    if (mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(mag);
}

std::optional<double> parse_float_token(std::string_view tok) {
    if (tok.empty() || tok.size() > 400) return std::nullopt;
    std::string s(tok);
    size_t i = 0;
    if (s[i] == '+' || s[i] == '-') ++i;
    std::string word;
    for (size_t j = i; j < s.size(); ++j) word += static_cast<char>(std::tolower(static_cast<unsigned char>(s[j])));
    // The words are matched whole, after any sign and in any case, so "-INF" passes. Other forms
    // strtod would take, such as hexadecimal, fail the grammar below.
    if (word == "inf" || word == "infinity" || word == "nan") {
        return std::strtod(s.c_str(), nullptr);
    }
    // Validate the grammar: digits [. digits] [(e|E|d|D) [sign] digits].
    size_t digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) { ++i; ++digits; }
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) { ++i; ++digits; }
    }
    // Digits on either side of the point are enough: "5." and ".5" pass, "." does not.
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E' || s[i] == 'd' || s[i] == 'D')) {
        // strtod does not know the D exponent, so it is rewritten in the copy: "2.5D0" becomes
        // "2.5e0" and gives 2.5.
        s[i] = 'e';
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) { ++i; ++exp_digits; }
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    return std::strtod(s.c_str(), nullptr);
}

std::optional<int64_t> parse_keyword(const Cards& cards, std::string_view key) {
    return lookup_number<int64_t>(cards, key, parse_int_token);
}

std::optional<double> parse_keyword_float(const Cards& cards, std::string_view key) {
    return lookup_number<double>(cards, key, parse_float_token);
}

std::optional<bool> parse_logical_keyword(const Cards& cards, std::string_view key) {
    return lookup_number<bool>(cards, key, [](std::string_view tok) -> std::optional<bool> {
        if (tok == "T") return true;
        if (tok == "F") return false;
        return std::nullopt;
    });
}

uint64_t parse_count_keyword(const Cards& cards, std::string_view key) {
    const auto v = parse_keyword(cards, key);
    return v && *v > 0 ? static_cast<uint64_t>(*v) : 0;
}

std::optional<std::string> parse_string_keyword(const Cards& cards, std::string_view key) {
    for (const auto& card : cards) {
        if (!matches(card, key)) continue;
        std::string_view v = std::string_view(card).substr(9);
        while (!v.empty() && is_ascii_space(v.front())) v.remove_prefix(1);
        // Unlike in lookup_number, the first matching card decides even when its value is blank or
        // unquoted.
        if (v.size() < 2 || v.front() != '\'') return std::nullopt;
        std::string out;
        size_t i = 1;
        bool closed = false;
        while (i < v.size()) {
            if (v[i] == '\'') {
                // A doubled quote stands for one literal quote and does not close the string:
                // 'it''s' gives it's.
                if (i + 1 < v.size() && v[i + 1] == '\'') { out += '\''; i += 2; continue; }
                closed = true;
                break;
            }
            out += v[i++];
        }
        if (!closed) return std::nullopt;
        while (!out.empty() && is_ascii_space(out.back())) out.pop_back();
        // Leading blanks inside the quotes are kept, and a string of blanks alone gives an empty
        // string, not nullopt.
        return out;
    }
    return std::nullopt;
}

KeywordIndex::KeywordIndex(const Cards& cards) {
    // push_back keeps header order within a keyword, so the first-card rule gives the same answer
    // on a group as on the full list.
    for (const auto& c : cards)
        if (c.size() >= 9 && c[8] == '=') by_key_[std::string(card_keyword(c))].push_back(c);
}

const Cards* KeywordIndex::cards_of(std::string_view key) const {
    auto it = by_key_.find(std::string(key));
    return it == by_key_.end() ? nullptr : &it->second;
}

std::optional<int64_t> KeywordIndex::integer(std::string_view key) const {
    const Cards* sub = cards_of(key);
    return sub ? parse_keyword(*sub, key) : std::nullopt;
}

std::optional<double> KeywordIndex::floating(std::string_view key) const {
    const Cards* sub = cards_of(key);
    return sub ? parse_keyword_float(*sub, key) : std::nullopt;
}

std::optional<std::string> KeywordIndex::string(std::string_view key) const {
    const Cards* sub = cards_of(key);
    return sub ? parse_string_keyword(*sub, key) : std::nullopt;
}

std::optional<bool> KeywordIndex::logical(std::string_view key) const {
    const Cards* sub = cards_of(key);
    return sub ? parse_logical_keyword(*sub, key) : std::nullopt;
}

}  // namespace common
