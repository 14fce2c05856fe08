// RICE_1: round trips over every sample width, the stream layout, the
// sample widths of the output, long unary runs and the refusals.
#include <limits>

#include "test_zimage_util.h"
#include "zimage/rice.h"

using namespace zimage_test;
using zimage::rice::decode_rice;
using zimage::rice::encode_rice;
using common::NotImplementedError;
using common::ValueError;

namespace {

// Most-significant-bit-first bit packer for hand-made streams.
struct Bits {
    std::vector<uint8_t> bytes;
    // Starting at 8 marks the last byte as full, so the first bit put opens a new byte and an
    // unused packer stays empty. Bits not yet written in the last byte are 0, which pads a
    // finished stream.
    int used = 8;
    void put(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (used == 8) {
                bytes.push_back(0);
                used = 0;
            }
            if ((v >> i) & 1u) bytes.back() |= static_cast<uint8_t>(0x80u >> used);
            ++used;
        }
    }
    // Goes through put one bit at a time because a single put shifts a 64-bit value by up to n -
    // 1, which is only defined for n up to 64, while the tests need runs of 1500 zeros.
    void zeros(uint64_t n) {
        for (uint64_t i = 0; i < n; ++i) put(0, 1);
    }
};

std::vector<int64_t> decode_ints(const std::vector<uint8_t>& stream, size_t n, uint32_t bytepix, uint32_t blocksize,
                                 int32_t zbitpix) {
    const auto out = decode_rice(stream, n, bytepix, blocksize, zbitpix);
    // native_values drops a trailing partial sample, so the byte count is checked here before the
    // conversion can hide a wrong length.
    EXPECT_EQ(out.size(), n * static_cast<size_t>(zbitpix / 8));
    std::vector<int64_t> v;
    switch (zbitpix) {
        case 8: for (auto x : native_values<int8_t>(out)) v.push_back(x); break;
        case 16: for (auto x : native_values<int16_t>(out)) v.push_back(x); break;
        case 32: for (auto x : native_values<int32_t>(out)) v.push_back(x); break;
        default: for (auto x : native_values<int64_t>(out)) v.push_back(x); break;
    }
    return v;
}

// Values of a bytepix-wide signed type as the decoder returns them.
std::vector<int64_t> as_signed(const std::vector<int64_t>& v, uint32_t bytepix) {
    std::vector<int64_t> out;
    // be_bytes keeps only the low bytepix bytes, so an input such as 255 comes back as -1 at
    // bytepix 1 but stays 255 at 2 and 4. Casting the expected pixels the same way makes them
    // comparable.
    for (int64_t x : v) {
        switch (bytepix) {
            case 1: out.push_back(static_cast<int8_t>(x)); break;
            case 2: out.push_back(static_cast<int16_t>(x)); break;
            default: out.push_back(static_cast<int32_t>(x)); break;
        }
    }
    return out;
}

// The maker takes the sample width so that one pattern can reach the limits of each width. The
// captureless lambdas below convert to this plain function pointer.
struct Pattern {
    const char* name;
    std::vector<int64_t> (*make)(uint32_t bytepix);
};

int64_t lo_of(uint32_t bp) { return bp == 1 ? -128 : bp == 2 ? -32768 : std::numeric_limits<int32_t>::min(); }
int64_t hi_of(uint32_t bp) { return bp == 1 ? 127 : bp == 2 ? 32767 : std::numeric_limits<int32_t>::max(); }

