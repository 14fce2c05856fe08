// Kernel tests of the compressed-table header: detection, the equivalent
// uncompressed header, the per-column algorithm list, the layout
// validator, the column decoders and the tile cache key.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "hdu_table_compressed/compressed_table_hdu.h"
#include "hdu_table_compressed/meta.h"
#include "hdu_table_compressed/tile_decode.h"
#include "hdu_table_compressed/write_setup.h"
#include "common/endian.h"
#include "test_expect.h"
#include "zimage/gzip.h"

using namespace hdu_table_compressed;

namespace {

// The key is padded to eight columns and cut if longer. "= " then fills columns 9 and 10, so the
// value starts in column 11. The value is not right-justified: a test that compares against a
// column 30 value has to pass the blanks itself. The last resize brings the card to 80 characters,
// cutting any excess.
std::string card(const std::string& key, const std::string& value, const std::string& comment = "") {
    std::string k = key;
    k.resize(8, ' ');
    std::string c = k + "= " + value;
    if (!comment.empty()) c += " / " + comment;
    c.resize(80, ' ');
    return c;
}
// The value goes between the quotes as given, without padding to eight characters and without
// doubling embedded quotes.
std::string str_card(const std::string& key, const std::string& value) { return card(key, "'" + value + "'"); }

// Two columns (1J, 3E), two tiles of 4 and 2 rows, 1QB descriptors.
common::Cards compressed_cards(std::vector<std::string> extra = {}) {
    // The numbers depend on each other. A 1J cell takes 4 bytes and a 3E cell 12, which gives
    // ZNAXIS1 = 16. Two 16-byte Q descriptors give NAXIS1 = 32, and 6 rows in tiles of 4 give
    // NAXIS2 = 2. Tests below also index cards by position, so a card inserted before TUNIT2
    // shifts their expectations.
    common::Cards c = {
        card("XTENSION", "'BINTABLE'"), card("BITPIX", "8"), card("NAXIS", "2"), card("NAXIS1", "32"),
        card("NAXIS2", "2"), card("PCOUNT", "100"), card("GCOUNT", "1"), card("TFIELDS", "2"),
        str_card("TTYPE1", "RA"), str_card("TFORM1", "1QB(40)"), str_card("TTYPE2", "FLUX"),
        str_card("TFORM2", "1QB(50)"), str_card("TUNIT2", "Jy"), card("ZTABLE", "T", "this is a compressed table"),
        card("ZTILELEN", "4"), card("ZNAXIS1", "16"), card("ZNAXIS2", "6"), card("ZPCOUNT", "0"),
        str_card("ZFORM1", "1J"), str_card("ZFORM2", "3E"), str_card("ZCTYP1", "RICE_1"),
        str_card("ZCTYP2", "GZIP_2")};
    // Extra cards go in after the fixed ones and before END, so the positions of the fixed cards
    // stay the same.
    c.insert(c.end(), extra.begin(), extra.end());
    c.push_back(std::string("END").append(77, ' '));
    return c;
}

std::string keyword(const std::string& c) {
    // Only the eight-column keyword field is read, and its trailing blanks are dropped so that the
    // result compares equal to a plain literal such as "NAXIS1".
    std::string k = c.substr(0, 8);
    while (!k.empty() && k.back() == ' ') k.pop_back();
    return k;
}

}  // namespace

TEST(CompressedTableHeader, ZtableDetection) {
    EXPECT_TRUE(header_has_ztable({card("ZTABLE", "T", "comment")}));
    // A ZTABLE card with F does not end the search; a later card with T still counts.
    EXPECT_TRUE(header_has_ztable({card("ZTABLE", "F"), card("ZTABLE", "T")}));
    EXPECT_FALSE(header_has_ztable({card("ZTABLE", "F")}));
    // A quoted 'T' is a string value, not the logical T, so it does not mark a compressed table.
    EXPECT_FALSE(header_has_ztable({card("ZTABLE", "'T'")}));
    // This card stops after eight characters and has no value field, so detection has to cope with
    // cards shorter than 80.
    EXPECT_FALSE(header_has_ztable({"ZTABLE ="}));
}

