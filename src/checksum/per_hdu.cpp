#include "checksum/per_hdu.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "checksum/cards.h"
#include "checksum/encoding.h"
#include "checksum/stream.h"
#include "common/checked.h"
#include "header/transaction.h"

namespace checksum {

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// Feeds [start, start + length) of the open storage to `stream` in 1 MiB
// chunks. The range is checked against the file length first, so a data
// unit that runs past the end fails before anything is read. Caller holds
// the storage lock.
void feed_range(common::Storage& s, uint64_t start, uint64_t length, ChecksumStream& stream) {
    if (length == 0) return;
    const auto end = common::add_u64(start, length);
    if (const common::MemStore* mem = s.mem()) {
        if (!end || *end > mem->data.size()) throw common::OsError(common::kShortRead);
        const uint8_t* p = mem->data.data() + start;
        for (uint64_t done = 0; done < length;) {
            const uint64_t n = std::min<uint64_t>(length - done, common::kChunkSize);
            stream.feed(p + done, static_cast<size_t>(n));
            done += n;
        }
        return;
    }
    if (!end || *end > s.len()) throw common::OsError(common::kShortRead);
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(length, common::kChunkSize)));
    for (uint64_t done = 0; done < length;) {
        const uint64_t n = std::min<uint64_t>(length - done, common::kChunkSize);
        std::span<uint8_t> chunk(buf.data(), static_cast<size_t>(n));
        s.read_exact_at(start + done, chunk);
        stream.feed(chunk);
        done += n;
    }
}

// The data sum of the HDU whose header is `cards`.
uint32_t data_sum(const hdu::HDU& hdu, const common::Cards& cards, uint32_t seed) {
    const uint64_t size = data_unit_size(cards);
    if (size == 0) return seed;
    ChecksumStream stream(seed);
    auto access = common::lock_file(hdu.files().storage);
    common::Storage& s = common::open_storage(access);
    feed_range(s, hdu.offsets()->ds(), size, stream);
    return stream.finish();
}

}  // namespace

uint64_t data_unit_size(const common::Cards& cards) {
    const int64_t naxis = common::parse_keyword(cards, "NAXIS").value_or(0);
    if (naxis < 1) return 0;
    const auto bitpix = common::parse_keyword(cards, "BITPIX");
    if (!bitpix) throw common::ValueError("HDU header missing BITPIX");
    const uint64_t magnitude = *bitpix < 0 ? 0 - static_cast<uint64_t>(*bitpix) : static_cast<uint64_t>(*bitpix);
    const uint64_t bytes = magnitude / 8;
    const bool groups = common::parse_logical_keyword(cards, "GROUPS").value_or(false);

    uint64_t product = 1;
    for (int64_t n = 1; n <= naxis && product != 0; ++n) {
        const int64_t v = common::parse_keyword(cards, "NAXIS" + std::to_string(n)).value_or(0);
        if (n == 1 && groups && v == 0) continue;  // random groups: NAXIS1 = 0 is not an axis
        product = common::sat_mul(product, v > 0 ? static_cast<uint64_t>(v) : 0);
    }
    const int64_t g = common::parse_keyword(cards, "GCOUNT").value_or(1);
    const int64_t p = common::parse_keyword(cards, "PCOUNT").value_or(0);
    const uint64_t gcount = g >= 2 ? static_cast<uint64_t>(g) : 1;
    const uint64_t pcount = p > 0 ? static_cast<uint64_t>(p) : 0;
    const uint64_t size = common::sat_mul(common::sat_mul(bytes, gcount), common::sat_add(pcount, product));
    return common::sat_padded_to_block(size);
}

uint32_t stream_data_section_checksum(const hdu::HDU& hdu, uint32_t seed) {
    return data_sum(hdu, hdu.header_snapshot(), seed);
}

void add_datasum(const hdu::HDU& hdu, std::string_view key) {
    const auto h = header::HeaderHandles::of(hdu);
    header::MutationGuard mutation = header::lock_mutation(h.files);
    const uint32_t d = stream_data_section_checksum(hdu, 0);
    header::HeaderTransaction tx(h, mutation);
    common::Cards next =
        header::edit_with_reserved_room(tx.cards(), [&](common::Cards& c) { c = cards_with_datasum(c, d, key); });
    tx.write_and_commit(std::move(next));
}

void add_checksum(const hdu::HDU& hdu, std::string_view checksum_key, std::string_view datasum_key) {
    const auto h = header::HeaderHandles::of(hdu);
    header::MutationGuard mutation = header::lock_mutation(h.files);
    const uint32_t d = stream_data_section_checksum(hdu, 0);
    header::HeaderTransaction tx(h, mutation);
    // Both cards in place first, then the layout the rewrite will give the
    // list (blank cards before END), and only then the checksum, so that it
    // covers exactly the bytes that go to disk.
    common::Cards next = header::edit_with_reserved_room(tx.cards(), [&](common::Cards& c) {
        c = cards_with_checksum(cards_with_datasum(c, d, datasum_key), d, checksum_key);
    });
    next = header::fit_cards_to_blocks(std::move(next), tx.reserved_blocks());
    next = cards_with_checksum(next, d, checksum_key);
    tx.write_and_commit(std::move(next));
}

std::optional<bool> verify_datasum(const hdu::HDU& hdu, std::string_view key) {
    const common::Cards cards = hdu.header_snapshot();
    const auto text = common::parse_string_keyword(cards, key);
    if (!text) return std::nullopt;
    const auto stored = parse_datasum(*text);
    if (!stored) return std::nullopt;
    return data_sum(hdu, cards, 0) == *stored;
}

std::optional<bool> verify_checksum(const hdu::HDU& hdu, std::string_view key) {
    const common::Cards cards = hdu.header_snapshot();
    if (!common::parse_string_keyword(cards, key)) return std::nullopt;
    const uint64_t size = data_unit_size(cards);
    ChecksumStream stream(0);
    {
        auto access = common::lock_file(hdu.files().storage);
        common::Storage& s = common::open_storage(access);
        // Offsets read under the storage lock: a move of this HDU holds it.
        const uint64_t start = hdu.offsets()->hs();
        const uint64_t data_start = hdu.offsets()->ds();
        if (data_start < start) throw common::InternalError("HDU data starts before its header");
        const uint64_t length = common::sat_add(data_start - start, size);
        feed_range(s, start, length, stream);
    }
    return stream.finish() == kAllOnes;
}

}  // namespace checksum
