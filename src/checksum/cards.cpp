/*
 * Edits string cards in a header card list and sums such a list as it would lie on disk. Both card
 * builders copy the list and go through one find-or-insert routine that compares normalised
 * keywords. The checksum builder needs its steps in order: store a placeholder, sum the header
 * with it in place, add the data sum, then write the encoded complement over the placeholder.
 */
#include "checksum/cards.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "checksum/encoding.h"
#include "checksum/stream.h"
#include "common/checked.h"
#include "header/builders.h"

namespace checksum {

namespace {

constexpr size_t kCard = common::kCardSize;
constexpr std::string_view kPlaceholder = "0000000000000000";
constexpr const char* kChecksumComment = "HDU checksum";
constexpr const char* kDatasumComment = "data unit checksum";
constexpr auto kBlanks = [] {
    std::array<char, kCard> a{};
    a.fill(' ');
    return a;
}();

// The keyword of a card for matching: its first eight characters (the whole
// card when shorter), blanks trimmed on both sides, upper-cased.
std::string match_key(std::string_view card) {
    std::string_view k = card.substr(0, 8);
    while (!k.empty() && k.front() == ' ') k.remove_prefix(1);
    while (!k.empty() && k.back() == ' ') k.remove_suffix(1);
    std::string out(k);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

uint32_t header_sum(const common::Cards& cards) noexcept {
    ChecksumStream s;
    for (const std::string& card : cards) {
        const size_t n = std::min(card.size(), kCard);
        s.feed(card.data(), n);
        s.feed(kBlanks.data(), kCard - n);
    }
    // Blank cards up to the end of the last block.
    const size_t tail = (common::kCardsPerBlock - cards.size() % common::kCardsPerBlock) % common::kCardsPerBlock;
    // With 37 cards the tail is 36 - 1 = 35. With 36 the outer remainder turns 36 into 0, so a
    // full block gains no extra blanks.
    for (size_t i = 0; i < tail; ++i) s.feed(kBlanks.data(), kCard);
    return s.finish();
}

void set_or_insert_string_card(common::Cards& cards, std::string_view key, std::string_view value,
                               std::string_view comment) {
    std::string card = header::card_string(key, value, comment);
    card.erase(card.find_last_not_of(' ') + 1);
    const std::string wanted = match_key(key);
    auto it = std::find_if(cards.begin(), cards.end(), [&](const std::string& c) { return match_key(c) == wanted; });
    if (it != cards.end()) {
        *it = std::move(card);
    } else if (cards.empty()) {
        cards.push_back(std::move(card));
    } else {
        // The last card is taken to be END without a look at its keyword; appending would put the
        // new card behind it.
        cards.insert(cards.end() - 1, std::move(card));
    }
}

common::Cards cards_with_datasum(const common::Cards& cards, uint32_t datasum, std::string_view key) {
    common::Cards out = cards;
    set_or_insert_string_card(out, key, std::to_string(datasum), kDatasumComment);
    return out;
}

common::Cards cards_with_checksum(const common::Cards& cards, uint32_t datasum, std::string_view key) {
    common::Cards out = cards;
    set_or_insert_string_card(out, key, kPlaceholder, kChecksumComment);
    // The sixteen zero digits encode the value 0, so this is the sum before the checksum
    // contributes. If it is 0x00000001, the complement 0xFFFFFFFE brings the total to 0xFFFFFFFF.
    const uint32_t sum = ones_complement_add(header_sum(out), datasum);
    set_or_insert_string_card(out, key, encode_checksum_ascii(sum, true), kChecksumComment);
    return out;
}

}  // namespace checksum
