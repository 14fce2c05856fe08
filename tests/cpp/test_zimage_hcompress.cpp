// HCOMPRESS_1: lossless round trips over every width and many shapes, the
// stream header, hand-made streams for the decoder's paths, clipping of the
// output, lossy coding, and the refusals.
#include <array>
#include <cmath>

#include "test_zimage_util.h"
#include "zimage/hcompress.h"

using namespace zimage_test;
using common::ValueError;
using zimage::hcompress::decode_hcompress;
using zimage::hcompress::encode_hcompress;

namespace {

std::vector<int64_t> decode_ints(const std::vector<uint8_t>& s, uint64_t nx, uint64_t ny, int32_t zbitpix,
                                 bool smooth = false) {
    // The byte width follows from zbitpix, so this helper cannot produce a mismatched pair; the
    // refusal tests call decode_hcompress directly for that.
    const auto out = decode_hcompress(s, nx, ny, static_cast<uint32_t>(zbitpix / 8), zbitpix, smooth);
    std::vector<int64_t> v;
    switch (zbitpix) {
        // 8-bit pixels are unsigned and are taken byte by byte, while the wider types are read as
        // signed values in host order. Widening everything to int64_t lets one expected vector
        // serve all three.
        case 8: for (auto x : out) v.push_back(x); break;
        case 16: for (auto x : native_values<int16_t>(out)) v.push_back(x); break;
        default: for (auto x : native_values<int32_t>(out)) v.push_back(x); break;
    }
    EXPECT_EQ(v.size(), nx * ny);
    return v;
}

std::vector<uint8_t> encode_ints(const std::vector<int64_t>& px, uint64_t nx, uint64_t ny, int32_t zbitpix,
                                 int32_t scale = 0) {
    // The encoder takes big-endian pixels although the decoder returns native ones, hence be_bytes
    // on this side and native_values on the other.
    return encode_hcompress(be_bytes(px, static_cast<size_t>(zbitpix / 8)), nx, ny,
                            static_cast<uint32_t>(zbitpix / 8), zbitpix, scale);
}

// A stream header followed by the given bit-plane and sign bytes.
std::vector<uint8_t> stream(int32_t nx, int32_t ny, int32_t scale, int64_t sumall, std::array<uint8_t, 3> planes,
                            std::vector<uint8_t> rest) {
    // The layout is 2 magic bytes, three 4-byte integers, the 8-byte sumall and 3 bit-plane
    // counts, 25 bytes in all before the coded data. Integers are big-endian.
    std::vector<uint8_t> s = {0xDD, 0x99};
    for (int32_t v : {nx, ny, scale}) {
        // Going through uint32_t makes the shift act on the plain bit pattern, so a negative value
        // is written in two's complement.
        for (int b = 3; b >= 0; --b) s.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * b)));
    }
    for (int b = 7; b >= 0; --b) s.push_back(static_cast<uint8_t>(static_cast<uint64_t>(sumall) >> (8 * b)));
    // One count for each quadrant group, at bytes 22, 23 and 24. A count of zero means that group
    // has no planes in the data that follows.
    s.insert(s.end(), planes.begin(), planes.end());
    s.insert(s.end(), rest.begin(), rest.end());
    return s;
}

// The lowest and highest pixel for a zbitpix. 8-bit pixels run from 0 to 255 and the others are
// signed.
int64_t lo_of(int32_t zbitpix) { return zbitpix == 8 ? 0 : zbitpix == 16 ? -32768 : INT32_MIN; }
int64_t hi_of(int32_t zbitpix) { return zbitpix == 8 ? 255 : zbitpix == 16 ? 32767 : INT32_MAX; }

class ZimageHcompressLossless : public ::testing::TestWithParam<std::tuple<int32_t, std::pair<int, int>>> {};

