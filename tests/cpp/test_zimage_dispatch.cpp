// Tile codec dispatch: ZCMPTYPE names and the routing of tiles to codecs.
#include "test_zimage_util.h"
#include "zimage/gzip.h"
#include "zimage/tile_codec.h"

using namespace zimage_test;
using common::ValueError;
using zimage::CompressionAlgorithm;

namespace {

// Checks the layer that turns ZCMPTYPE text into an algorithm and hands a tile to the matching
// codec. Encoding takes big-endian pixels with a TileEncodeParams, decoding returns native-endian
// samples, and the block size and tile shape have to be given again to decode. The tests compare
// round trips, output of the codecs called directly, and the errors for tiles a codec cannot take.
TEST(ZimageDispatch, ParseAlgorithmNames) {
    const std::pair<const char*, CompressionAlgorithm> ok[] = {
        {"RICE_1", CompressionAlgorithm::RICE_1},        {"RICE_ONE", CompressionAlgorithm::RICE_1},
        {"GZIP_1", CompressionAlgorithm::GZIP_1},        {"  GZIP  ", CompressionAlgorithm::GZIP_1},
        {"GZIP_2", CompressionAlgorithm::GZIP_2},        {"HCOMPRESS_1", CompressionAlgorithm::HCOMPRESS_1},
        {"HCOMPRESS", CompressionAlgorithm::HCOMPRESS_1}, {"PLIO_1 ", CompressionAlgorithm::PLIO_1},
        {"\xC2\xA0RICE_1\t", CompressionAlgorithm::RICE_1},
    };
    // The blanks trimmed around a name include tabs and the no-break space, written in UTF-8 as C2
    // A0.
    for (const auto& [text, algo] : ok) EXPECT_EQ(zimage::parse_algorithm(text), algo) << text;
    // This parser is stricter than CompressionConfigKind::from_str: case matters, and the short
    // forms RICE and PLIO are refused, though GZIP and HCOMPRESS pass.
    for (const char* bad : {"gzip_1", "RICE", "PLIO", "", "GZIP_3"}) {
        expect_error<ValueError>([&] { zimage::parse_algorithm(bad); }, std::string("unknown ZCMPTYPE '") + bad + "'");
    }
    // The error quotes the name after trimming but keeps its case.
    expect_error<ValueError>([] { zimage::parse_algorithm("  plio "); }, "unknown ZCMPTYPE 'plio'");
}

TEST(ZimageDispatch, AlgorithmCodesAndNames) {
    // The numbers are pinned so that reordering the enum fails here.
    EXPECT_EQ(static_cast<int>(CompressionAlgorithm::RICE_1), 0);
    EXPECT_EQ(static_cast<int>(CompressionAlgorithm::GZIP_1), 1);
    EXPECT_EQ(static_cast<int>(CompressionAlgorithm::GZIP_2), 2);
    EXPECT_EQ(static_cast<int>(CompressionAlgorithm::HCOMPRESS_1), 3);
    EXPECT_EQ(static_cast<int>(CompressionAlgorithm::PLIO_1), 4);
    for (auto a : {CompressionAlgorithm::RICE_1, CompressionAlgorithm::GZIP_1, CompressionAlgorithm::GZIP_2,
                   CompressionAlgorithm::HCOMPRESS_1, CompressionAlgorithm::PLIO_1}) {
        // The name written for an algorithm must be one the parser reads back as the same
        // algorithm.
        EXPECT_EQ(zimage::parse_algorithm(zimage::algorithm_name(a)), a);
    }
}

// Every algorithm through both dispatchers, 16-bit pixels of a 2-D tile.
TEST(ZimageDispatch, EveryAlgorithmRoundTripsThroughTheDispatch) {
    const std::vector<uint64_t> shape = {7, 13};
    // The values stay at zero or above because PLIO_1 cannot hold negative pixels, and below the
    // int16 limit because all codecs share this data.
    const auto pixels = random_ints(7 * 13, 0, 3000, 21);
    const auto be = be_bytes(pixels, 2);
    zimage::TileEncodeParams params;
    params.tile_shape = shape;
    // A Rice stream does not record its block size, so the decode call below must pass the same
    // 16.
    params.blocksize = 16;
    for (auto a : {CompressionAlgorithm::RICE_1, CompressionAlgorithm::GZIP_1, CompressionAlgorithm::GZIP_2,
                   CompressionAlgorithm::HCOMPRESS_1, CompressionAlgorithm::PLIO_1}) {
        SCOPED_TRACE(std::string(zimage::algorithm_name(a)));
        const auto blob = zimage::encode_tile_from_bytes(a, be, 2, pixels.size(), 16, params);
        const auto out = native_values<int16_t>(zimage::decode_tile_to_bytes(a, blob, pixels.size(), 2, 16, 16, shape, false));
        EXPECT_EQ(std::vector<int64_t>(out.begin(), out.end()), pixels);
    }
}

TEST(ZimageDispatch, GzipRoutesUseTheLevelAndIgnoreZbitpix) {
    const auto be = be_bytes(random_ints(100, -1000, 1000, 2), 4);
    zimage::TileEncodeParams params;
    params.level = 1;
    // The pixel type is given as -32 on four-byte data, yet the bytes must equal those of the
    // codec called directly with level 1.
    EXPECT_EQ(zimage::encode_tile_from_bytes(CompressionAlgorithm::GZIP_1, be, 4, 100, -32, params),
              zimage::gzip::gzip_compress(be, "GZIP_1", 1u));
    EXPECT_EQ(zimage::encode_tile_from_bytes(CompressionAlgorithm::GZIP_2, be, 4, 100, -32, params),
              zimage::gzip::encode_gzip2(be, 4, 1u));
}

// Both shapes hold the four two-byte pixels that data provides, so only the number of dimensions
// is wrong.
TEST(ZimageDispatch, HcompressNeedsTwoDimensionalTiles) {
    const std::vector<uint8_t> data(8);
    zimage::TileEncodeParams params;
    for (const std::vector<uint64_t>& shape : {std::vector<uint64_t>{4}, std::vector<uint64_t>{1, 2, 2}}) {
        params.tile_shape = shape;
        expect_error<ValueError>(
            [&] { zimage::encode_tile_from_bytes(CompressionAlgorithm::HCOMPRESS_1, data, 2, 4, 16, params); },
            "HCOMPRESS_1 encode: tile shape must be 2-D; got " + std::to_string(shape.size()) + " dimensions");
        // The zero bytes are not an HCOMPRESS stream, so this message appears only if the shape is
        // checked before the stream is read.
        expect_error<ValueError>(
            [&] { zimage::decode_tile_to_bytes(CompressionAlgorithm::HCOMPRESS_1, data, 4, 2, 32, 16, shape, false); },
            "HCOMPRESS_1 only supports 2-D tiles; got tile shape of " + std::to_string(shape.size()) + " dimensions");
    }
}

// Two eight-byte pixels give a NotImplementedError, not the ValueError used for bad arguments.
TEST(ZimageDispatch, RiceEncoderRefusesEightBytePixelsThroughTheDispatch) {
    EXPECT_THROW(zimage::encode_tile_from_bytes(CompressionAlgorithm::RICE_1, std::vector<uint8_t>(16), 8, 2, 64, {}),
                 common::NotImplementedError);
}

}  // namespace