TEST(CompressedTableHeader, EquivalentHeaderDropsOnlyReservedKeywords) {
    // The extra cards mix reserved keywords (ZHECKSUM, ZDATASUM, ZTHEAP) with others that only
    // look similar. ZNAXIS without a number is one of those that must survive.
    const auto out = synthesize_uncompressed_cards(compressed_cards(
        {card("ZEROPT", "25.0"), card("ZENITH", "12.5"), card("ZQUANT1", "4"), card("ZHECKSUM", "'x'"),
         card("ZDATASUM", "'1'"), card("ZTHEAP", "0"), card("ZNAXIS", "2")}));
    std::vector<std::string> keys;
    for (const auto& c : out) keys.push_back(keyword(c));
    for (const char* gone : {"ZTABLE", "ZTILELEN", "ZNAXIS1", "ZNAXIS2", "ZPCOUNT", "ZFORM1", "ZFORM2", "ZCTYP1",
                             "ZCTYP2", "ZHECKSUM", "ZDATASUM", "ZTHEAP"})
        EXPECT_EQ(std::count(keys.begin(), keys.end(), gone), 0) << gone;
    // User keywords that merely start with Z stay, in place.
    for (const char* kept : {"ZEROPT", "ZENITH", "ZQUANT1", "ZNAXIS"})
        EXPECT_EQ(std::count(keys.begin(), keys.end(), kept), 1) << kept;
    // Index 3 is where NAXIS1 stood in the input: the card is rewritten in place, with the 16
    // taken from ZNAXIS1 instead of the descriptor row width of 32. The 18 blanks before the 16
    // right-justify it to column 30.
    EXPECT_EQ(out[3], card("NAXIS1", "                  16").substr(0, 80));
    EXPECT_EQ(out[4].substr(0, 30), "NAXIS2  =                    6");
    EXPECT_EQ(out[5].substr(0, 30), "PCOUNT  =                    0");
    // The format comes from ZFORM1, replacing the descriptor format 1QB(40). The text before the
    // padding is 38 characters long, so 42 blanks complete the card.
    EXPECT_EQ(out[9], std::string("TFORM1  = '1J' / data format of column").append(42, ' '));
    EXPECT_EQ(out[12], str_card("TUNIT2", "Jy"));
}

TEST(CompressedTableHeader, ReservedKeywordList) {
    // Numbered families match with one digit or several, as in ZFORM3 and ZCTYP10.
    for (const char* k : {"ZTABLE", "ZTILELEN", "ZNAXIS1", "ZNAXIS12", "ZPCOUNT", "ZFORM3", "ZCTYP10", "ZTHEAP",
                          "ZHECKSUM", "ZDATASUM"})
        EXPECT_TRUE(is_reserved_compression_keyword(k)) << k;
    // A family name needs its number to be reserved: bare ZNAXIS and ZFORM do not match, nor does
    // ZFORMX, whose suffix is not a digit.
    for (const char* k : {"ZEROPT", "ZENITH", "ZNAXIS", "ZFORM", "ZFORMX", "ZCMPTYPE", "ZQUANT1", "TFORM1"})
        EXPECT_FALSE(is_reserved_compression_keyword(k)) << k;
}

TEST(CompressedTableHeader, CompressionAlgorithmsByColumn) {
    common::Cards c = {card("TFIELDS", "2"), str_card("TTYPE1", "RA"), str_card("ZCTYP1", "RICE_1")};
    // The list has one entry per TFIELDS column, even where cards are absent. The second column
    // has neither TTYPE2 nor ZCTYP2, so it gets a name made from its number and UNKNOWN. This is
    // more lenient than parse_compressed_table_meta, which throws when a ZCTYP card is missing.
    const auto algos = compression_algorithms(c);
    ASSERT_EQ(algos.size(), 2u);
    EXPECT_EQ(algos[0], std::make_pair(std::string("RA"), std::string("RICE_1")));
    EXPECT_EQ(algos[1], std::make_pair(std::string("COL2"), std::string("UNKNOWN")));
}

