#include "header/rewrite.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "common/checked.h"
#include "common/file_growth.h"
#include "hdu/data_size.h"
#include "header/header_bytes.h"

namespace header {

namespace {

constexpr uint64_t kPerBlock = common::kCardsPerBlock;

}  // namespace

bool is_blank_card(std::string_view card) { return trim_right(card).empty(); }

size_t end_card_index(const Cards& cards) {
    if (!cards.empty() && trim_right(cards.back()) == "END") return cards.size() - 1;
    return cards.size();
}

size_t reserved_blank_cards(const Cards& cards) {
    const size_t end = end_card_index(cards);
    if (end == cards.size()) return 0;
    size_t n = 0;
    while (n < end && is_blank_card(cards[end - 1 - n])) ++n;
    return n;
}

Cards fit_cards_to_blocks(Cards cards, uint64_t reserved_blocks) {
    // A card longer than 80 bytes is held as it goes to disk: its first 80
    // bytes (never half a UTF-8 character).
    for (auto& c : cards)
        if (c.size() > common::kCardSize) c.resize(utf8_cut(c, common::kCardSize));

    const size_t end = end_card_index(cards);
    const uint64_t n = cards.size();
    const uint64_t blanks = reserved_blank_cards(cards);
    const uint64_t blocks = std::max<uint64_t>(reserved_blocks, common::blocks_for_cards(n - blanks));
    if (blocks == 0) return cards;
    const uint64_t most = blocks * kPerBlock;
    const uint64_t least = (blocks - 1) * kPerBlock + 1;
    if (n > most) {
        // n - blanks <= most, so the run before END is long enough.
        const auto drop = static_cast<std::ptrdiff_t>(n - most);
        const auto at = static_cast<std::ptrdiff_t>(end);
        cards.erase(cards.begin() + at - drop, cards.begin() + at);
    } else if (n < least) {
        cards.insert(cards.begin() + static_cast<std::ptrdiff_t>(end), static_cast<size_t>(least - n),
                     std::string());
    }
    return cards;
}

Cards rewrite_header_to_disk(const common::SharedStorage& storage, const common::SharedOffsets& offsets,
                             const common::SharedLayout& layout, Cards cards, const common::Taint& taint) {
    Cards fitted = fit_cards_to_blocks(std::move(cards), offsets->hb());
    write_fitted_header(storage, offsets, layout, fitted, taint, HeaderWrite::WholeArea);
    return fitted;
}

namespace {


[[noreturn]] void throw_mid_stream(const common::OsError& e) {
    throw common::OsError(std::string("header write failed mid-stream: ") + e.what() +
                          "; the on-disk file may now be inconsistent \u2014 close this FITS object and "
                          "reopen the file to recover");
}

// Writes the blocks of `area` (the whole header area at `start`) that
// differ from the bytes on disk, each run of adjacent differing blocks in
// one positional write. Returns the bytes written. `guard` is armed before
// the first write.
uint64_t write_changed_blocks(common::Storage& s, uint64_t start, const std::vector<uint8_t>& area,
                              common::TaintOnFailure& guard) {
    std::vector<uint8_t> old(area.size());
    const size_t got = s.read_at(start, old);  // short only when the file ends inside the header
    const size_t block = common::kBlockSize;
    const size_t blocks = area.size() / block;
    auto differs = [&](size_t b) {
        const size_t at = b * block;
        return at + block > got || std::memcmp(area.data() + at, old.data() + at, block) != 0;
    };
    uint64_t written = 0;
    for (size_t b = 0; b < blocks;) {
        if (!differs(b)) {
            ++b;
            continue;
        }
        size_t e = b + 1;
        while (e < blocks && differs(e)) ++e;
        guard.arm();
        try {
            s.write_all_at(start + b * block, std::span<const uint8_t>(area.data() + b * block, (e - b) * block));
        } catch (const common::OsError& err) {
            throw_mid_stream(err);
        }
        written += (e - b) * block;
        b = e;
    }
    return written;
}

}  // namespace

// A header is written only over an HDU the file still holds whole: one cut
// short by another program would otherwise get a new header over missing
// data, or, past the end, a file padded out with zeros.
void require_hdu_in_file(const common::SharedStorage& storage, uint64_t data_start, const Cards& cards) {
    require_data_unit_in_file(storage, data_start, hdu::calculate_data_size(cards));
}

uint64_t require_data_unit_in_file(const common::SharedStorage& storage, uint64_t data_start, uint64_t data_size) {
    const uint64_t end = common::checked_add(data_start, data_size, "data unit end");
    auto access = common::lock_file(storage);
    const uint64_t len = common::open_storage(access).len();
    if (len < end)
        throw common::OsError("header write: the file is " + std::to_string(len) +
                              " bytes long but this HDU's data unit ends at byte " + std::to_string(end) +
                              "; the file was cut short (by another program?), nothing was written");
    return len;
}

uint64_t write_fitted_header(const common::SharedStorage& storage, const common::SharedOffsets& offsets,
                             const common::SharedLayout& layout, const Cards& fitted, const common::Taint& taint,
                             HeaderWrite scope) {
    const uint64_t start = offsets->hs();
    const uint64_t reserved = offsets->hb();
    // Built before anything changes: the only allocations that scale with
    // the header (this and, without growth, the copy of the area on disk).
    const std::vector<uint8_t> area = serialize_header_to_disk_bytes(fitted);
    const uint64_t need = common::blocks_for_cards(fitted.size());
    require_hdu_in_file(storage, offsets->ds(), fitted);

    common::TaintOnFailure guard(taint);
    std::optional<common::InPlaceChange> change;
    if (need > reserved) {
        const uint64_t extra = need - reserved;
        const uint64_t delta = common::checked_mul(extra, common::kBlockSize, "header growth");
        const common::OwnOffsetsUpdate own{offsets, extra, delta};
        // Reserves the room and marks the file incomplete until the header
        // below is written (a full disk or a read-only file stops it here).
        change.emplace(storage, start, delta, /*moves=*/true, guard, taint);
        // Taints by itself when it fails after moving bytes.
        common::shift_file_tail_and_update_offsets(storage, layout, offsets->ds(), delta, taint, &own);
        guard.arm();  // the tail moved: the old header no longer describes the file
        change->before_header_write();
    }

    uint64_t written = area.size();
    {
        auto access = common::lock_file(storage);
        common::Storage& s = common::open_storage(access);
        // A file that refuses writes (opened read-only) fails here, unchanged,
        // even when no block would change.
        if (!guard.armed()) common::probe_writable(s, start);
        // The header's own blocks (a header that grew moved the rest: the
        // shift above noted that).
        s.note_change(start, start + area.size());
        if (scope == HeaderWrite::ChangedBlocks && !guard.armed()) {
            written = write_changed_blocks(s, start, area, guard);
        } else {
            // After growth the whole area is new.
            guard.arm();
            try {
                s.write_all_at(start, area);
            } catch (const common::OsError& e) {
                throw_mid_stream(e);
            }
        }
    }
    if (change) change->complete();
    guard.disarm();
    return written;
}

}  // namespace header
