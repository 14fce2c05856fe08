// Keyword lookups over a header card list: the integer, float and string
// value of a keyword. Pure: no locks, no I/O.
//
// A card matches keyword K when it is at least 9 characters long, its
// columns 1-8 trimmed equal K exactly (case-sensitive) and column 9 is "=".
// The first matching card with a value decides. The value ends at a "/"
// outside quotes (so "NAXIS   =    2/comment" reads 2), and floats accept a
// Fortran D exponent ("2.5D0") as well as E.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace common {

using Cards = std::vector<std::string>;

std::optional<int64_t> parse_keyword(const Cards& cards, std::string_view key);
std::optional<double> parse_keyword_float(const Cards& cards, std::string_view key);
std::optional<std::string> parse_string_keyword(const Cards& cards, std::string_view key);
// A logical value: T -> true, F -> false, anything else absent.
std::optional<bool> parse_logical_keyword(const Cards& cards, std::string_view key);
// An integer keyword read as a size or count (NAXISn, PCOUNT, TFIELDS, ...):
// absent, not an integer, zero or negative all give 0.
uint64_t parse_count_keyword(const Cards& cards, std::string_view key);

// Token parsers shared with other readers of card values.
std::optional<int64_t> parse_int_token(std::string_view tok);
std::optional<double> parse_float_token(std::string_view tok);

// The keyword of a card (columns 1-8, whitespace-trimmed).
std::string_view card_keyword(std::string_view card);

// The lookups above over one card list, indexed once, so that a walk over
// numbered keywords (TFORMn, TTYPEn, ZNAMEn, ZVALn) costs one pass over the
// header however many of them it declares. Each lookup reads the cards of
// its keyword in header order with the functions above, so the rules are
// exactly theirs. Holds copies of the matching cards: the list it was built
// from may go away. Immutable after construction; safe to share.
class KeywordIndex {
public:
    explicit KeywordIndex(const Cards& cards);
    std::optional<int64_t> integer(std::string_view key) const;
    std::optional<double> floating(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> logical(std::string_view key) const;

private:
    const Cards* cards_of(std::string_view key) const;
    std::unordered_map<std::string, Cards> by_key_;
};

}  // namespace common