TEST_P(ZimageHcompressLossless, ScalesZeroAndOneRoundTripExactly) {
    const auto [zbitpix, shape] = GetParam();
    const auto [nx, ny] = shape;
    const size_t n = static_cast<size_t>(nx) * static_cast<size_t>(ny);
    // Constant tiles leave no detail to code, the tile of maxima gives the largest sums, random
    // pixels over the full range need the most bit planes, and the noisy tile resembles an
    // ordinary image.
    const std::vector<std::vector<int64_t>> tiles = {
        std::vector<int64_t>(n, 0),
        std::vector<int64_t>(n, hi_of(zbitpix)),
        random_ints(n, lo_of(zbitpix), hi_of(zbitpix), static_cast<uint32_t>(n)),
        noisy_ints(n, zbitpix == 8 ? 200 : 1000, 30, lo_of(zbitpix), hi_of(zbitpix), 17),
    };
    for (size_t t = 0; t < tiles.size(); ++t) {
        // Scale 1 divides by one, so it must be as exact as scale 0.
        for (int32_t scale : {0, 1}) {
            SCOPED_TRACE("tile " + std::to_string(t) + " scale " + std::to_string(scale));
            const auto s = encode_ints(tiles[t], static_cast<uint64_t>(nx), static_cast<uint64_t>(ny), zbitpix, scale);
            // smooth has no effect on a lossless stream
            EXPECT_EQ(decode_ints(s, static_cast<uint64_t>(nx), static_cast<uint64_t>(ny), zbitpix, true), tiles[t]);
        }
    }
}

// Three pixel sizes by eleven shapes. The shapes cover single rows and columns, odd sides, a power
// of two, and both orders of unequal sides, since the transform halves each side and has to deal
// with a leftover row or column.
INSTANTIATE_TEST_SUITE_P(Zimage, ZimageHcompressLossless,
                         ::testing::Combine(::testing::Values(8, 16, 32),
                                            ::testing::Values(std::pair{1, 2}, std::pair{2, 1}, std::pair{2, 2},
                                                              std::pair{1, 37}, std::pair{37, 1}, std::pair{3, 5},
                                                              std::pair{5, 3}, std::pair{17, 33}, std::pair{64, 64},
                                                              std::pair{24, 101}, std::pair{100, 7})),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique, so the shape is joined with an x, as in zbitpix16_17x33.
                             return "zbitpix" + std::to_string(std::get<0>(info.param)) + "_" +
                                    std::to_string(std::get<1>(info.param).first) + "x" +
                                    std::to_string(std::get<1>(info.param).second);
                         });

TEST(ZimageHcompress, HeaderHoldsTheFirstDimensionFirstAndTheScale) {
    const auto s = encode_ints(std::vector<int64_t>(12, 3), 3, 4, 16, 0);
    // The unequal sides 3 and 4 show which comes first: bytes 2 to 5 hold nx, 6 to 9 hold ny and
    // 10 to 13 the scale.
    EXPECT_EQ((std::vector<uint8_t>(s.begin(), s.begin() + 14)),
              (std::vector<uint8_t>{0xDD, 0x99, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0}));
    const auto s7 = encode_ints(std::vector<int64_t>(12, 3), 3, 4, 16, 7);
    // Byte 13 is the lowest byte of the big-endian scale.
    EXPECT_EQ(s7[13], 7);
}

TEST(ZimageHcompress, ConstantTileIsTwentySixBytes) {
    const auto s = encode_ints(std::vector<int64_t>(24 * 101, 1234), 24, 101, 16);
    // A constant tile is described by sumall alone, so all three plane counts are zero and the
    // 25-byte header is followed by a single byte.
    ASSERT_EQ(s.size(), 26u);
    EXPECT_EQ(s[22], 0);
    EXPECT_EQ(s[23], 0);
    EXPECT_EQ(s[24], 0);
    EXPECT_EQ(s[25], 0x00);  // the end nybble and its padding
}

TEST(ZimageHcompress, EightBitPixelsAreUnsigned) {
    // 200, 255, 128 and 201 would come back negative if the bytes were read as signed.
    const std::vector<int64_t> px = {200, 255, 0, 128, 200, 201};
    EXPECT_EQ(decode_ints(encode_ints(px, 2, 3, 8), 2, 3, 8), px);
}

TEST(ZimageHcompress, OneByOneTileDecodesToZero) {
    // A 1x1 tile does not carry its value: 77 goes in and 0 comes out. The next check shows that a
    // non-zero sumall in the header makes no difference.
    EXPECT_EQ(decode_ints(encode_ints({77}, 1, 1, 16), 1, 1, 16), (std::vector<int64_t>{0}));
    EXPECT_EQ(decode_ints(stream(1, 1, 0, 123456, {0, 0, 0}, {0x00}), 1, 1, 16), (std::vector<int64_t>{0}));
}