const Pattern kPatterns[] = {
    {"one_pixel", [](uint32_t bp) { return std::vector<int64_t>{hi_of(bp)}; }},
    {"two_pixels", [](uint32_t bp) { return std::vector<int64_t>{lo_of(bp), hi_of(bp)}; }},
    {"all_zero", [](uint32_t) { return std::vector<int64_t>(1000, 0); }},
    {"constant", [](uint32_t bp) { return std::vector<int64_t>(333, lo_of(bp) + 7); }},
    {"alternating_extremes",
     [](uint32_t bp) {
         std::vector<int64_t> v(257);
         // Each step spans the whole range, so the difference does not fit the sample: at bytepix
         // 1, 127 - (-128) = 255, which is -1 modulo 256. The round trip holds only if the decoder
         // adds differences modulo the sample width.
         for (size_t i = 0; i < v.size(); ++i) v[i] = i % 2 ? hi_of(bp) : lo_of(bp);
         return v;
     }},
    {"unsigned_bytes_0_255",
     [](uint32_t) {
         std::vector<int64_t> v(101);
         for (size_t i = 0; i < v.size(); ++i) v[i] = i % 2 ? 255 : 0;
         return v;
     }},
    {"noise", [](uint32_t bp) { return noisy_ints(4099, 0, bp == 1 ? 10 : 300, lo_of(bp), hi_of(bp), 7); }},
    {"full_range_random", [](uint32_t bp) { return random_ints(1001, lo_of(bp), hi_of(bp), 11); }},
    {"ramp_with_spikes",
     [](uint32_t bp) {
         std::vector<int64_t> v(5000);
         // Spikes fall on pixels 0, 997, 1994 and so on. Halving the maximum leaves room for the
         // ramp: at bytepix 1 the largest sum is 63 + 47 = 110, still below 127.
         for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int64_t>(i % 50) + (i % 997 == 0 ? hi_of(bp) / 2 : 0);
         return v;
     }},
};

// The tuple holds bytepix, blocksize and an index into kPatterns, in that order; the test body and
// the name generator both rely on it.
class ZimageRiceRoundTrip : public ::testing::TestWithParam<std::tuple<uint32_t, uint32_t, size_t>> {};

TEST_P(ZimageRiceRoundTrip, DecodesToTheEncodedPixels) {
    const auto [bytepix, blocksize, pattern] = GetParam();
    const std::vector<int64_t> pixels = kPatterns[pattern].make(bytepix);
    const auto stream = encode_rice(be_bytes(pixels, bytepix), pixels.size(), bytepix, blocksize);
    // The output width equals the sample width here, so nothing is widened or cut; conversions
    // between widths have their own test below.
    EXPECT_EQ(decode_ints(stream, pixels.size(), bytepix, blocksize, static_cast<int32_t>(8 * bytepix)),
              as_signed(pixels, bytepix))
        << kPatterns[pattern].name;
}

// Block size 1 gives each pixel its own code, 7 leaves a partial last block in most patterns, and
// 100000 is longer than the longest pattern (5000 pixels), so the tile becomes one short block.
INSTANTIATE_TEST_SUITE_P(Zimage, ZimageRiceRoundTrip,
                         ::testing::Combine(::testing::Values(1u, 2u, 4u), ::testing::Values(1u, 7u, 32u, 100000u),
                                            ::testing::Range<size_t>(0, std::size(kPatterns))),
                         [](const auto& info) {
                             // Test names must be unique and limited to letters, digits and
                             // underscores, so pattern names have to keep to that as well. An
                             // example is bytepix2_block7_noise.
                             return "bytepix" + std::to_string(std::get<0>(info.param)) + "_block" +
                                    std::to_string(std::get<1>(info.param)) + "_" +
                                    kPatterns[std::get<2>(info.param)].name;
                         });

TEST(ZimageRice, OnePixelIsItsBytesAndALowEntropyCode) {
    const auto stream = encode_rice(be_bytes(std::vector<int16_t>{0x1234}), 1, 2, 32);
    // The first pixel is stored as the 16-bit start value and also belongs to the first block,
    // where its difference is 0. That block needs just the 4-bit code 0, padded to one byte.
    EXPECT_EQ(stream, (std::vector<uint8_t>{0x12, 0x34, 0x00}));
}

TEST(ZimageRice, ConstantTileIsTheFirstValueAndOneZeroCodePerBlock) {
    // bytepix 1: 3-bit codes; 100 pixels in blocks of 32 -> 4 codes (12 bits).
    const auto stream = encode_rice(std::vector<uint8_t>(100, 0x05), 100, 1, 32);
    // The 8-bit start value and 12 code bits make 20 bits, which round up to 3 bytes.
    EXPECT_EQ(stream, (std::vector<uint8_t>{0x05, 0x00, 0x00}));
}

