// Per-column header cards (TTYPEn, TFORMn, ...): recognising them, and
// renaming or dropping them when a table column is inserted or deleted.
// Pure: no locks, no I/O, no Python.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace header {

// The keyword prefixes FITS indexes by table column that every table kind
// keeps with its column when columns are inserted or deleted: the column
// description, display and limits, and the column WCS keywords.
inline constexpr std::string_view kColumnKeywordPrefixes[] = {
    "TTYPE", "TFORM", "TUNIT", "TZERO", "TSCAL", "TNULL", "TDISP", "TBCOL", "TDIM",
    "TDMIN", "TDMAX", "TLMIN", "TLMAX", "TCTYP", "TCUNI", "TCRPX", "TCRVL", "TCDLT", "TCROT"};

struct ColumnCard {
    std::string_view prefix;
    uint64_t column = 0;  // 1-based
};

// The card's prefix and column number when its keyword (columns 1-8,
// trailing blanks removed) is one of `prefixes` followed by decimal digits
// whose value is at least 1 (TTYPE03 is column 3; TTYPE0 is no column
// card); nothing otherwise.
std::optional<ColumnCard> column_card(std::string_view card, std::span<const std::string_view> prefixes);

// The card with its keyword renamed to prefix + `column`, the text from
// column 9 on unchanged. ValueError when the new keyword would not fit in
// 8 characters.
std::string renamed_column_card(std::string_view card, std::string_view prefix, uint64_t column);

// After an insertion at 0-based `index` (delta +1: columns index + 1 and up
// move up) or a deletion there (delta -1: columns index + 2 and up move
// down), every column card of a moved column renamed; values and comments
// kept byte for byte.
void renumber_column_cards(std::vector<std::string>& cards, uint64_t index, int delta,
                           std::span<const std::string_view> prefixes);

// Removes every column card of column `column` (order of the rest kept).
void drop_column_cards(std::vector<std::string>& cards, uint64_t column,
                       std::span<const std::string_view> prefixes);

// Inserts `added` before the last card that starts with "END" (ValueError
// "header missing END card").
void insert_cards_before_end(std::vector<std::string>& cards, const std::vector<std::string>& added);

// Replaces the first card whose keyword is `keyword` with an integer card
// (trailing blanks removed); ValueError "header missing required keyword
// {}".
void set_int_card(std::vector<std::string>& cards, std::string_view keyword, int64_t value,
                  std::string_view comment);

}  // namespace header