// A 4x4 tile whose first quadrant has bit 0 set at (0,1), (1,0), (1,1):
// written as a direct map and as a quadtree code; both decode alike.
TEST(ZimageHcompress, DirectAndQuadtreePlanesDecodeAlike) {
    // Direct: format 0x0, nybble 0x7, then the three other quadrants'
    // planes are absent, end nybble 0 -> bits 0000 0111 0000 = 0x07 0x00.
    const auto direct = stream(4, 4, 0, 0, {1, 0, 0}, {0x07, 0x00, 0x00});
    // Quadtree: format 0xF, code of 7 (11011), end nybble 0:
    // 1111 1101 1000 0 -> 0xFD 0x80.
    const auto quadtree = stream(4, 4, 0, 0, {1, 0, 0}, {0xFD, 0x80, 0x00});
    // The last 0x00 of both streams supplies the sign bits, one for each of the three set
    // coefficients, and zero means positive.
    const auto a = decode_ints(direct, 4, 4, 16);
    EXPECT_EQ(a, decode_ints(quadtree, 4, 4, 16));
    // Guards against both paths agreeing merely because neither read the plane.
    EXPECT_NE(a, std::vector<int64_t>(16, 0));
}

// Decoded values outside the pixel type are clipped, not wrapped. A 2x2
// tile whose only coefficient is sumall decodes to sumall / 4 everywhere.
TEST(ZimageHcompress, OutOfRangeOutputIsClipped) {
    // 1024 / 4 is 256, one above the 8-bit maximum, and wrapping would give 0. The next stream
    // gives -1, which must become 0 and not 255.
    EXPECT_EQ(decode_ints(stream(2, 2, 0, 1024, {0, 0, 0}, {0x00}), 2, 2, 8), std::vector<int64_t>(4, 255));
    EXPECT_EQ(decode_ints(stream(2, 2, 0, -4, {0, 0, 0}, {0x00}), 2, 2, 8), std::vector<int64_t>(4, 0));
    // 40000 would wrap to -25536 in 16 bits, so a wrong sign would show up here and in the
    // mirrored case below.
    EXPECT_EQ(decode_ints(stream(2, 2, 0, 4 * 40000, {0, 0, 0}, {0x00}), 2, 2, 16), std::vector<int64_t>(4, 32767));
    EXPECT_EQ(decode_ints(stream(2, 2, 0, 4 * -40000, {0, 0, 0}, {0x00}), 2, 2, 16), std::vector<int64_t>(4, -32768));
    // The decoded value is 2^32, whose low 32 bits are all zero, so a plain cast would give 0. The
    // 32-bit type is decoded with 64-bit coefficients, which is what lets this value reach the
    // clipping.
    EXPECT_EQ(decode_ints(stream(2, 2, 0, int64_t{4} << 32, {0, 0, 0}, {0x00}), 2, 2, 32),
              std::vector<int64_t>(4, INT32_MAX));
}

TEST(ZimageHcompress, LossyScaleStaysNearTheInputAndSmoothingChangesIt) {
    const size_t nx = 64, ny = 64;
    std::vector<int64_t> px(nx * ny);
    for (size_t i = 0; i < nx; ++i) {
        for (size_t j = 0; j < ny; ++j) {
            // A smooth surface between 700 and 1300, well inside 16 bits so clipping plays no
            // part. The first dimension varies slowest, matching nx and ny in the calls.
            px[i * ny + j] = static_cast<int64_t>(1000 + 300 * std::sin(static_cast<double>(i) / 9) * std::cos(static_cast<double>(j) / 7));
        }
    }
    const auto s = encode_ints(px, nx, ny, 16, 8);
    EXPECT_LT(s.size(), encode_ints(px, nx, ny, 16, 0).size());
    const auto plain = decode_ints(s, nx, ny, 16, false);
    const auto smoothed = decode_ints(s, nx, ny, 16, true);
    // Smoothing must have an effect on a lossy stream, in contrast to the lossless round trips
    // above, where passing true changes nothing.
    EXPECT_NE(plain, smoothed);
    for (const auto* out : {&plain, &smoothed}) {
        double err = 0;
        for (size_t k = 0; k < px.size(); ++k) err = std::max(err, std::abs(static_cast<double>((*out)[k] - px[k])));
        // The largest error over the tile may be at most twice the scale of 8, with smoothing and
        // without.
        EXPECT_LE(err, 16.0);
    }
}

