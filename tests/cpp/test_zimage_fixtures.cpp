// Interoperability: tile streams written by other FITS software decode to
// the pixels that software decodes, and our encoders write the same streams
// where the format fixes them.
#include <cmath>
#include <cstring>

#include "test_zimage_util.h"
#include "zimage/gzip.h"
#include "zimage/hcompress.h"
#include "zimage/plio.h"
#include "zimage/quantize.h"
#include "zimage/rice.h"
#include "zimage/tile_codec.h"

using namespace zimage_test;
namespace q = zimage::quantize;

namespace {

// Compares the codecs with files written by other software in three ways: stored tiles are decoded
// and matched to the .npy pixels, those pixels are encoded again and matched to the stored bytes,
// and restored floats are requantized and matched to the stored integers. tile_pixel_indexes links
// the two sides, giving each tile's extent for the codec and the places of its pixels in the whole
// image. decode_fixture_tile picks the decoding route, and the width and is_float it returns tell
// the comparing loop how to read the bytes.
struct Decoded {
    std::vector<uint8_t> bytes;  // native-endian samples
    size_t width;                // bytes per sample
    bool is_float;
};

// One tile of a fixture decoded the way a reader of compressed images does
// it: the COMPRESSED_DATA cell with the HDU's algorithm (dequantized for a
// quantized float image), else the GZIP_COMPRESSED_DATA fallback.
Decoded decode_fixture_tile(const CompressedFixture& fx, uint64_t tile, const std::vector<uint64_t>& extent) {
    const auto algorithm = zimage::parse_algorithm(fx.str("ZCMPTYPE"));
    const int64_t zbitpix = fx.num("ZBITPIX");
    uint64_t npix = 1;
    for (uint64_t e : extent) npix *= e;
    // ZBITPIX is negative for lossless and quantized float images alike; the ZSCALE column is what
    // tells them apart.
    const bool quantized = zbitpix < 0 && fx.column("ZSCALE") != nullptr;
    const std::vector<uint8_t> payload = fx.cell("COMPRESSED_DATA", tile);
    // An empty cell means the tile's samples were gzipped as they are into the other column. Their
    // width comes from ZBITPIX, so -32 gives 4 bytes.
    if (payload.empty()) {
        const std::vector<uint8_t> fallback = fx.cell("GZIP_COMPRESSED_DATA", tile);
        const uint32_t w = static_cast<uint32_t>(std::abs(zbitpix) / 8);
        return {zimage::gzip::decode_gzip1(fallback, npix, w), w, true};
    }
    if (zbitpix < 0 && !quantized) {
        // For lossless floats the codec gets the bit count as a positive number: -32 is passed as
        // 32 with 4 bytes per pixel. It restores the bit patterns, which are read as floats only
        // later.
        const uint32_t w = static_cast<uint32_t>(-zbitpix / 8);
        return {zimage::decode_tile_to_bytes(algorithm, payload, npix, w, 32, -zbitpix, extent, false), w, true};
    }
    // Quantized pixels were compressed as 32-bit integers, whatever the float type of the image.
    const int32_t codec_zbitpix = zbitpix < 0 ? 32 : static_cast<int32_t>(zbitpix);
    // When the header gives no BYTEPIX, the pixel size follows from the bit count: 16 gives 2.
    const uint32_t bytepix = static_cast<uint32_t>(fx.zval("BYTEPIX").value_or(codec_zbitpix / 8));
    const uint32_t blocksize = static_cast<uint32_t>(fx.zval("BLOCKSIZE").value_or(32));
    const bool smooth = fx.zval("SMOOTH").value_or(0) != 0;
    std::vector<uint8_t> ints = zimage::decode_tile_to_bytes(algorithm, payload, npix, bytepix, blocksize,
                                                             codec_zbitpix, extent, smooth);
    if (!quantized) return {ints, static_cast<size_t>(codec_zbitpix / 8), false};
    const auto method = q::parse_dither_method(fx.has("ZQUANTIZ") ? std::optional<std::string>(fx.str("ZQUANTIZ"))
                                                                  : std::nullopt);
    const int64_t zdither0 = fx.has("ZDITHER0") ? fx.num("ZDITHER0") : 1;
    // A ZDITHER0 that is missing or below 2 leads to seed 1, and larger values are used as they
    // are.
    const int64_t seed = zdither0 >= 2 ? zdither0 : 1;
    const auto values = q::i32_bytes_to_values(ints);
    // The dequantizer counts tiles from 1 while the loops here count from 0. Without the + 1 the
    // dither sequence would start in the wrong place. Scale and zero are read for each tile.
    return {q::dequantize_to_f32(values, method, tile + 1, seed, fx.f64_cell("ZSCALE", tile), fx.f64_cell("ZZERO", tile)),
            4, true};
}

// Each table row holds one tile, so the row count is the tile count.
uint64_t tile_count(const CompressedFixture& fx) { return fx.naxis2; }

class ZimageFixtureDecode : public ::testing::TestWithParam<const char*> {};

TEST_P(ZimageFixtureDecode, EveryTileMatchesTheOtherSoftwaresPixels) {
    const std::string name = GetParam();
    const CompressedFixture fx = read_compressed_fixture(name + ".fits.fz");
    const NpyArray expected = read_npy(fixture_path(name + ".npy"));
    const auto znaxis = fx.znaxis();
    const auto ztile = fx.ztile();
    size_t checked = 0, nans = 0;
    for (uint64_t t = 0; t < tile_count(fx); ++t) {
        std::vector<uint64_t> extent;
        // The extent is asked for tile by tile because tiles at the image's edge may be smaller
        // than ZTILE says.
        const std::vector<size_t> where = tile_pixel_indexes(znaxis, ztile, t, &extent);
        const Decoded d = decode_fixture_tile(fx, t, extent);
        // This must stop the test before the loop, which reads d.bytes at offsets worked out from
        // the number of pixels expected.
        ASSERT_EQ(d.bytes.size(), where.size() * d.width) << "tile " << t;
        for (size_t k = 0; k < where.size(); ++k) {
            if (d.is_float) {
                const double want = expected.as_double(where[k]);
                double got;
                if (d.width == 4) {
                    // Copying the bytes avoids reading a float through a byte pointer. Widening it
                    // to double is exact, so the comparison below needs no tolerance.
                    float f;
                    std::memcpy(&f, d.bytes.data() + 4 * k, 4);
                    got = f;
                } else {
                    std::memcpy(&got, d.bytes.data() + 8 * k, 8);
                }
                // NaN never equals itself, so it needs its own check; the count is used after the
                // loop.
                if (std::isnan(want)) {
                    ++nans;
                    ASSERT_TRUE(std::isnan(got)) << "tile " << t << " pixel " << k;
                } else {
                    ASSERT_EQ(got, want) << "tile " << t << " pixel " << k;
                }
            } else {
                int64_t got = 0;
                // FITS 8-bit pixels are unsigned, while 16-bit and 32-bit ones are signed.
                switch (d.width) {
                    case 1: got = d.bytes[k]; break;
                    case 2: got = native_values<int16_t>(d.bytes)[k]; break;
                    default: got = native_values<int32_t>(d.bytes)[k]; break;
                }
                ASSERT_EQ(got, expected.as_int(where[k])) << "tile " << t << " pixel " << k;
            }
            ++checked;
        }
    }
    // Matching tiles are not enough: together they must cover as many pixels as the image has.
    EXPECT_EQ(checked, expected.size());
    // The prefix matches quant_f32_d1 and quant_f32_d2 but not quant_f32_nodither. Without this
    // check the NaN branch could go unused unnoticed.
    if (name.rfind("quant_f32_d", 0) == 0) {
        EXPECT_GT(nans, 0u) << "the fixture's NaN pixels were expected";
    }
}

// The fixture name becomes part of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Zimage, ZimageFixtureDecode,
                         ::testing::Values("rice_i16", "rice_i32_tiles", "rice_u8", "gzip1_i32", "gzip2_i16",
                                           "gzip2_f32_lossless", "plio_mask", "hcomp_i16", "hcomp_i16_s",
                                           "quant_f32_d1", "quant_f32_d2", "quant_f32_nodither", "rice_f32_cube"),
                         [](const auto& info) { return std::string(info.param); });