TEST(ZimageRice, NoisyBlockIsWrittenRawWithCodeFsmaxPlusOne) {
    std::vector<int64_t> pixels;
    for (int i = 0; i < 8; ++i) pixels.push_back(i % 2 ? 100 : 0);  // mapped differences near 200
    const auto stream = encode_rice(be_bytes(pixels, 1), pixels.size(), 1, 8);
    // Fatal on failure, because the next check reads stream[1].
    ASSERT_GE(stream.size(), 2u);
    EXPECT_EQ(stream[1] >> 5, 7) << "code fsmax + 1 = 7 in 3 bits";
    // After the 1-byte start value come a 3-bit code and eight 8-bit differences, counting the
    // zero difference of the first pixel. That is 67 bits, and adding 7 before dividing by 8
    // rounds up to 9 bytes, 10 in total.
    EXPECT_EQ(stream.size(), 1 + (3 + 8 * 8 + 7) / 8);
}

TEST(ZimageRice, ByteSamplesWithEightBitOutputAreTheInputBytes) {
    std::vector<uint8_t> bytes(256);
    // The factor 37 is odd, so the 256 products modulo 256 are all different and every byte value
    // occurs exactly once.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    const auto stream = encode_rice(bytes, bytes.size(), 1, 32);
    EXPECT_EQ(decode_rice(stream, bytes.size(), 1, 32, 8), bytes);
}

// The running value keeps the stream's sample width; a wider output is its
// sign extension, a narrower one its low bits.
TEST(ZimageRice, OutputSamplesAreTheSampleWidthValueSignExtendedOrCut) {
    const std::vector<int64_t> shorts = {32767, -32768, -1, 0, 12345};
    const auto s16 = encode_rice(be_bytes(shorts, 2), shorts.size(), 2, 32);
    EXPECT_EQ(decode_ints(s16, shorts.size(), 2, 32, 32), shorts);
    EXPECT_EQ(decode_ints(s16, shorts.size(), 2, 32, 64), shorts);
    // The low bytes explain the values: 32767 is 0x7FFF and gives 0xFF = -1, -32768 is 0x8000 and
    // gives 0, and 12345 is 0x3039 and gives 0x39 = 57.
    EXPECT_EQ(decode_ints(s16, shorts.size(), 2, 32, 8), (std::vector<int64_t>{-1, 0, -1, 0, 57}));

    const std::vector<int64_t> bytes = {-128, 127, -1};
    const auto s8 = encode_rice(be_bytes(bytes, 1), bytes.size(), 1, 32);
    EXPECT_EQ(decode_ints(s8, bytes.size(), 1, 32, 16), bytes);

    const std::vector<int64_t> ints = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), -7};
    const auto s32 = encode_rice(be_bytes(ints, 4), ints.size(), 4, 32);
    EXPECT_EQ(decode_ints(s32, ints.size(), 4, 32, 64), ints);
    // The low 16 bits of 0x80000000 are 0 and those of 0x7FFFFFFF are 0xFFFF, read as -1; -7 fits
    // and is unchanged.
    EXPECT_EQ(decode_ints(s32, ints.size(), 4, 32, 16), (std::vector<int64_t>{0, -1, -7}));
}

// A large block with one outlier codes that outlier as a unary run far longer
// than 1024 zeros; it decodes.
TEST(ZimageRice, UnaryRunsLongerThan1024ZerosDecode) {
    std::vector<int64_t> pixels(20000, 0);
    // The step from 0 to 32000 maps to 64000, so a split with fs low bits needs 64000 >> fs zeros,
    // for instance 16000 at fs = 2. The next step, -64000, equals 1536 modulo 65536. The zeros
    // around them keep the best fs for the block small.
    pixels[10000] = 32000;
    pixels[10001] = -32000;
    const auto stream = encode_rice(be_bytes(pixels, 2), pixels.size(), 2, 20000);
    EXPECT_EQ(decode_ints(stream, pixels.size(), 2, 20000, 16), pixels);
}