TEST(CompressedTableMeta, ParsesColumnsAndDescriptors) {
    const auto m = parse_compressed_table_meta(compressed_cards());
    ASSERT_EQ(m.table_columns.size(), 2u);
    // The repeat count is that of ZFORM2 (3E), not of the descriptor format in TFORM2.
    EXPECT_EQ(m.table_columns[1].repeat, 3u);
    EXPECT_EQ(m.table_columns[1].unit.value_or(""), "Jy");
    // Rows come from ZNAXIS2, while NAXIS2 of the compressed table counts tiles.
    EXPECT_EQ(m.row_count, 6u);
    EXPECT_EQ(m.tile_count, 2u);
    EXPECT_EQ(m.rows_in_tile(0), 4u);
    // The last tile holds only what is left: 6 - 4 = 2 rows.
    EXPECT_EQ(m.rows_in_tile(1), 2u);
    // The heap follows the descriptor table: 2 tiles * 32 bytes = 64. Adding PCOUNT = 100 gives
    // the 164 data bytes checked next.
    EXPECT_EQ(m.heap_start, 64u);
    EXPECT_EQ(m.data_bytes, 164u);
    ASSERT_EQ(m.descriptors.size(), 2u);
    EXPECT_EQ(m.descriptors[1].offset, 16u);
    // A file of exactly 164 bytes is enough; LayoutValidatorRefusals shows that 163 is not.
    EXPECT_NO_THROW(validate_layout(m, 164));
}

TEST(CompressedTableMeta, MissingAlgorithmCard) {
    auto c = compressed_cards();
    // Only the algorithm card of column 2 is removed. The error already comes from parsing, before
    // validate_layout is involved.
    c.erase(std::remove_if(c.begin(), c.end(), [](const std::string& s) { return keyword(s) == "ZCTYP2"; }), c.end());
    expect_error<common::ValueError>([&] { parse_compressed_table_meta(c); }, "compressed table missing ZCTYP2 card");
}

TEST(CompressedTableMeta, EightBytePDescriptorsOfOtherWriters) {
    auto c = compressed_cards();
    for (auto& s : c) {
        // A P descriptor is a pair of 32-bit integers, 8 bytes against 16 for Q. Only column 1
        // changes, so the row becomes 8 + 16 = 24 bytes, and NAXIS1 has to change with it or the
        // layout check would refuse the table.
        if (keyword(s) == "TFORM1") s = str_card("TFORM1", "1PB(40)");
        if (keyword(s) == "NAXIS1") s = card("NAXIS1", "24");
    }
    const auto m = parse_compressed_table_meta(c);
    EXPECT_EQ(m.descriptors[0].size(), 8u);
    // Offsets add up the real descriptor sizes, so the second descriptor follows the 8-byte one at
    // 8, not at 16.
    EXPECT_EQ(m.descriptors[1].offset, 8u);
    EXPECT_NO_THROW(validate_layout(m, 1000));
}

TEST(CompressedTableMeta, LayoutValidatorRefusals) {
    // Rebuilds the header with one card replaced and parses it. The value is used raw, so string
    // values must bring their own quotes. Each case changes a single card, which leaves the other
    // checks satisfied.
    auto with = [](const std::string& key, const std::string& value) {
        auto c = compressed_cards();
        for (auto& s : c)
            if (keyword(s) == key) s = card(key, value);
        return parse_compressed_table_meta(c);
    };
    // Without a positive tile length the number of tiles for the 6 rows cannot be worked out, so
    // this has its own message.
    expect_error_prefix<common::ValueError>([&] { validate_layout(with("ZTILELEN", "0"), 1000); },
                                            "compressed table has ZNAXIS2 = 6 rows but no positive ZTILELEN");
    // Tiles of 4 rows need 2 descriptor rows for 6 table rows, so 3 is a contradiction.
    expect_error_prefix<common::ValueError>([&] { validate_layout(with("NAXIS2", "3"), 1000); },
                                            "compressed table NAXIS2 = 3 but ZNAXIS2 = 6 rows");
    expect_error_prefix<common::ValueError>([&] { validate_layout(with("NAXIS1", "33"), 1000); },
                                            "compressed table NAXIS1 = 33 but its 2 descriptor columns take 32");
    expect_error<common::ValueError>(
        [&] { validate_layout(with("ZCTYP1", "'PLIO_1'"), 1000); },
        "ZCTYP1 = 'PLIO_1' — only GZIP_1, GZIP_2, and RICE_1 are valid for compressed tables");
    // PCOUNT = 100 is the fixture's own value, so the header is consistent. Only the available
    // size is one byte short of 64 + 100 = 164, which is reported as an OsError instead of a
    // ValueError.
    expect_error_prefix<common::OsError>([&] { validate_layout(with("PCOUNT", "100"), 163); },
                                         "compressed table data unit (164 bytes) extends past the end of the file");
}

