// The DATASUM and CHECKSUM cards of the FITS checksum convention. Every
// function takes the keyword name, so the compressed HDUs use the same code
// for ZDATASUM and ZHECKSUM.
//
// DATASUM holds the data sum as unsigned decimal text in a string card with
// the comment "data unit checksum"; CHECKSUM holds the 16-character
// encoding of the complemented HDU sum with the comment "HDU checksum". A
// card already present is replaced where it stands; a new card goes right
// before END, so a header that had neither ends ..., DATASUM, CHECKSUM, END.
//
// Pure: no locks, no I/O, no Python. They work on copies (or, for
// set_or_insert_string_card, on the caller's list) and do not fail for the
// standard keywords they are given.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/keywords.h"

namespace checksum {

// The sum of a header as it lies on disk: each card blank-padded or cut to
// 80 bytes, then blanks up to a whole number of 2880-byte blocks
// (ceil(ncards / 36) blocks; an empty list sums to 0). Cards may be held
// with or without their trailing blanks. The one rule for the header part
// of every CHECKSUM, written or verified.
uint32_t header_sum(const common::Cards& cards) noexcept;

// Replaces the first card whose keyword (columns 1-8, blanks trimmed,
// compared upper-cased) is `key` with the string card
// key = 'value' / comment (trailing blanks removed), or inserts that card
// before the last card (END); into an empty list it becomes the only card.
void set_or_insert_string_card(common::Cards& cards, std::string_view key, std::string_view value,
                               std::string_view comment);

// A copy of `cards` whose card `key` holds `datasum` in decimal.
common::Cards cards_with_datasum(const common::Cards& cards, uint32_t datasum, std::string_view key);

// A copy of `cards` whose card `key` holds the checksum of the header (as
// header_sum() reads it, with this card in place) plus `datasum`, the sum
// of the HDU's data unit. Afterwards header_sum(result) + datasum is
// 0xFFFFFFFF. The list normally holds the DATASUM card already.
common::Cards cards_with_checksum(const common::Cards& cards, uint32_t datasum, std::string_view key);

}  // namespace checksum
