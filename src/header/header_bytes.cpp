/*
 * Lays header cards out as fixed 80-byte records in a buffer of whole blocks.
 */
#include "header/header_bytes.h"

#include <algorithm>
#include <cstring>

#include "common/checked.h"

namespace header {

std::vector<uint8_t> serialize_header_to_disk_bytes(const std::vector<std::string>& cards) {
    const uint64_t blocks = common::blocks_for_cards(cards.size());
    const uint64_t size = common::checked_mul(blocks, common::kBlockSize, "header size");
    // The blank fill is what pads short cards and the last block: 37 cards take 2960 bytes of a
    // 5760-byte buffer.
    std::vector<uint8_t> out(static_cast<size_t>(size), static_cast<uint8_t>(' '));
    uint8_t* p = out.data();
    for (const auto& card : cards) {
        std::memcpy(p, card.data(), std::min<size_t>(card.size(), common::kCardSize));
        p += common::kCardSize;
    }
    return out;
}

}  // namespace header
