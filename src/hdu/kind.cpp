/*
 * Chooses an HDU's class by matching raw card prefixes and, for binary tables, two logical flags.
 * The tests run in order and the first match wins.
 */
#include "hdu/kind.h"

#include "common/keywords.h"

namespace hdu {

namespace {
bool any_card_starts(const std::vector<std::string>& cards, std::string_view prefix) {
    for (const auto& c : cards)
        if (std::string_view(c).starts_with(prefix)) return true;
    return false;
}
}  // namespace

bool header_flag_is_true(const std::vector<std::string>& cards, const char* key) {
    for (const auto& c : cards) {
        // A card that is too short or has no "=" is skipped rather than ending the search, so a
        // later duplicate with T still counts.
        if (c.size() < 9 || common::card_keyword(c) != key) continue;
        auto eq = c.find('=');
        if (eq == std::string::npos) continue;
        auto v = c.find_first_not_of(" \t", eq + 1);
        if (v != std::string::npos && c[v] == 'T') return true;
    }
    return false;
}

HduKind classify_header(const std::vector<std::string>& cards) {
    // The open-ended 'IMAGE prefix also accepts a value padded with blanks inside its quotes.
    if (any_card_starts(cards, "SIMPLE  =") || any_card_starts(cards, "XTENSION= 'IMAGE")) return HduKind::Image;
    if (any_card_starts(cards, "XTENSION= 'BINTABLE'")) {
        // ZIMAGE is tested first, so a header with both flags set is a compressed image.
        if (header_flag_is_true(cards, "ZIMAGE")) return HduKind::CompressedImage;
        if (header_flag_is_true(cards, "ZTABLE")) return HduKind::CompressedTable;
        return HduKind::Table;
    }
    // The quote before TABLE keeps this prefix from matching 'BINTABLE'.
    if (any_card_starts(cards, "XTENSION= 'TABLE")) return HduKind::AsciiTable;
    return HduKind::Bare;
}

}  // namespace hdu