TEST(ZimageHcompress, TheLargestScaleCodesSmallCoefficientsAsZero) {
    // A header's SCALE is read saturated to 2^31 - 1; rounding by half of it
    // must not overflow. Every coefficient of this tile is far smaller.
    for (int32_t zbitpix : {8, 16, 32}) {
        const std::vector<int64_t> px(16, 100);
        const auto s = encode_ints(px, 4, 4, zbitpix, INT32_MAX);
        // Even the sum of the tile rounds to zero at this scale, so the pixels of 100 come back as
        // 0 rather than as some overflowed value.
        EXPECT_EQ(decode_ints(s, 4, 4, zbitpix), std::vector<int64_t>(16, 0)) << zbitpix;
    }
}

TEST(ZimageHcompress, BytesAfterTheSignsAreIgnored) {
    const auto px = random_ints(30, -500, 500, 8);
    auto s = encode_ints(px, 5, 6, 16);
    // The decoder stops once it has the last sign bit, so the set bits added here must not be
    // taken for more signs or planes.
    s.insert(s.end(), {0xFF, 0xFF, 0x12});
    EXPECT_EQ(decode_ints(s, 5, 6, 16), px);
}

TEST(ZimageHcompress, EncoderRefusals) {
    const std::vector<uint8_t> d(8);
    // One pixel of 8 bytes matches the 8-byte input, so the length is not at fault and the pixel
    // type is what gets refused.
    expect_error<ValueError>([&] { encode_hcompress(d, 1, 1, 8, 64, 0); },
                             "HCOMPRESS encode: unsupported ZBITPIX 64 (must be 8/16/32; ZBITPIX=64 is not supported "
                             "by the encoder)");
    // The length and the pairing with zbitpix are wrong here too; the message shows that the width
    // is checked before either.
    expect_error<ValueError>([&] { encode_hcompress(d, 2, 1, 8, 32, 0); },
                             "HCOMPRESS encode: unsupported bytepix 8 (must be 1/2/4)");
    expect_error<ValueError>([&] { encode_hcompress(d, 2, 2, 2, 16, -1); },
                             "HCOMPRESS encode: scale must be >= 0, got -1");
    expect_error<ValueError>([&] { encode_hcompress(d, 3, 2, 2, 16, 0); },
                             "HCOMPRESS encode: input length 8 != n_pixels * bytepix (12)");
    expect_error<ValueError>([&] { encode_hcompress(d, UINT64_MAX / 2, 4, 2, 16, 0); },
                             "HCOMPRESS encode: n_pixels * bytepix overflowed usize");
    // 2 x 2 x 2 is 8, so the length agrees and the mismatch between 2 bytes and 32 bits is the one
    // remaining error.
    expect_error<ValueError>([&] { encode_hcompress(d, 2, 2, 2, 32, 0); },
                             "HCOMPRESS encode: bytepix/zbitpix mismatch (bytepix=2, zbitpix=32)");
}

