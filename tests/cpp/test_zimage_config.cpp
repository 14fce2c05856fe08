// Compression configuration records: names, ZNAMEn/ZVALn pairs, resolved
// tile shapes and the Quantize settings.
#include "test_zimage_util.h"
#include "zimage/compression_config.h"

using namespace zimage_test;
using common::ValueError;
namespace cc = zimage::compression_config;
using cc::CompressionConfigKind;

namespace {

// Pins how compression settings are parsed, checked, printed and turned into header values. The
// make_ functions check raw arguments and return one concrete record, which CompressionConfigKind
// wraps to answer the questions common to all algorithms; from_str goes straight from a name to a
// wrapped record with defaults. Errors are checked along with their text, so rewording a message
// means changing it here too. The tests share no state and may run in any order.
TEST(ZimageConfig, FromStrGivesDefaultsForLenientNames) {
    const auto rice = CompressionConfigKind::from_str("  rice ");
    ASSERT_TRUE(std::holds_alternative<cc::Rice1>(rice.variant()));
    EXPECT_EQ(std::get<cc::Rice1>(rice.variant()), cc::Rice1{});
    // The comparison with Rice1{} would still hold if the default itself changed, so the number is
    // pinned separately.
    EXPECT_EQ(std::get<cc::Rice1>(rice.variant()).blocksize, 32u);
    EXPECT_EQ(CompressionConfigKind::from_str("plio").zcmptype(), "PLIO_1");
    EXPECT_EQ(CompressionConfigKind::from_str("Gzip").zcmptype(), "GZIP_1");
    EXPECT_EQ(CompressionConfigKind::from_str("gzip_2").zcmptype(), "GZIP_2");
    EXPECT_EQ(CompressionConfigKind::from_str("rice_one").zcmptype(), "RICE_1");
    EXPECT_EQ(CompressionConfigKind::from_str("HCOMPRESS").zcmptype(), "HCOMPRESS_1");
    const auto h = CompressionConfigKind::from_str("hcompress_1");
    // Every field is spelled out (no tile shape, heap format P, scale 0, no smoothing), so a
    // changed default fails here.
    EXPECT_EQ(std::get<cc::Hcompress1>(h.variant()), (cc::Hcompress1{std::nullopt, 'P', 0, false}));
    for (const auto& name : {CompressionConfigKind::from_str("GZIP_1"), CompressionConfigKind::from_str("PLIO_1")}) {
        EXPECT_FALSE(name.tile_shape());
        EXPECT_EQ(name.heap_format(), 'P');
        EXPECT_FALSE(name.gzip_level());
    }
    // The message quotes the name exactly as passed, blanks and capitals included, although the
    // lookup ignores both.
    expect_error<ValueError>([] { CompressionConfigKind::from_str(" Lzw "); },
                             "unknown compression algorithm name ' Lzw '; recognized: GZIP_1 (or GZIP), GZIP_2, RICE_1 "
                             "(or RICE / RICE_ONE), HCOMPRESS_1 (or HCOMPRESS), PLIO_1 (or PLIO)");
}

TEST(ZimageConfig, ExtraZCards) {
    // A block size other than the default 32 shows that the value comes from the record.
    const CompressionConfigKind rice = cc::make_rice1(std::nullopt, "P", 16);
    using Pairs = std::vector<std::pair<std::string, int64_t>>;
    // BYTEPIX is the absolute bit count over 8, but at most 4: 16 gives 2, 8 gives 1, -32 gives 4,
    // and -64 gives 4 as well, not 8.
    EXPECT_EQ(rice.extra_z_cards(16), (Pairs{{"BLOCKSIZE", 16}, {"BYTEPIX", 2}}));
    EXPECT_EQ(rice.extra_z_cards(8), (Pairs{{"BLOCKSIZE", 16}, {"BYTEPIX", 1}}));
    EXPECT_EQ(rice.extra_z_cards(-32), (Pairs{{"BLOCKSIZE", 16}, {"BYTEPIX", 4}}));
    EXPECT_EQ(rice.extra_z_cards(-64), (Pairs{{"BLOCKSIZE", 16}, {"BYTEPIX", 4}}));
    const CompressionConfigKind h = cc::make_hcompress1(std::nullopt, "P", 3, true);
    // The smooth flag is written as the integer 1, and the bit count passed in adds nothing for
    // this algorithm.
    EXPECT_EQ(h.extra_z_cards(16), (Pairs{{"SCALE", 3}, {"SMOOTH", 1}}));
    EXPECT_TRUE(CompressionConfigKind(cc::Gzip1{}).extra_z_cards(16).empty());
    EXPECT_TRUE(CompressionConfigKind(cc::Plio1{}).extra_z_cards(16).empty());
}

TEST(ZimageConfig, ResolvedTileShapeKeepsEveryOtherField) {
    // Heap format and level both differ from their defaults, so a field lost while the shape is
    // replaced would show.
    const CompressionConfigKind g = cc::make_gzip2(std::vector<int64_t>{5, 5}, "q", 3u);
    const auto r = CompressionConfigKind::with_resolved_tile_shape(g, {1, 4096});
    const auto& g2 = std::get<cc::Gzip2>(r.variant());
    EXPECT_EQ(g2.tile_shape, (std::vector<uint64_t>{1, 4096}));
    // The lower-case "q" given above was stored as a capital when the record was made.
    EXPECT_EQ(g2.heap_format, 'Q');
    EXPECT_EQ(g2.level, 3u);
    EXPECT_EQ(r.gzip_level(), 3u);
    // The tag is a numbering of its own: Gzip2 has tag 1, while CompressionAlgorithm::GZIP_2 has
    // the value 2.
    EXPECT_EQ(r.tag(), 1);
    EXPECT_EQ(r.algorithm(), zimage::CompressionAlgorithm::GZIP_2);
}

TEST(ZimageConfig, ValidationMessagesInConstructorOrder) {
    // Some of these calls break several rules at once, so the expected message also fixes which
    // check comes first.
    expect_error<ValueError>([] { cc::make_gzip1(std::vector<int64_t>{}, "P", std::nullopt); },
                             "tile_shape must be a non-empty sequence of positive integers (got an empty tuple)");
    // The heap format and the block size are bad too, but the tile shape is checked before them.
    // The message gives the zero-based position of the offending element.
    expect_error<ValueError>([] { cc::make_rice1(std::vector<int64_t>{4, 0}, "x", 0); }, "tile_shape[1] = 0 (must be positive)");
    // The number of dimensions is refused before the heap format "bad" and the scale -1 are looked
    // at.
    expect_error<ValueError>([] { cc::make_hcompress1(std::vector<int64_t>{2, 2, 2}, "bad", -1, false); },
                             "Hcompress1 only supports 2-D tiles; got tile_shape with 3 dimensions");
    expect_error<ValueError>([] { cc::make_plio1(std::nullopt, "PQ"); }, "heap_format must be 'P' or 'Q', got 'PQ'");
    expect_error<ValueError>([] { cc::make_gzip2(std::nullopt, "P", 10u); },
                             "level must be in 0..=9 (0=none, 1=fastest, 9=best), or None for the codec default (6).  "
                             "Got 10.");
    // Level 0 is a real setting and must stay distinct from an unset level, which means the
    // codec's default.
    EXPECT_EQ(cc::make_gzip1(std::nullopt, "p", 0u).level, 0u);
    expect_error<ValueError>([] { cc::make_rice1(std::nullopt, "P", 0); }, "blocksize must be > 0, got 0");
    // This is 2^32, one more than a u32 holds. It must be refused while still a 64-bit number, as
    // narrowing would turn it into 0; the next check accepts the largest value that fits.
    expect_error<ValueError>([] { cc::make_rice1(std::nullopt, "P", 4294967296); }, "blocksize 4294967296 exceeds u32::MAX");
    EXPECT_EQ(cc::make_rice1(std::nullopt, "P", 4294967295).blocksize, 4294967295u);
    expect_error<ValueError>([] { cc::make_hcompress1(std::nullopt, "P", -1, false); }, "scale must be >= 0, got -1");
    // 2^31 is likewise one past the largest i32.
    expect_error<ValueError>([] { cc::make_hcompress1(std::nullopt, "P", 2147483648, false); },
                             "scale 2147483648 exceeds i32::MAX");
}

TEST(ZimageConfig, Reprs) {
    EXPECT_EQ(cc::repr(cc::Gzip1{}), "Gzip1(tile_shape=None, heap_format='P', level=None)");
    EXPECT_EQ(cc::repr(cc::make_rice1(std::vector<int64_t>{1, 100}, "q", 32)),
              "Rice1(tile_shape=[1, 100], heap_format='Q', blocksize=32)");
    EXPECT_EQ(cc::repr(cc::make_hcompress1(std::vector<int64_t>{16, 16}, "P", 4, true)),
              "Hcompress1(tile_shape=[16, 16], heap_format='P', scale=4, smooth=True)");
    EXPECT_EQ(cc::repr(cc::Plio1{}), "Plio1(tile_shape=None, heap_format='P')");
    EXPECT_EQ(cc::repr(cc::make_gzip2(std::nullopt, "P", 6u)), "Gzip2(tile_shape=None, heap_format='P', level=6)");
    // A whole-number level prints without a decimal point, so 4.0 appears as 4.
    EXPECT_EQ(cc::repr(cc::Quantize{}), "Quantize(level=4, method='dither1', seed=0)");
    // 10000 is the highest seed accepted; QuantizeSettings refuses 10001.
    EXPECT_EQ(cc::repr(cc::make_quantize(-0.25, "no_dither", 10000)), "Quantize(level=-0.25, method='no_dither', seed=10000)");
    // Even a very large level is written out digit by digit, with no exponent.
    EXPECT_EQ(cc::repr(cc::make_quantize(1e22, "dither2", 3)),
              "Quantize(level=10000000000000000000000, method='dither2', seed=3)");
}

TEST(ZimageConfig, QuantizeSettings) {
    using zimage::quantize::DitherMethod;
    // Method names are matched without regard to case or outer blanks, and each method has several
    // spellings.
    EXPECT_EQ(cc::make_quantize(4, " NoDither ", 0).method, DitherMethod::NO_DITHER);
    EXPECT_EQ(cc::make_quantize(4, "SUBTRACTIVE_DITHER_2", 0).method, DitherMethod::SUBTRACTIVE_DITHER_2);
    EXPECT_EQ(cc::make_quantize(4, "dither_1", 0).method, DitherMethod::SUBTRACTIVE_DITHER_1);
    const std::string method_msg =
        "Quantize: unknown method 'dither3'; expected one of 'no_dither', 'dither1', 'dither2'.  For unquantized "
        "lossless storage, pass quantize=None (or omit the kwarg) instead of constructing a Quantize.";
    // Unlike the algorithm name in from_str, the method is quoted trimmed and in lower case: "
    // Dither3" becomes 'dither3'.
    expect_error<ValueError>([] { cc::make_quantize(4, " Dither3", 0); }, method_msg);
    // Both the level and the method are bad here, and the method is reported, so it is checked
    // first.
    expect_error<ValueError>([] { cc::make_quantize(std::numeric_limits<double>::infinity(), "dither3", 0); }, method_msg);
    expect_error<ValueError>([] { cc::make_quantize(std::numeric_limits<double>::infinity(), "dither1", 0); },
                             "Quantize: level must be finite, got inf");
    expect_error<ValueError>([] { cc::make_quantize(std::nan(""), "dither1", 0); }, "Quantize: level must be finite, got NaN");
    // One step outside each end of the allowed range.
    for (int64_t seed : {-1LL, 10001LL}) {
        expect_error_prefix<ValueError>([&] { cc::make_quantize(4, "dither1", seed); }, "Quantize: seed must be in 0..=10000");
    }
    EXPECT_EQ(cc::quantize_method_text(DitherMethod::SUBTRACTIVE_DITHER_2), "dither2");
}

}  // namespace