TEST(CompressedTableDecode, Gzip2SlabComesBackBigEndian) {
    hdu_table::columns::Column c;
    c.name = "v";
    c.letter = 'I';
    c.repeat = 2;
    // The width is that of the whole cell in bytes: two 2-byte integers.
    c.width = 4;
    // Rows (1, 2) and (0x0102, -1), big-endian, as byte planes.
    const std::vector<uint8_t> be = {0x00, 0x01, 0x00, 0x02, 0x01, 0x02, 0xff, 0xff};
    // The high bytes of the four values come first (00 00 01 ff), then the low bytes (01 02 02
    // ff). Decoding has to interleave them again: the third value takes 01 from the first plane
    // and 02 from the second, giving 0x0102.
    const std::vector<uint8_t> planes = {0x00, 0x00, 0x01, 0xff, 0x01, 0x02, 0x02, 0xff};
    // The planes were laid out by hand, so plain gzip encoding is enough to build a GZIP_2 blob.
    const auto blob = zimage::gzip::encode_gzip1(planes, std::nullopt);
    EXPECT_EQ(decompress_column_slab(zimage::CompressionAlgorithm::GZIP_2, blob, c, 2), be);
    EXPECT_EQ(decompress_column_slab(zimage::CompressionAlgorithm::GZIP_1, zimage::gzip::encode_gzip1(be, 6), c, 2),
              be);
    // Rice coding works on integers, so a float column is refused. The error names the column and
    // its letter, although the blob is not Rice data either.
    c.letter = 'E';
    expect_error_prefix<common::ValueError>(
        [&] { decompress_column_slab(zimage::CompressionAlgorithm::RICE_1, blob, c, 1); },
        "column 'v' has TFORM letter 'E' with ZCTYP=RICE_1; ");
}

TEST(CompressedTableDecode, ExpansionBound) {
    EXPECT_EQ(max_decoded_bytes(zimage::CompressionAlgorithm::GZIP_1, 0, 4), 258u);
    // The gzip results fit 1032 bytes out per byte in, plus 258: 10 * 1032 + 258 = 10578, and 258
    // alone for empty input.
    EXPECT_EQ(max_decoded_bytes(zimage::CompressionAlgorithm::GZIP_2, 10, 8), 10578u);
    EXPECT_EQ(max_decoded_bytes(zimage::CompressionAlgorithm::RICE_1, 10, 2), 1920u);
    // The bound saturates at the largest 64-bit value. If the multiplication wrapped, a huge input
    // could end up with a tiny bound.
    EXPECT_EQ(max_decoded_bytes(zimage::CompressionAlgorithm::GZIP_1, UINT64_MAX, 8), UINT64_MAX);
}

TEST(CompressedTableCache, TileIndicesBeyond32BitsAreDistinctKeys) {
    TileCache cache(1000);
    const auto bytes = std::make_shared<const cache::Bytes>(cache::Bytes{1, 2, 3});
    // Cut to 32 bits, this tile index would become 0 and the entry would answer for tile 0. The
    // lookup of {0, 0} must therefore miss and return null.
    cache.put(CacheKey{uint64_t{1} << 32, 0}, bytes, cache.epoch());
    EXPECT_EQ(cache.get(CacheKey{0, 0}), nullptr);
    // This compares pointers, so the cache has to hand back the very object that was stored.
    EXPECT_EQ(cache.get(CacheKey{uint64_t{1} << 32, 0}), bytes);
}

// ---- New tables ---------------------------------------------------------------------

