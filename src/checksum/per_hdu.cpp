/*
 * Feeds a byte range of the storage to a checksum stream and derives the padded size of a data
 * unit from its header cards. The range is checked against the storage first, then passed on in
 * bounded chunks, straight from memory when the store is in memory and through a buffer otherwise.
 */
#include "checksum/per_hdu.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/checked.h"
#include "common/keywords.h"

namespace checksum {

void sum_file_range(const common::Storage& s, uint64_t start, uint64_t length, ChecksumStream& stream) {
    if (length == 0) return;
    s.require_extent(common::add_u64(start, length));
    if (const common::MemStore* mem = s.mem()) {
        const uint8_t* p = mem->data.data() + start;
        for (uint64_t done = 0; done < length;) {
            const uint64_t n = std::min<uint64_t>(length - done, common::kChunkSize);
            stream.feed(p + done, static_cast<size_t>(n));
            done += n;
        }
        return;
    }
    // A range shorter than a chunk gets a buffer of just its own length; longer ones reuse a
    // single chunk.
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(length, common::kChunkSize)));
    for (uint64_t done = 0; done < length;) {
        const uint64_t n = std::min<uint64_t>(length - done, common::kChunkSize);
        std::span<uint8_t> chunk(buf.data(), static_cast<size_t>(n));
        s.read_exact_at(start + done, chunk);
        stream.feed(chunk);
        done += n;
    }
}

uint64_t data_unit_size(const common::Cards& cards) {
    const int64_t naxis = common::parse_keyword(cards, "NAXIS").value_or(0);
    if (naxis < 1) return 0;
    const auto bitpix = common::parse_keyword(cards, "BITPIX");
    if (!bitpix) throw common::ValueError("HDU header missing BITPIX");
    // Negating in unsigned arithmetic avoids signed overflow for the lowest int64 value; -32 gives
    // 32, hence 4 bytes.
    const uint64_t magnitude = *bitpix < 0 ? 0 - static_cast<uint64_t>(*bitpix) : static_cast<uint64_t>(*bitpix);
    const uint64_t bytes = magnitude / 8;
    const bool groups = common::parse_logical_keyword(cards, "GROUPS").value_or(false);

    uint64_t product = 1;
    // A missing or negative axis counts as 0 and ends the loop, so a huge NAXIS without matching
    // cards does not keep it running.
    for (int64_t n = 1; n <= naxis && product != 0; ++n) {
        const int64_t v = common::parse_keyword(cards, "NAXIS" + std::to_string(n)).value_or(0);
        if (n == 1 && groups && v == 0) continue;  // random groups: NAXIS1 = 0 is not an axis
        product = common::sat_mul(product, v > 0 ? static_cast<uint64_t>(v) : 0);
    }
    const int64_t g = common::parse_keyword(cards, "GCOUNT").value_or(1);
    const int64_t p = common::parse_keyword(cards, "PCOUNT").value_or(0);
    const uint64_t gcount = g >= 2 ? static_cast<uint64_t>(g) : 1;
    const uint64_t pcount = p > 0 ? static_cast<uint64_t>(p) : 0;
    // BITPIX 16 with axes 100 and 50 gives 2 * 1 * (0 + 5000) = 10000 bytes, padded to 11520.
    // PCOUNT is added before GCOUNT multiplies, so it counts once per group.
    const uint64_t size = common::sat_mul(common::sat_mul(bytes, gcount), common::sat_add(pcount, product));
    return common::sat_padded_to_block(size);
}

}  // namespace checksum