// The expected pixels of one tile as big-endian bytes of `width` bytes.
std::vector<uint8_t> expected_tile_be(const NpyArray& expected, const std::vector<size_t>& where, size_t width) {
    std::vector<int64_t> v;
    for (size_t k : where) v.push_back(expected.as_int(k));
    return be_bytes(v, width);
}

// Encoders whose output the format fixes bit for bit: re-encoding the
// decoded pixels gives back the other software's stream.
class ZimageFixtureEncode : public ::testing::TestWithParam<const char*> {};

// The pixels come from the .npy file rather than our decoder, so a decoder error cannot hide an
// encoder error.
TEST_P(ZimageFixtureEncode, ReencodedTilesEqualTheStoredStreams) {
    const std::string name = GetParam();
    const CompressedFixture fx = read_compressed_fixture(name + ".fits.fz");
    const NpyArray expected = read_npy(fixture_path(name + ".npy"));
    const auto algorithm = zimage::parse_algorithm(fx.str("ZCMPTYPE"));
    const auto zbitpix = static_cast<int32_t>(fx.num("ZBITPIX"));
    const auto bytepix = static_cast<uint32_t>(fx.zval("BYTEPIX").value_or(zbitpix / 8));
    zimage::TileEncodeParams params;
    params.blocksize = static_cast<uint32_t>(fx.zval("BLOCKSIZE").value_or(32));
    params.scale = static_cast<int32_t>(fx.zval("SCALE").value_or(0));
    for (uint64_t t = 0; t < tile_count(fx); ++t) {
        std::vector<uint64_t> extent;
        const auto where = tile_pixel_indexes(fx.znaxis(), fx.ztile(), t, &extent);
        // params is shared by all tiles, so the shape must be set again before each encode.
        params.tile_shape = extent;
        const auto pixels = expected_tile_be(expected, where, static_cast<size_t>(zbitpix / 8));
        const auto stream = zimage::encode_tile_from_bytes(algorithm, pixels, bytepix, where.size(), zbitpix, params);
        ASSERT_EQ(stream, fx.cell("COMPRESSED_DATA", t)) << "tile " << t;
    }
}