namespace {

namespace ws = hdu_table_compressed::write_setup;

// The width counts the bytes a cell takes in the table row. For a variable-length column that is
// its descriptor, while the letter still names the element type.
hdu_table::columns::Column column(const std::string& name, char letter, uint64_t repeat, uint64_t width,
                                  std::optional<char> var = std::nullopt) {
    hdu_table::columns::Column c;
    c.name = name;
    c.letter = letter;
    c.repeat = repeat;
    c.width = width;
    c.var_kind = var;
    return c;
}

// a (1D), b (1J), c (10A), d (1PE)
std::vector<hdu_table::columns::Column> four_columns() {
    // The widths add up to 8 + 4 + 10 + 8 = 30, the row width that plain_cards declares in NAXIS1
    // and the tests pass on.
    return {column("a", 'D', 1, 8), column("b", 'J', 1, 4), column("c", 'A', 10, 10), column("d", 'E', 1, 8, 'P')};
}

common::Cards plain_cards() {
    return {card("XTENSION", "'BINTABLE'"), card("BITPIX", "8"), card("NAXIS", "2"), card("NAXIS1", "30"),
            card("NAXIS2", "10"), card("PCOUNT", "0"), card("GCOUNT", "1"), card("TFIELDS", "4"),
            str_card("TTYPE1", "a"), str_card("TFORM1", "1D"), str_card("TTYPE2", "b"), str_card("TFORM2", "1J"),
            str_card("TTYPE3", "c"), str_card("TFORM3", "10A"), str_card("TTYPE4", "d"), str_card("TFORM4", "1PE"),
            std::string("END").append(77, ' ')};
}

}  // namespace

TEST(CompressedTableCreate, DefaultAlgorithmsByLetter) {
    std::vector<std::string> got;
    for (const auto& k : ws::default_per_column_configs(four_columns())) got.emplace_back(k.zcmptype());
    EXPECT_EQ(got, (std::vector<std::string>{"GZIP_2", "RICE_1", "GZIP_1", "GZIP_2"}));
    // One-byte elements have a single byte plane, so GZIP_2 would reorder nothing and GZIP_1 is
    // chosen.
    EXPECT_EQ(ws::default_config(column("f", 'B', 1, 1)).zcmptype(), "GZIP_1");
    EXPECT_EQ(ws::default_config(column("f", 'I', 1, 2)).zcmptype(), "GZIP_2");
}

TEST(CompressedTableCreate, AlgorithmLegality) {
    using A = zimage::CompressionAlgorithm;
    EXPECT_NO_THROW(ws::check_table_algorithm_allowed(column("x", 'J', 1, 4), A::RICE_1));
    expect_error<common::ValueError>(
        [] { ws::check_table_algorithm_allowed(column("flux", 'E', 1, 4), A::RICE_1); },
        "compress= column 'flux' (TFORM letter 'E'): RICE_1 is not a valid algorithm for this column type.  "
        "Allowed for this dtype: GZIP_1, GZIP_2.  Pass compress=True for the default algorithms, or choose "
        "another algorithm for this column.");
    // A logical is one byte wide, so only GZIP_1 is offered; the float column above may use both
    // gzip forms.
    expect_error_prefix<common::ValueError>(
        [] { ws::check_table_algorithm_allowed(column("ok", 'L', 1, 1), A::GZIP_2); },
        "compress= column 'ok' (TFORM letter 'L'): GZIP_2 is not a valid algorithm for this column type.  "
        "Allowed for this dtype: GZIP_1.");
    // PLIO_1 is rejected for tables as such, so this message gives no column letter.
    expect_error_prefix<common::ValueError>(
        [] { ws::check_table_algorithm_allowed(column("a", 'D', 1, 8), A::PLIO_1); },
        "compress= column 'a': PLIO_1 is an image-only algorithm and cannot be used for tables");
}

TEST(CompressedTableCreate, DefaultTileLength) {
    // The default aims at 10,000,000 bytes per tile: 10,000,000 / 4 = 2,500,000 rows.
    EXPECT_EQ(ws::default_ztilelen(4, 10000000), 2500000u);
    // A single row is already larger than the target, and the division would give 0; the result is
    // held at 1.
    EXPECT_EQ(ws::default_ztilelen(20000000, 5), 1u);
    // With no rows there is no cap by the row count, so the target decides: 10,000,000 / 30 =
    // 333,333 rounded down. With 10 rows, as below, the tile shrinks to the table.
    EXPECT_EQ(ws::default_ztilelen(30, 0), 333333u);
    EXPECT_EQ(ws::default_ztilelen(30, 10), 10u);
}

