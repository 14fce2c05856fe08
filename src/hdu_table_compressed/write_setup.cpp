/*
 * Turns the plain description of a new table into its compressed header cards and its first data
 * unit, and chooses or checks the algorithm of each column. The functions share no table state:
 * the caller passes the same columns, row count and ztilelen to the header builder and to
 * zero_tiles_data, and both derive the tile count through tile_count, so NAXIS2 agrees with the
 * descriptor rows laid out. The header starts with PCOUNT 0, because the heap size is known once
 * the zero blobs are encoded; set_pcount_in_cards then puts it in.
 */
#include "hdu_table_compressed/write_setup.h"

#include <map>
#include <string_view>
#include <utility>

#include "common/checked.h"
#include "common/endian.h"
#include "common/errors.h"
#include "common/storage.h"
#include "header/builders.h"
#include "hdu_table/descriptor.h"
#include "hdu_table_compressed/tile_decode.h"
#include "zimage/gzip.h"
#include "zimage/rice.h"

namespace hdu_table_compressed::write_setup {

namespace {

using common::ValueError;
using hdu_table::columns::Column;

constexpr uint32_t kRiceBlockSize = 32;
// Two big-endian 64-bit integers, length then heap offset. NAXIS1 in the header and the row stride
// in zero_tiles_data both come from this value and must stay equal.
constexpr uint64_t kDescriptorBytes = 16;  // 1QB

// The result points into `card`, so it must not be used after the card is changed or destroyed.
std::string_view keyword_of(const std::string& card) {
    std::string_view k = std::string_view(card).substr(0, 8);
    while (!k.empty() && k.back() == ' ') k.remove_suffix(1);
    return k;
}

// "TFORM" then a column number 1..ncols made only of digits.
bool is_column_tform(std::string_view key, size_t ncols) {
    if (key.substr(0, 5) != "TFORM" || key.size() == 5) return false;
    uint64_t n = 0;
    for (char c : key.substr(5)) {
        // The cap is tested before each multiplication, so a long run of digits is refused long
        // before n could overflow.
        if (c < '0' || c > '9' || n > 1000000) return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n >= 1 && n <= ncols;
}

// The form without any maximum cell length: kind P with letter E gives "1PE", and a fixed column
// of repeat 3 and letter J gives "3J".
std::string zform_of(const Column& c) {
    if (c.is_var()) return std::string("1") + *c.var_kind + c.letter;
    return std::to_string(c.repeat) + c.letter;
}

std::string text_of(CompressionAlgorithm a) { return std::string(zimage::algorithm_name(a)); }

// One zero blob of column `c` holding `rows` rows.
std::vector<uint8_t> zero_blob(const Column& c, const CompressionConfigKind& config, uint64_t rows) {
    if (c.is_var()) {
        // Each row takes its original descriptor plus 16 bytes for a compressed one, all zero. The
        // blob is gzipped at level 6 whatever the column's setting, which applies to cells and not
        // to descriptors.
        const uint64_t n = common::checked_mul(rows, hdu_table::descriptor::size(*c.var_kind) + 16, "zero tile size");
        return zimage::gzip::encode_gzip1(std::vector<uint8_t>(static_cast<size_t>(n)), 6);
    }
    const SlabShape s = slab_shape(c, rows);
    // The element size matters beyond the buffer's length: GZIP_2 and RICE_1 are both told it, so
    // it has to match the shape a decoder uses for the column.
    const std::vector<uint8_t> zeros(static_cast<size_t>(common::checked_mul(s.count, s.elem_size, "zero tile size")));
    switch (config.algorithm()) {
        case CompressionAlgorithm::GZIP_1: return zimage::gzip::encode_gzip1(zeros, config.gzip_level());
        case CompressionAlgorithm::GZIP_2:
            return zimage::gzip::encode_gzip2(zeros, static_cast<uint32_t>(s.elem_size), config.gzip_level());
        case CompressionAlgorithm::RICE_1:
            return zimage::rice::encode_rice(zeros, s.count, static_cast<uint32_t>(s.elem_size), kRiceBlockSize);
        default: throw common::InternalError("zero tile of an image-only algorithm");
    }
}

}  // namespace

// Each default also passes check_table_algorithm_allowed: the GZIP_2 letters exclude A, L and X,
// and J is among the RICE_1 letters.
CompressionConfigKind default_config(const Column& c) {
    switch (c.letter) {
        case 'D': case 'E': case 'I': case 'K': return CompressionConfigKind::from_str("GZIP_2");
        case 'J': return CompressionConfigKind::from_str("RICE_1");
        default: return CompressionConfigKind::from_str("GZIP_1");
    }
}

// Keeps column order, since zero_tiles_data pairs configs with columns by index.
std::vector<CompressionConfigKind> default_per_column_configs(const std::vector<Column>& columns) {
    std::vector<CompressionConfigKind> out;
    out.reserve(columns.size());
    for (const auto& c : columns) out.push_back(default_config(c));
    return out;
}

void check_table_algorithm_allowed(const Column& c, CompressionAlgorithm a) {
    const std::string name = text_of(a);
    if (a == CompressionAlgorithm::HCOMPRESS_1 || a == CompressionAlgorithm::PLIO_1)
        throw ValueError("compress= column '" + c.name + "': " + name +
                         " is an image-only algorithm and cannot be used for tables (the FITS Tile Compression "
                         "Convention only allows GZIP_1, GZIP_2, and RICE_1 for ZTABLE)");
    const char l = c.letter;
    const bool rice_ok = l == 'B' || l == 'I' || l == 'J';
    const bool gzip2_ok = !(l == 'A' || l == 'L' || l == 'X');
    if ((a == CompressionAlgorithm::RICE_1 && !rice_ok) || (a == CompressionAlgorithm::GZIP_2 && !gzip2_ok)) {
        const std::string allowed = gzip2_ok ? "GZIP_1, GZIP_2" : "GZIP_1";
        throw ValueError("compress= column '" + c.name + "' (TFORM letter '" + std::string(1, l) + "'): " + name +
                         " is not a valid algorithm for this column type.  Allowed for this dtype: " + allowed +
                         ".  Pass compress=True for the default algorithms, or choose another algorithm for "
                         "this column.");
    }
}

// A row width of 80 gives 125000 rows, cut to 300 for a table of 300 rows. A row wider than
// 10,000,000 bytes divides to 0 and is raised to 1, and a width of 0 counts as 1.
uint64_t default_ztilelen(uint64_t row_width, uint64_t nrows) {
    uint64_t d = std::max<uint64_t>(10000000 / std::max<uint64_t>(row_width, 1), 1);
    return nrows > 0 ? std::min(nrows, d) : d;
}

// Quotient plus remainder test, because rounding up by adding ztilelen - 1 first could overflow.
// 25 rows in tiles of 10 give 2 + 1 = 3. A ztilelen of 0 would divide by zero unless nrows is 0
// too.
uint64_t tile_count(uint64_t nrows, uint64_t ztilelen) {
    return nrows == 0 ? 0 : nrows / ztilelen + (nrows % ztilelen != 0);
}

CompressedHeader build_compressed_table_header(const std::vector<std::string>& plain, uint64_t row_width,
                                               uint64_t nrows, uint64_t ztilelen,
                                               const std::vector<CompressionAlgorithm>& algorithms,
                                               const std::vector<Column>& columns) {
    for (auto a : algorithms)
        if (a != CompressionAlgorithm::RICE_1 && a != CompressionAlgorithm::GZIP_1 && a != CompressionAlgorithm::GZIP_2)
            throw ValueError("internal: non-table algorithm in build_compressed_table_header");
    CompressedHeader h;
    h.tiles = tile_count(nrows, ztilelen);
    const uint64_t ncols = columns.size();
    // Saturates instead of failing; zero_tiles_data computes the same product with a checked
    // multiplication.
    h.descriptor_bytes = common::sat_mul(h.tiles, common::sat_mul(kDescriptorBytes, ncols));
    for (const auto& card : plain) {
        const std::string_view k = keyword_of(card);
        // Dropped here and added again at the end, after the Z cards.
        if (k == "END") continue;
        if (k == "NAXIS1") {
            h.cards.push_back(header::card_uint("NAXIS1", kDescriptorBytes * ncols,
                                                "width of one compressed-table row in bytes"));
        } else if (k == "NAXIS2") {
            h.cards.push_back(header::card_uint("NAXIS2", h.tiles, "number of tiles"));
        } else if (k == "PCOUNT") {
            h.cards.push_back(header::card_int("PCOUNT", 0, "size of heap in bytes (filled on write)"));
        } else if (is_column_tform(k, ncols)) {
            // The column's own format is not lost: it goes into the ZFORM card of the same number
            // below.
            h.cards.push_back(header::card_string(std::string(k), "1QB", "compressed data descriptor"));
        } else {
            h.cards.push_back(card);
        }
    }
    h.cards.push_back(header::card_logical("ZTABLE", true, "this is a compressed table"));
    h.cards.push_back(header::card_uint("ZTILELEN", ztilelen, "number of rows in each tile"));
    h.cards.push_back(header::card_uint("ZNAXIS1", row_width, "original (uncompressed) row width in bytes"));
    h.cards.push_back(header::card_uint("ZNAXIS2", nrows, "original (uncompressed) row count"));
    h.cards.push_back(header::card_int("ZPCOUNT", 0, "original heap size (0 for fixed-only tables)"));
    for (size_t i = 0; i < columns.size(); ++i)
        h.cards.push_back(header::card_string("ZFORM" + std::to_string(i + 1), zform_of(columns[i]),
                                              "original column TFORM"));
    for (size_t i = 0; i < algorithms.size(); ++i)
        h.cards.push_back(header::card_string("ZCTYP" + std::to_string(i + 1), text_of(algorithms[i]),
                                              "compression algorithm for this column"));
    // 3 letters and 77 spaces make the full 80 columns of a card.
    h.cards.push_back(std::string("END").append(77, ' '));
    return h;
}

std::vector<uint8_t> zero_tiles_data(const std::vector<Column>& columns, const std::vector<CompressionConfigKind>& configs,
                                     uint64_t nrows, uint64_t ztilelen) {
    const uint64_t tiles = tile_count(nrows, ztilelen);
    const uint64_t row_bytes = kDescriptorBytes * columns.size();
    const uint64_t table_bytes = common::checked_mul(tiles, row_bytes, "descriptor table size");
    // Asked once per process. A value of 0 turns off both memory checks below.
    static const uint64_t memory = common::physical_memory_bytes();
    // Each column's zero tile is encoded from its raw cells in memory.
    uint64_t widest = 0;
    for (const auto& c : columns) widest = std::max(widest, c.is_var() ? hdu_table::descriptor::size(*c.var_kind) + 16 : c.width);
    // No tile holds more than nrows rows, so a huge ztilelen on a small table is not refused.
    const uint64_t tile_bytes = common::sat_mul(std::min(ztilelen, std::max<uint64_t>(nrows, 1)), widest);
    if (memory != 0 && tiles > 0 && tile_bytes > memory)
        throw ValueError("create_table_hdu: a tile of " + std::to_string(ztilelen) + " rows holds a column of " +
                         std::to_string(tile_bytes) + " bytes, more than this machine's memory; "
                         "choose a smaller ztilelen");
    if (memory != 0 && table_bytes > memory)
        throw ValueError("create_table_hdu: " + std::to_string(nrows) + " rows in tiles of " +
                         std::to_string(ztilelen) + " rows need a descriptor table of " +
                         std::to_string(table_bytes) + " bytes, more than this machine's memory; "
                         "choose a larger ztilelen");
    std::vector<uint8_t> out(static_cast<size_t>(table_bytes));
    // All full tiles of a column hold the same zero cells: they share one
    // blob, and the last tile, when shorter, has its own. Blob: (heap
    // offset, length).
    std::map<std::pair<size_t, uint64_t>, std::pair<uint64_t, uint64_t>> blobs;
    for (uint64_t t = 0; t < tiles; ++t) {
        // With 25 rows in tiles of 10 the tiles hold 10, 10 and 5 rows, so each column gets two
        // blobs, and tiles 0 and 1 point at the same one.
        const uint64_t rows = t + 1 < tiles ? ztilelen : nrows - t * ztilelen;
        for (size_t c = 0; c < columns.size(); ++c) {
            auto it = blobs.find({c, rows});
            if (it == blobs.end()) {
                const std::vector<uint8_t> blob = zero_blob(columns[c], configs[c], rows);
                // The offset is taken before the blob is appended: out.size() less the descriptor
                // table is the current end of the heap, where the blob will start.
                it = blobs.emplace(std::make_pair(c, rows), std::make_pair(out.size() - table_bytes, blob.size())).first;
                out.insert(out.end(), blob.begin(), blob.end());
            }
            // Computed after the insert, which may move the vector's storage and leave an earlier
            // pointer dangling.
            uint8_t* d = out.data() + t * row_bytes + c * kDescriptorBytes;
            common::store_be64(d, it->second.second);
            common::store_be64(d + 8, it->second.first);
        }
    }
    return out;
}

// Also replaces the placeholder's "filled on write" comment. A list without a PCOUNT card is left
// unchanged.
void set_pcount_in_cards(std::vector<std::string>& cards, uint64_t value) {
    for (auto& card : cards)
        if (keyword_of(card) == "PCOUNT") card = header::card_uint("PCOUNT", value, "size of heap in bytes");
}

}  // namespace hdu_table_compressed::write_setup
