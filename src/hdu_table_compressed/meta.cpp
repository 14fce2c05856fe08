/*
 * Turns the header of a compressed table into the layout facts that readers need, in two stages.
 * Parsing first rewrites the cards into the uncompressed header and reads the original columns
 * from it, then takes sizes, algorithms and descriptor columns from the compressed cards
 * themselves. It tolerates layouts that cannot be read, so that a table's properties can still be
 * shown. validate_layout then checks the parsed result against the space in the file and throws at
 * the first mismatch.
 */
#include "hdu_table_compressed/meta.h"

#include <string_view>

#include "common/checked.h"
#include "common/errors.h"
#include "common/text.h"

namespace hdu_table_compressed {

namespace {

using common::ValueError;

// An empty string gives false, so a bare TFORM or ZFORM without a column number is not taken for a
// column keyword.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// substr clamps to the length of `s`, so a keyword shorter than the prefix compares unequal
// instead of throwing.
bool has_prefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Columns 1-8 with trailing blanks removed (leading blanks stay, so an
// indented card matches no keyword rule).
std::string_view raw_keyword(std::string_view card) {
    std::string_view k = card.substr(0, 8);
    while (!k.empty() && k.back() == ' ') k.remove_suffix(1);
    return k;
}

std::string int_card(std::string_view key, int64_t v) {
    std::string k(key);
    k.resize(8, ' ');
    std::string num = std::to_string(v);
    // Fixed-format FITS integer: the value ends in column 30, after the 8-column keyword, "= " and
    // a 20-column field. The number 42 gets 18 blanks in front; the longest int64_t, with its
    // sign, fills the field exactly.
    return pad_card(k + "= " + std::string(num.size() < 20 ? 20 - num.size() : 0, ' ') + num);
}

}  // namespace

bool header_has_ztable(const Cards& cards) {
    for (const auto& c : cards) {
        // A card needs more than the 8 keyword columns to hold a value.
        if (c.size() < 9 || common::card_keyword(c) != "ZTABLE") continue;
        const auto eq = c.find('=');
        if (eq == std::string::npos) continue;
        const auto v = c.find_first_not_of(" \t", eq + 1);
        // A ZTABLE card with another value does not end the search; a later one starting with T
        // still counts.
        if (v != std::string::npos && c[v] == 'T') return true;
    }
    return false;
}

std::string pad_card(std::string text) {
    text.resize(80, ' ');
    return text;
}

bool is_reserved_compression_keyword(std::string_view k) {
    if (k == "ZTABLE" || k == "ZTILELEN" || k == "ZPCOUNT" || k == "ZTHEAP" || k == "ZHECKSUM" || k == "ZDATASUM")
        return true;
    // The digit test keeps user keywords: ZNAXIS2 is reserved, while ZNAXIS and ZNAXISA are not.
    if (has_prefix(k, "ZNAXIS")) return all_digits(k.substr(6));
    if (has_prefix(k, "ZFORM") || has_prefix(k, "ZCTYP")) return all_digits(k.substr(5));
    return false;
}

Cards synthesize_uncompressed_cards(const Cards& cards) {
    Cards out;
    out.reserve(cards.size());
    for (const auto& card : cards) {
        // Too short to hold a full keyword field, so it is passed through unchanged.
        if (card.size() < 8) {
            out.push_back(card);
            continue;
        }
        const std::string_view key = raw_keyword(card);
        if (key == "NAXIS1" || key == "NAXIS2" || key == "PCOUNT") {
            const std::string zkey = key == "PCOUNT" ? "ZPCOUNT" : "Z" + std::string(key);
            // The value is looked up in the whole header, so the Z card may stand before or after
            // this one. Without a readable Z value, control falls through and the original card is
            // kept.
            if (const auto v = common::parse_keyword(cards, zkey)) {
                out.push_back(int_card(key, *v));
                continue;
            }
        } else if (has_prefix(key, "TFORM") && all_digits(key.substr(5))) {
            // ZFORM3 = '1J' turns the TFORM3 card, a descriptor format, into TFORM3 = '1J' at the
            // same position. As above, a missing ZFORMn leaves the card as it is.
            if (const auto z = common::parse_string_keyword(cards, "ZFORM" + std::string(key.substr(5)))) {
                std::string k(key);
                k.resize(8, ' ');
                out.push_back(pad_card(k + "= '" + *z + "' / data format of column"));
                continue;
            }
        } else if (is_reserved_compression_keyword(key)) {
            continue;
        }
        out.push_back(card);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> compression_algorithms(const Cards& cards) {
    std::vector<std::pair<std::string, std::string>> out;
    const uint64_t n = common::parse_count_keyword(cards, "TFIELDS");
    // 999 is the FITS limit on table columns; it also bounds the loop when TFIELDS holds a huge
    // number.
    for (uint64_t k = 1; k <= n && k <= 999; ++k) {
        const std::string num = std::to_string(k);
        auto name = common::parse_string_keyword(cards, "TTYPE" + num);
        auto algo = common::parse_string_keyword(cards, "ZCTYP" + num);
        out.emplace_back(name ? common::strip_trailing_blanks(*name) : "COL" + num,
                         algo ? common::strip_trailing_blanks(*algo) : "UNKNOWN");
    }
    return out;
}

CompressedTableMeta parse_compressed_table_meta(Cards cards) {
    CompressedTableMeta m;
    // The compressed TFORMn describe heap descriptors, so the original columns have to be parsed
    // from the rewritten header.
    m.table_columns = hdu_table::columns::parse_columns(synthesize_uncompressed_cards(cards));
    m.row_count = common::parse_count_keyword(cards, "ZNAXIS2");
    m.tile_len = common::parse_count_keyword(cards, "ZTILELEN");
    m.tile_count = common::parse_count_keyword(cards, "NAXIS2");
    m.descriptor_row_bytes = common::parse_count_keyword(cards, "NAXIS1");
    m.heap_bytes = common::parse_count_keyword(cards, "PCOUNT");
    const uint64_t theap = common::parse_count_keyword(cards, "THEAP");
    // Saturating arithmetic keeps an oversized product at the maximum instead of wrapping to a
    // small number that would pass the file-size check in validate_layout.
    const uint64_t table_bytes = common::sat_mul(m.descriptor_row_bytes, m.tile_count);
    m.heap_start = theap > 0 ? theap : table_bytes;
    m.data_bytes = common::sat_add(table_bytes, m.heap_bytes);
    const size_t ncols = m.table_columns.size();
    m.zctyp_codes.reserve(ncols);
    for (size_t i = 0; i < ncols; ++i) {
        const std::string key = "ZCTYP" + std::to_string(i + 1);
        const auto text = common::parse_string_keyword(cards, key);
        // Throwing here keeps zctyp_codes parallel to table_columns, which validate_layout relies
        // on when it indexes both with one counter.
        if (!text) throw ValueError("compressed table missing " + key + " card");
        m.zctyp_codes.push_back(zimage::parse_algorithm(*text));
    }
    // The descriptor columns: the compressed header's own TFORMn.
    uint64_t offset = 0;
    for (size_t i = 0; i < ncols; ++i) {
        const auto tform = common::parse_string_keyword(cards, "TFORM" + std::to_string(i + 1));
        std::optional<char> kind;
        if (tform) {
            try {
                const auto t = hdu_table::columns::parse_tform(i + 1, *tform);
                // Accepts a single descriptor to bytes, such as '1QB' or '1PB'; a plain '1J' has
                // no var_kind and leaves `kind` empty.
                if (t.var_kind && t.repeat == 1 && t.letter == 'B') kind = *t.var_kind;
            } catch (const common::ValueError&) {
                // Not a descriptor column: validate_layout refuses the table.
            }
        }
        if (!kind) {
            // One unsuitable column empties the whole list, so the size differs from the column
            // count and validate_layout can tell.
            m.descriptors.clear();
            break;
        }
        m.descriptors.push_back(DescriptorColumn{offset, *kind});
        // Columns '1QB' and '1PB' get offsets 0 and 16 and make a row of 24 bytes.
        offset += m.descriptors.back().size();
    }
    // Moved last, because the lookups above still read `cards`.
    m.header_cards = std::move(cards);
    return m;
}

void validate_layout(const CompressedTableMeta& m, uint64_t data_bytes_available) {
    const auto& cols = m.table_columns;
    for (size_t i = 0; i < cols.size(); ++i) {
        const auto code = m.zctyp_codes[i];
        if (code == zimage::CompressionAlgorithm::RICE_1 || code == zimage::CompressionAlgorithm::GZIP_1 ||
            code == zimage::CompressionAlgorithm::GZIP_2)
            continue;
        const std::string key = "ZCTYP" + std::to_string(i + 1);
        // The text is read again from the header so that the message quotes what the card says.
        const auto text = common::parse_string_keyword(m.header_cards, key).value_or("");
        throw ValueError(key + " = '" + common::strip_trailing_blanks(text) +
                         "' — only GZIP_1, GZIP_2, and RICE_1 are valid for compressed tables");
    }
    // Must come before the tile count below, which divides by tile_len whenever there are rows.
    if (m.row_count > 0 && m.tile_len == 0)
        throw ValueError("compressed table has ZNAXIS2 = " + std::to_string(m.row_count) +
                         " rows but no positive ZTILELEN");
    // Rounds up without adding first, which could overflow: 10 rows in tiles of 4 give 2 full
    // tiles plus 1 for the remainder, so 3.
    const uint64_t tiles = m.row_count == 0 ? 0 : m.row_count / m.tile_len + (m.row_count % m.tile_len != 0);
    if (m.tile_count != tiles)
        throw ValueError("compressed table NAXIS2 = " + std::to_string(m.tile_count) + " but ZNAXIS2 = " +
                         std::to_string(m.row_count) + " rows in tiles of ZTILELEN = " + std::to_string(m.tile_len) +
                         " rows make " + std::to_string(tiles) + " tiles");
    if (m.descriptors.size() != cols.size())
        throw ValueError("compressed table columns must be heap descriptors (TFORMn = '1QB' or '1PB')");
    uint64_t width = 0;
    for (const auto& d : m.descriptors) width += d.size();
    if (m.descriptor_row_bytes != width)
        throw ValueError("compressed table NAXIS1 = " + std::to_string(m.descriptor_row_bytes) + " but its " +
                         std::to_string(cols.size()) + " descriptor columns take " + std::to_string(width) +
                         " bytes per row");
    // The descriptor table and the heap must lie in the file: every later
    // read and every buffer sized by a descriptor is bounded by them.
    if (m.data_bytes > data_bytes_available)
        throw common::OsError("compressed table data unit (" + std::to_string(m.data_bytes) +
                              " bytes) extends past the end of the file (" + std::to_string(data_bytes_available) +
                              " bytes after the data start)");
}

}  // namespace hdu_table_compressed
