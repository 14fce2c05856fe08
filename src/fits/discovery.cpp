/*
 * Finds the HDUs of an open file by walking it header by header and recording each one in the
 * shared layout and in the returned list. A first look at the opening bytes turns away files of
 * other kinds; then blocks are read and cut into cards until END. The finished header is validated
 * before its data size is computed, since that size decides where the next header is looked for.
 * The storage lock stays held for the whole walk, so the offsets describe one state of the file.
 */
#include "fits/discovery.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "common/checked.h"
#include "common/file_growth.h"
#include "common/keywords.h"
#include "common/text.h"
#include "hdu/data_size.h"

namespace fits {

namespace {

// Blankness is judged on the whole card, so a card with text but a blank keyword still counts as
// the first one. That is why found is reported apart from the returned keyword.
std::string keyword_of_first_card(const std::vector<std::string>& cards, bool& found) {
    for (const auto& c : cards) {
        std::string_view kw = common::card_keyword(c);
        bool blank = c.find_first_not_of(" \t") == std::string::npos;
        if (!blank) {
            found = true;
            return std::string(kw);
        }
    }
    found = false;
    return {};
}

// The stored text of a card: its 80 bytes without trailing ASCII white
// space (bytes of a non-ASCII character are never dropped).
std::string card_text(const uint8_t* p, size_t n) {
    while (n > 0 && common::is_ascii_space(static_cast<char>(p[n - 1]))) --n;
    // An all-blank card becomes an empty string but stays in the list, so that the number of cards
    // still gives the header's length in the file.
    return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

void validate_header(const std::vector<std::string>& cards, bool primary) {
    bool found = false;
    std::string first = keyword_of_first_card(cards, found);
    if (!found) throw common::ValueError("empty header");
    if (primary && first != "SIMPLE")
        throw common::ValueError("primary header must start with SIMPLE, found '" + first + "'");
    if (!primary && first != "XTENSION")
        throw common::ValueError("extension header must start with XTENSION, found '" + first + "'");
    if (!common::parse_keyword(cards, "BITPIX")) throw common::ValueError("missing required BITPIX keyword");
    auto naxis = common::parse_keyword(cards, "NAXIS");
    if (!naxis) throw common::ValueError("missing required NAXIS keyword");
    // The cast lets one comparison refuse both ends of the range: -1 wraps to 2^64 - 1, which is
    // above 999. With NAXIS=0 the loop below makes no pass and no NAXISn is asked for.
    if (static_cast<uint64_t>(*naxis) > 999)
        throw common::ValueError("NAXIS=" + std::to_string(*naxis) + " out of range (must be 0..999)");
    for (int64_t n = 1; n <= *naxis; ++n) {
        std::string key = "NAXIS" + std::to_string(n);
        auto v = common::parse_keyword(cards, key);
        if (!v) throw common::ValueError("missing required " + key + " keyword");
        if (*v < 0)
            throw common::ValueError(key + "=" + std::to_string(*v) + " is negative (must be >= 0)");
    }
}

namespace {

// A non-empty file whose first card does not start with "SIMPLE  " is not
// a FITS file (leading all-blank cards are skipped, as the header walk
// does). Tested before the header's printable-byte scan, whose hint would
// mislead for a text or binary file of any other kind.
void require_fits_start(common::Storage& st, uint64_t file_len, const std::string& name) {
    std::array<uint8_t, common::kCardSize> card{};
    size_t n = 0;
    for (uint64_t at = 0; at < file_len; at += common::kCardSize) {
        n = st.read_at(at, std::span<uint8_t>(card.data(), card.size()));
        if (n < card.size() || std::any_of(card.begin(), card.end(), [](uint8_t b) { return b != ' '; })) break;
        // Resetting n marks the blank card as skipped, so a file of nothing but blank cards leaves
        // the loop with n at 0. A short last piece breaks out above with its own length and is
        // still judged.
        n = 0;
    }
    if (n == 0) return;  // empty, or blank cards only: the header walk decides
    std::array<uint8_t, 8> first{};
    n = std::min(n, first.size());
    std::copy_n(card.begin(), n, first.begin());
    static constexpr char kSimple[] = "SIMPLE  ";
    if (n == first.size() && std::memcmp(first.data(), kSimple, first.size()) == 0) return;
    // A file an interrupted change left marked is reported as such by the walk.
    if (n == first.size() &&
        std::string_view(reinterpret_cast<const char*>(first.data()), n) == common::kIncompleteKeyword)
        return;
    std::string shown;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = first[i];
        // The backslash is escaped as well, so a \x in the message can only come from an escaped
        // byte.
        if (b >= 0x20 && b <= 0x7E && b != '\\') {
            shown += static_cast<char>(b);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            shown += hex;
        }
    }
    throw common::ValueError("'" + name + "' is not a FITS file: primary header must start with SIMPLE, found '" +
                             shown + "'");
}

}  // namespace

std::vector<DiscoveredHdu> parse_hdus_from_file(const common::SharedStorage& slot,
                                                const common::SharedLayout& layout, bool lenient,
                                                const std::string& name) {
    auto access = common::lock_file(slot);
    common::Storage& st = common::open_storage(access);
    const uint64_t file_len = st.len();
    require_fits_start(st, file_len, name);

    std::vector<DiscoveredHdu> out;
    std::vector<std::string> cards;
    std::array<uint8_t, common::kBlockSize> block;
    uint64_t header_start = 0;
    uint64_t block_in_header = 0;

    for (;;) {
        uint64_t block_off = header_start + common::kBlockSize * block_in_header;
        block.fill(0);
        size_t got = 0;
        // A read may return fewer bytes than asked for, so only a read of 0 counts as the end of
        // the file.
        while (got < block.size()) {
            size_t n = st.read_at(block_off + got, std::span<uint8_t>(block.data() + got, block.size() - got));
            if (n == 0) break;
            got += n;
        }
        if (got < block.size()) {
            // Bytes after the last HDU that do not fill a block are ignored;
            // a non-empty file too short for its first header block is cut
            // short.
            if (cards.empty() && (!out.empty() || file_len == 0)) break;
            throw common::OsError("truncated FITS file");
        }
        // The scan covers the whole block before it is cut into cards, so the padding after END is
        // held to the same rule.
        for (size_t i = 0; i < block.size(); ++i) {
            uint8_t b = block[i];
            if (b >= 0x20 && b <= 0x7E) continue;
            if (lenient) {
                // Only the buffer changes, not the file; one byte replaces one byte, so the card
                // columns keep their places.
                block[i] = '_';
                continue;
            }
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", b);
            throw common::ValueError(std::string("non-printable byte ") + hex + " in header block at byte offset " +
                                     std::to_string(block_off + i) +
                                     " (pass lenient=True to FITS() to substitute these with '_' for archive "
                                     "files written by non-conforming tools)");
        }
        bool ended = false;
        for (size_t c = 0; c < common::kCardsPerBlock; ++c) {
            cards.push_back(card_text(block.data() + c * common::kCardSize, common::kCardSize));
            // Trailing blanks are already gone, so END must stand alone on its card. The rest of
            // the block is then dropped.
            if (cards.back() == "END") {
                ended = true;
                break;
            }
        }
        if (!ended) {
            ++block_in_header;
            continue;
        }

        // Tested before validate_header, which would otherwise report the marker as a wrong first
        // keyword.
        if (!cards.empty() && common::card_keyword(cards.front()) == common::kIncompleteKeyword)
            throw common::OsError(common::incomplete_file_message(header_start));
        // An empty result list means this is the file's first header, the one that must start with
        // SIMPLE.
        validate_header(cards, out.empty());
        uint64_t data_size = hdu::calculate_data_size(cards);
        uint64_t padded = common::padded_to_block(data_size, "padded data size");
        // The count includes END. With 40 cards from offset 0 the header fills two blocks of 2880
        // bytes, data starts at 5760, and 2880 bytes of padded data put the next header at 8640.
        uint64_t header_blocks = common::blocks_for_cards(cards.size());
        uint64_t data_start = common::checked_add(header_start, common::kBlockSize * header_blocks, "header end");
        auto offsets = common::new_offsets(header_start, header_blocks, data_start);
        {
            auto l = layout->hdus.lock();
            l->push_back(offsets);
        }
        hdu::HduKind kind = hdu::classify_header(cards);
        out.push_back(DiscoveredHdu{kind, std::move(cards), offsets});
        // The truncation test above relies on the list being empty between headers, so it is
        // cleared explicitly after the move.
        cards.clear();
        block_in_header = 0;

        auto next = common::add_u64(data_start, padded);
        // A sum too large for 64 bits ends the walk, as does a next header position at or past the
        // end of the file.
        if (!next || file_len <= *next) break;
        header_start = *next;
    }
    return out;
}

}  // namespace fits