TEST(ZimageHcompress, DecoderRefusals) {
    const auto good = encode_ints(random_ints(24, -99, 99, 2), 4, 6, 16);
    expect_error<ValueError>([&] { decode_hcompress(good, 4, 6, 2, 64, false); },
                             "HCOMPRESS: unsupported ZBITPIX 64 (must be 8, 16, or 32)");
    expect_error<ValueError>([&] { decode_hcompress(good, 4, 6, 8, 16, false); },
                             "HCOMPRESS: unsupported bytepix 8 (must be 1, 2, or 4)");
    // Each length falls short of the 25-byte header: nothing at all, half the magic, three bytes
    // into nx, and one byte before the last plane count.
    for (size_t len : {0u, 1u, 5u, 24u}) {
        expect_error<ValueError>([&] { decode_hcompress(std::span(good).first(len), 4, 6, 2, 16, false); },
                                 "HCOMPRESS: unexpected end of compressed stream");
    }
    auto magic = good;
    magic[1] = 0x98;
    expect_error<ValueError>([&] { decode_hcompress(magic, 4, 6, 2, 16, false); }, "HCOMPRESS: bad magic in tile stream");
    expect_error<ValueError>([] { decode_hcompress(stream(0, 6, 0, 0, {0, 0, 0}, {0}), 4, 6, 2, 16, false); },
                             "HCOMPRESS: invalid dims nx=0, ny=6");
    // The product is compared first: 5 x 6 is 30 pixels while the stream has 24. In the next case
    // 6 x 4 is also 24, so the transposed shape has to be caught by comparing the sides
    // themselves.
    expect_error<ValueError>([&] { decode_hcompress(good, 5, 6, 2, 16, false); },
                             "HCOMPRESS: tile dims 4x6 disagree with allocated buffer 30");
    expect_error<ValueError>([&] { decode_hcompress(good, 6, 4, 2, 16, false); },
                             "HCOMPRESS: stream dims 4x6 disagree with header tile shape 6x4");
    // The stream is good, and the pair of width and type is refused when pixels are written out.
    // 16-bit streams go through 32-bit coefficients and 32-bit ones through 64-bit, so each of the
    // two casts has its own message.
    expect_error<ValueError>([&] { decode_hcompress(good, 4, 6, 2, 8, false); },
                             "HCOMPRESS cast i32\xE2\x86\x92target: unsupported (bytepix=2, zbitpix=8)");
    const auto good32 = encode_ints(random_ints(24, -99, 99, 2), 4, 6, 32);
    expect_error<ValueError>([&] { decode_hcompress(good32, 4, 6, 2, 32, false); },
                             "HCOMPRESS cast i64\xE2\x86\x92target: unsupported (bytepix=2, zbitpix=32)");
    // With no planes at all, the first nybble must be the zero end marker, and 5 is not. In the
    // next case one plane is announced, so the same nybble is read as a format code instead.
    expect_error<ValueError>([] { decode_hcompress(stream(2, 2, 0, 0, {0, 0, 0}, {0x50}), 2, 2, 2, 16, false); },
                             "HCOMPRESS dodecode: bad bit plane values (missing EOF nybble)");
    expect_error<ValueError>([] { decode_hcompress(stream(2, 2, 0, 0, {1, 0, 0}, {0x50}), 2, 2, 2, 16, false); },
                             "HCOMPRESS qtree_decode: bad format code");
    expect_error<ValueError>([] { decode_hcompress(stream(2, 2, 0, 0, {0, 0, 0}, {}), 2, 2, 2, 16, false); },
                             "HCOMPRESS input_nybble: stream exhausted");
    // Planes 1 and 0 of quadrant 1: 0xF + the code of 0, then 0xF and only
    // two bits left for the next code.
    expect_error<ValueError>([] { decode_hcompress(stream(2, 2, 0, 0, {2, 0, 0}, {0xFF, 0xBC}), 2, 2, 2, 16, false); },
                             "HCOMPRESS input_nbits: stream exhausted");
    // 0xF, then code bits 11 at the end of the byte: the code needs more.
    expect_error<ValueError>([] { decode_hcompress(stream(2, 2, 0, 0, {1, 0, 0}, {0xFE}), 2, 2, 2, 16, false); },
                             "HCOMPRESS input_bit: stream exhausted");
    // A 6x6 direct plane of quadrant 1 (3x3 -> 2x2 map = 4 nybbles) cut short.
    expect_error<ValueError>([] { decode_hcompress(stream(6, 6, 0, 0, {1, 0, 0}, {0x0F}), 6, 6, 2, 16, false); },
                             "HCOMPRESS input_nnybble: stream exhausted");
    // A set coefficient needs a sign bit that is missing.
    expect_error<ValueError>([] { decode_hcompress(stream(4, 4, 0, 0, {1, 0, 0}, {0x07, 0x00}), 4, 4, 2, 16, false); },
                             "HCOMPRESS input_bit: stream exhausted");
}

TEST(ZimageHcompress, BitPlaneCountBeyondTheCoefficientWidthIsRefused) {
    // The bits of a 32-bit coefficient are numbered 0 to 31, so a 33rd plane would have no place
    // to go. The second case puts the excess in the last count, which shows that the first is not
    // the only one checked.
    expect_error<ValueError>([] { decode_hcompress(stream(2, 2, 0, 0, {33, 0, 0}, {0x00}), 2, 2, 2, 16, false); },
                             "HCOMPRESS: bit-plane count 33 exceeds the 32-bit coefficient width");
    expect_error<ValueError>([] { decode_hcompress(stream(2, 2, 0, 0, {0, 0, 65}, {0x00}), 2, 2, 4, 32, false); },
                             "HCOMPRESS: bit-plane count 65 exceeds the 64-bit coefficient width");
}

}  // namespace