TEST(ZimageRice, BytesAfterTheLastBlockAreIgnored) {
    const auto pixels = noisy_ints(300, 100, 20, -32768, 32767, 3);
    auto stream = encode_rice(be_bytes(pixels, 2), pixels.size(), 2, 32);
    // The decoder must stop by pixel count, not by the end of the data, so these bytes must
    // neither fail nor change a pixel.
    stream.insert(stream.end(), {0xFF, 0x00, 0xAB});
    EXPECT_EQ(decode_ints(stream, pixels.size(), 2, 32, 16), pixels);
}

// 8-byte samples: 64-bit first value, 6-bit codes, fsmax 53.
TEST(ZimageRice, EightByteSamplesDecode) {
    Bits b;
    b.put(static_cast<uint64_t>(int64_t{-5}), 64);
    b.put(0, 6);                   // block 1 (pixels 0, 1): low entropy
    b.put(54, 6);                  // block 2 (pixels 2, 3): raw
    b.put(uint64_t{1} << 40, 64);  // +2^39
    b.put(3, 64);                  // -2
    b.put(2, 6);                   // block 3 (pixel 4): split, fs = 1
    b.zeros(1500);                 // m = (1500 << 1) | 1 = 3001 -> -1501
    b.put(1, 1);
    b.put(1, 1);
    const int64_t big = int64_t{1} << 39;
    // Pixels 0 and 1 repeat the start value, and each later one adds its difference to the running
    // value: -5 + 2^39, then -2 more, then -1501 more, which gives -1508 + 2^39.
    const std::vector<int64_t> want = {-5, -5, -5 + big, -7 + big, -1508 + big};
    EXPECT_EQ(decode_ints(b.bytes, 5, 8, 2, 64), want);
    std::vector<int64_t> low32;
    // 2^39 has no bits in the low 32, so the cut values are -5, -5, -5, -7 and -1508.
    for (int64_t v : want) low32.push_back(static_cast<int32_t>(v));
    EXPECT_EQ(decode_ints(b.bytes, 5, 8, 2, 32), low32);
}

TEST(ZimageRice, EmptyTileNeedsNoValidParameters) {
    // A count of zero returns before the other arguments are looked at: bytepix 3, block size 0
    // and output width 12 are each refused for a non-empty tile.
    EXPECT_TRUE(decode_rice({}, 0, 3, 0, 12).empty());
    EXPECT_TRUE(encode_rice({}, 0, 8, 0).empty());
}

TEST(ZimageRice, ParameterRefusals) {
    const std::vector<uint8_t> s = {1, 2, 3, 4};
    expect_error<ValueError>([&] { decode_rice(s, 1, 2, 0, 16); }, "RICE decode: BLOCKSIZE must be > 0");
    expect_error<ValueError>([&] { encode_rice(s, 2, 2, 0); }, "RICE encode: BLOCKSIZE must be > 0");
    expect_error<ValueError>([&] { decode_rice(s, 1, 3, 32, 16); }, "unsupported RICE BYTEPIX 3 (must be 1, 2, 4, or 8)");
    expect_error<ValueError>([&] { encode_rice(s, 4, 3, 32); }, "unsupported RICE BYTEPIX 3 (must be 1, 2, 4, or 8)");
    expect_error<ValueError>([&] { decode_rice(s, 1, 2, 32, 12); }, "RICE decode: unsupported ZBITPIX=12");
    expect_error<ValueError>([&] { encode_rice(s, 3, 2, 32); }, "RICE encode: input length 4 != n_pixels * bytepix (6)");
    expect_error<ValueError>([&] { encode_rice(s, UINT64_MAX / 2, 4, 32); },
                             "RICE encode: n_pixels * bytepix overflowed usize");
    expect_error_prefix<NotImplementedError>([&] { encode_rice(std::vector<uint8_t>(8), 1, 8, 32); },
                                             "RICE_1 does not support 64-bit pixels (BYTEPIX=8): ");
    // The call above already proves that the error is thrown and how its message begins; this
    // block looks for the advice further along in the text.
    try {
        encode_rice(std::vector<uint8_t>(8), 1, 8, 32);
    } catch (const NotImplementedError& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find("Use GZIP_2 for i64 imaging data \xE2\x80\x94 typically within ~5% of RICE compression and "
                         "universally readable."),
                  std::string::npos);
    }
}