TEST(CompressedTableCreate, HeaderOfFourColumns) {
    using A = zimage::CompressionAlgorithm;
    const auto h = ws::build_compressed_table_header(plain_cards(), 30, 10, 4,
                                                     {A::GZIP_2, A::RICE_1, A::GZIP_1, A::GZIP_2}, four_columns());
    // Ten rows in tiles of 4 make tiles of 4, 4 and 2 rows. Each tile has four 16-byte
    // descriptors, 64 bytes, so the descriptor table takes 3 * 64 = 192.
    EXPECT_EQ(h.tiles, 3u);
    EXPECT_EQ(h.descriptor_bytes, 192u);
    std::map<std::string, std::string> v;
    // Takes columns 11 to 30 of each card. emplace keeps the first card if a keyword occurs twice.
    for (const auto& c : h.cards) v.emplace(keyword(c), c.substr(10, 20));
    EXPECT_EQ(v["NAXIS1"], "                  64");
    EXPECT_EQ(v["NAXIS2"], "                   3");
    EXPECT_EQ(v["TFORM4"].substr(0, 10), "'1QB     '");
    EXPECT_EQ(v["ZFORM1"].substr(0, 10), "'1D      '");
    EXPECT_EQ(v["ZFORM3"].substr(0, 10), "'10A     '");
    EXPECT_EQ(v["ZFORM4"].substr(0, 10), "'1PE     '");
    EXPECT_EQ(v["ZCTYP2"].substr(0, 10), "'RICE_1  '");
    EXPECT_EQ(v["ZTILELEN"], "                   4");
    EXPECT_EQ(keyword(h.cards.back()), "END");
    // The result parses as a compressed table of the same columns.
    const auto m = parse_compressed_table_meta(h.cards);
    EXPECT_EQ(m.row_count, 10u);
    EXPECT_EQ(m.table_columns.size(), 4u);
    // The P comes from ZFORM4 (1PE), since TFORM4 now describes the compressed table's own 1QB
    // descriptor.
    EXPECT_EQ(m.table_columns[3].var_kind, std::optional<char>('P'));
    EXPECT_EQ(m.table_columns[2].repeat, 10u);
}

TEST(CompressedTableCreate, ZeroTilesDecodeToZeroCells) {
    const auto cols = four_columns();
    const auto configs = ws::default_per_column_configs(cols);
    const auto data = ws::zero_tiles_data(cols, configs, 10, 4);
    auto cards = ws::build_compressed_table_header(plain_cards(), 30, 10, 4,
                                                   {zimage::CompressionAlgorithm::GZIP_2,
                                                    zimage::CompressionAlgorithm::RICE_1,
                                                    zimage::CompressionAlgorithm::GZIP_1,
                                                    zimage::CompressionAlgorithm::GZIP_2},
                                                   cols).cards;
    // The heap size is known only once the tiles are compressed, so PCOUNT is filled in afterwards
    // as everything behind the 192 descriptor bytes. The layout check needs it to match the data.
    ws::set_pcount_in_cards(cards, data.size() - 192);
    const auto m = parse_compressed_table_meta(cards);
    EXPECT_NO_THROW(validate_layout(m, data.size()));
    for (uint64_t t = 0; t < 3; ++t) {
        for (size_t c = 0; c < 4; ++c) {
            // Descriptors lie row by row, one row per tile: tile 2, column 3 starts at 2 * 64 + 3
            // * 16 = 176 and ends the table at 192. Each holds a big-endian length and then an
            // offset counted from the heap start.
            const auto* d = data.data() + t * 64 + c * 16;
            const uint64_t len = common::load_be64(d), off = common::load_be64(d + 8);
            // This must stop the test before the span is built, or a wrong descriptor would make
            // it read beyond the data.
            ASSERT_LE(192 + off + len, data.size());
            std::span<const uint8_t> blob(data.data() + 192 + off, len);
            const uint64_t rows = m.rows_in_tile(t);
            // The variable-length column is stored as 24 bytes per row instead of its 8-byte cell
            // width, and is unpacked with plain gzip. A 4-row tile gives 96 bytes.
            std::vector<uint8_t> decoded = cols[c].is_var()
                                               ? gzip_decompress_bytes(blob, rows * 24)
                                               : decompress_column_slab(m.zctyp_codes[c], blob, cols[c], rows);
            // The expected vector takes its size from the result, so this proves only that the
            // bytes are zero. The next line checks the length.
            EXPECT_EQ(decoded, std::vector<uint8_t>(decoded.size(), 0)) << t << " " << c;
            EXPECT_EQ(decoded.size(), cols[c].is_var() ? rows * 24 : rows * cols[c].width);
        }
    }
    // With no rows there are no tiles, so neither descriptors nor heap are produced.
    EXPECT_TRUE(ws::zero_tiles_data(cols, configs, 0, 4).empty());
}
