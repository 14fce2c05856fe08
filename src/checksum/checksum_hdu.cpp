/*
 * Computes, stores and checks the sums of one HDU from the bytes in its file. Adding holds the
 * mutation lock throughout while it sums the data, opens a header transaction, rebuilds the cards
 * and commits once. Verifying works from a single header snapshot and a shared storage lock, and
 * gives no answer, rather than a mismatch, when the card is absent or unreadable.
 */
#include "checksum/checksum_hdu.h"

#include "checksum/cards.h"
#include "checksum/encoding.h"
#include "checksum/per_hdu.h"
#include "checksum/stream.h"
#include "common/checked.h"
#include "hdu/data_extent.h"
#include "header/transaction.h"

namespace checksum {

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// The data sum of the HDU whose header is `cards`.
uint32_t data_sum(const hdu::HDU& hdu, const common::Cards& cards, uint32_t seed) {
    const uint64_t size = data_unit_size(cards);
    if (size == 0) return seed;
    ChecksumStream stream(seed);
    auto access = common::lock_file_shared(hdu.files().storage);
    const common::Storage& s = common::open_storage(access);
    const uint64_t start = hdu.offsets()->ds();
    hdu::require_readable(s, hdu.index(), start, common::add_u64(start, size));
    sum_file_range(s, start, size, stream);
    return stream.finish();
}

}  // namespace

uint32_t stream_data_section_checksum(const hdu::HDU& hdu, uint32_t seed) {
    return data_sum(hdu, hdu.header_snapshot(), seed);
}

void checksum_hdu_add_datasum(const hdu::HDU& hdu, std::string_view key) {
    const auto h = header::HeaderHandles::of(hdu);
    header::MutationGuard mutation = header::lock_mutation(h.files);
    // Summed before the transaction opens: the sum takes its own header snapshot, which needs the
    // card lock that the transaction then holds. The mutation lock taken above keeps other
    // mutations out between the sum and the commit.
    const uint32_t d = stream_data_section_checksum(hdu, 0);
    header::HeaderTransaction tx(h, mutation);
    common::Cards next =
        header::edit_with_reserved_room(tx.cards(), [&](common::Cards& c) { c = cards_with_datasum(c, d, key); });
    tx.write_and_commit(std::move(next));
}

void checksum_hdu_add_checksum(const hdu::HDU& hdu, std::string_view checksum_key, std::string_view datasum_key) {
    const auto h = header::HeaderHandles::of(hdu);
    header::MutationGuard mutation = header::lock_mutation(h.files);
    const uint32_t d = stream_data_section_checksum(hdu, 0);
    header::HeaderTransaction tx(h, mutation);
    // Both cards in place first, then the layout the rewrite will give the
    // list (blank cards before END), and only then the checksum, so that it
    // covers exactly the bytes that go to disk.
    common::Cards next = header::edit_with_reserved_room(tx.cards(), [&](common::Cards& c) {
        // The checksum value set here is provisional; the call matters because it makes the card
        // exist, so that the block fitting below counts it.
        c = cards_with_checksum(cards_with_datasum(c, d, datasum_key), d, checksum_key);
    });
    next = header::fit_cards_to_blocks(std::move(next), tx.reserved_blocks());
    // The card is already in the list, so this replaces it in place and the number of cards stays
    // as fitted.
    next = cards_with_checksum(next, d, checksum_key);
    tx.write_and_commit(std::move(next));
}

std::optional<bool> checksum_hdu_verify_datasum(const hdu::HDU& hdu, std::string_view key) {
    const common::Cards cards = hdu.header_snapshot();
    const auto text = common::parse_string_keyword(cards, key);
    if (!text) return std::nullopt;
    const auto stored = parse_datasum(*text);
    if (!stored) return std::nullopt;
    // Size and stored value come from the same snapshot, so a header edit in between cannot pair
    // an old value with a new size.
    return data_sum(hdu, cards, 0) == *stored;
}

std::optional<bool> checksum_hdu_verify_checksum(const hdu::HDU& hdu, std::string_view key) {
    const common::Cards cards = hdu.header_snapshot();
    // Only the presence of a string value is tested. The text is never decoded, since its bytes
    // already take part in the sum over the header.
    if (!common::parse_string_keyword(cards, key)) return std::nullopt;
    const uint64_t size = data_unit_size(cards);
    ChecksumStream stream(0);
    {
        auto access = common::lock_file_shared(hdu.files().storage);
        const common::Storage& s = common::open_storage(access);
        // Offsets read under the storage lock: a move of this HDU holds it.
        const uint64_t start = hdu.offsets()->hs();
        const uint64_t data_start = hdu.offsets()->ds();
        if (data_start < start) throw common::InternalError("HDU data starts before its header");
        // One pass covers header and data: with the header at 0, data at 5760 and a data unit of
        // 2880 bytes, the length is 8640.
        const uint64_t length = common::sat_add(data_start - start, size);
        hdu::require_readable(s, hdu.index(), start, common::add_u64(start, length));
        sum_file_range(s, start, length, stream);
    }
    return stream.finish() == kAllOnes;
}

}  // namespace checksum