// Gzip fixtures do not belong here, since deflate allows many different streams for the same data.
INSTANTIATE_TEST_SUITE_P(Zimage, ZimageFixtureEncode,
                         ::testing::Values("rice_i16", "rice_i32_tiles", "rice_u8", "plio_mask", "hcomp_i16"),
                         [](const auto& info) { return std::string(info.param); });

// Requantizing the restored floats with each tile's stored scale walks the
// dither sequence as the writer did and gives back the stored integers.
TEST(ZimageFixtureQuantize, RequantizingRestoredPixelsGivesTheStoredIntegers) {
    for (const char* name : {"quant_f32_d1", "quant_f32_d2", "quant_f32_nodither"}) {
        SCOPED_TRACE(name);
        const CompressedFixture fx = read_compressed_fixture(std::string(name) + ".fits.fz");
        const NpyArray expected = read_npy(fixture_path(std::string(name) + ".npy"));
        const auto method = q::parse_dither_method(fx.str("ZQUANTIZ"));
        const int64_t seed = fx.has("ZDITHER0") ? fx.num("ZDITHER0") : 1;
        size_t tiles = 0;
        for (uint64_t t = 0; t < tile_count(fx); ++t) {
            const auto payload = fx.cell("COMPRESSED_DATA", t);
            // Such a tile went to the gzip fallback and has no stored integers to compare.
            if (payload.empty()) continue;
            std::vector<uint64_t> extent;
            const auto where = tile_pixel_indexes(fx.znaxis(), fx.ztile(), t, &extent);
            // The Rice settings are fixed here, not read from the header, so a fixture added to
            // the list must use 4-byte pixels and blocks of 32.
            const auto stored = q::i32_bytes_to_values(zimage::rice::decode_rice(payload, where.size(), 4, 32, 32));
            std::vector<float> floats;
            for (size_t k : where) floats.push_back(static_cast<float>(expected.as_double(k)));
            // The tile number is passed counting from 0 here, whereas dequantize_to_f32 gets it
            // counting from 1. Mixing them up would shift the dither sequence and change the
            // integers.
            const auto again = q::requantize_float_fixed_scale(floats, fx.f64_cell("ZSCALE", t), fx.f64_cell("ZZERO", t),
                                                               method, seed, t);
            ASSERT_EQ(again, stored) << "tile " << t;
            ++tiles;
        }
        // A fixture whose cells were all empty would otherwise pass without a single comparison.
        EXPECT_GT(tiles, 0u);
    }
}

}  // namespace