TEST(ZimageRice, TruncatedStreamsNameWhereTheyEnd) {
    // Two bytes hold only the 16-bit start value; at least one more is needed for a block code.
    // With 8-byte samples the same shortage is reported with the bit reader's general message, as
    // the next check shows.
    expect_error<ValueError>([] { decode_rice(std::vector<uint8_t>{1, 2}, 3, 2, 32, 16); },
                             "RICE decode: input shorter than seed + 1 byte");
    expect_error<ValueError>([] { decode_rice(std::vector<uint8_t>(8, 0), 3, 8, 32, 64); },
                             "RICE decode: unexpected end of compressed stream");
    // 96 pixels in blocks of 32 need three 4-bit codes after the first value.
    expect_error<ValueError>([] { decode_rice(std::vector<uint8_t>{0, 0, 0x00}, 96, 2, 32, 16); },
                             "RICE decode: unexpected end of stream reading fs");

    Bits raw;  // bytepix 1: first value, raw code 7, then only 8 of 16 raw bits
    raw.put(0, 8);
    raw.put(7, 3);
    // These 19 bits are padded to 24. The first pixel's raw value is therefore complete, and the
    // failure comes at the second, which finds 5 bits left instead of 8.
    raw.put(0xAB, 8);
    expect_error<ValueError>([&] { decode_rice(raw.bytes, 2, 1, 32, 8); }, "RICE decode: unexpected end of stream (raw)");

    Bits unary;  // split code fs = 0, then zeros to the end
    unary.put(0, 8);
    unary.put(1, 3);
    unary.zeros(40);
    expect_error<ValueError>([&] { decode_rice(unary.bytes, 2, 1, 32, 8); },
                             "RICE decode: unexpected end of stream (unary)");

    Bits tail;  // split code fs = 5: a 1 bit, then too few low bits
    tail.put(0, 16);
    tail.put(6, 4);
    tail.put(1, 1);
    // The bits add up to 16 + 4 + 1 + 3 = 24, exactly three bytes, so no padding can stand in for
    // the two missing low bits.
    tail.put(1, 3);
    expect_error<ValueError>([&] { decode_rice(tail.bytes, 1, 2, 32, 16); },
                             "RICE decode: unexpected end of stream (rice tail)");
}

TEST(ZimageRice, BitReaderLimits) {
    const std::vector<uint8_t> data = {0xA5, 0x0F};
    zimage::rice::BitReader r(data);
    EXPECT_EQ(r.read_bits(0), 0u);
    // The refused request must not consume anything: the next read still returns the first four
    // bits, 0xA.
    expect_error<ValueError>([&] { r.read_bits(65); }, "RICE BitReader: requested > 64 bits at once");
    EXPECT_EQ(r.read_bits(4), 0xAu);
    // Crosses the byte boundary: the low half of 0xA5 and the high half of 0x0F give 0x50. The
    // next bit is a 1, a unary run of zero length, and the last three bits are 7, which uses up
    // all 16.
    EXPECT_EQ(r.read_bits(8), 0x50u);
    EXPECT_EQ(r.read_unary(), 0u);
    EXPECT_EQ(r.read_bits(3), 7u);
    expect_error<ValueError>([&] { r.read_bits(1); }, "RICE decode: unexpected end of compressed stream");
}

TEST(ZimageRice, ParamsByBytepix) {
    using zimage::rice::rice_params;
    EXPECT_EQ(rice_params(1).bbits, 8u);
    EXPECT_EQ(rice_params(2).fsbits, 4u);
    // The raw code fsmax + 1 has to fit the code field: 26 fits in 5 bits for 4-byte samples, and
    // 54 fits in 6 bits for 8-byte samples.
    EXPECT_EQ(rice_params(4).fsmax, 25u);
    EXPECT_EQ(rice_params(8).fsmax, 53u);
    EXPECT_EQ(rice_params(8).fsbits, 6u);
}

}  // namespace
