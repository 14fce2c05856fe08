// Hostile tile streams, one table over every decoder: truncation at every
// length, trailing bytes, wrong declared sizes, empty payloads, streams that
// would expand past their bound, and random corruption. Each must give the
// right pixels or a ValueError: never a crash, another exception type, an
// output of the wrong size, or an allocation beyond the declared tile.
#include <functional>

#include "test_zimage_util.h"
#include "zimage/gzip.h"
#include "zimage/hcompress.h"
#include "zimage/plio.h"
#include "zimage/rice.h"

using namespace zimage_test;
using common::ValueError;

namespace {

// What a valid stream must do when the declared pixel count is off by one. Either leaves the
// result open, and the test then checks just that it is a clean refusal or an output of the
// declared size.
enum class Outcome { Error, Decodes, Either };

// One row of the table that each parameterised test runs over. The decode function takes the bytes
// and the declared pixel count and fixes the other parameters itself, so decoders with different
// signatures can be called alike. The name becomes part of a test name, so it must keep to
// letters, digits and underscores.
struct Codec {
    std::string name;
    std::vector<uint8_t> stream;  // a valid stream of n pixels
    uint64_t n;
    size_t width;                 // bytes per decoded pixel
    std::function<std::vector<uint8_t>(std::span<const uint8_t>, uint64_t)> decode;
    Outcome more_pixels;          // declared size n + 1
    Outcome fewer_pixels;         // declared size n - 1
};

std::vector<Codec> codecs() {
    std::vector<Codec> out;
    // 24 x 20 is 480 pixels, the shape the HCOMPRESS rows use; the other codecs see the same
    // pixels as a flat run.
    const auto pixels16 = noisy_ints(24 * 20, 1000, 40, 0, 32767, 99);
    const auto be16 = be_bytes(pixels16, 2);
    const uint64_t n = pixels16.size();
    for (uint32_t bytepix : {1u, 2u, 4u}) {
        const auto be = be_bytes(pixels16, bytepix);
        out.push_back({"rice_bytepix" + std::to_string(bytepix), zimage::rice::encode_rice(be, n, bytepix, 32), n,
                       bytepix,
                       [bytepix](std::span<const uint8_t> d, uint64_t k) {
                           return zimage::rice::decode_rice(d, k, bytepix, 32, static_cast<int32_t>(8 * bytepix));
                       },
                       // one more pixel may find a low-entropy code in the final byte's padding
                       Outcome::Either, Outcome::Decodes});
    }
    {
        // 8-byte samples: first value, then split blocks (fs = 2) of 4.
        std::vector<uint8_t> s(8, 0);
        s[7] = 9;
        uint64_t acc = 0;
        int nacc = 0;
        // Appends the low bits of v, highest first, and emits a byte whenever eight have gathered.
        // Bits left over stay in acc until the padding step after the loop.
        auto put = [&](uint64_t v, int bits) {
            for (int i = bits - 1; i >= 0; --i) {
                acc = (acc << 1) | ((v >> i) & 1);
                if (++nacc == 8) {
                    s.push_back(static_cast<uint8_t>(acc));
                    acc = 0;
                    nacc = 0;
                }
            }
        };
        for (int block = 0; block < 10; ++block) {
            // The 6-bit field holds fs + 1, so 3 stands for fs = 2 and each code ends in two low
            // bits.
            put(3, 6);
            for (int k = 0; k < 4; ++k) put(0b101, 3);  // no zeros, the 1 bit, low bits 01: m = 1
        }
        // Ten blocks of 6 + 4 x 3 bits are 180 bits, or 22 bytes and 4 bits, so the last byte gets
        // 4 zero bits. Pixel 41 would open a new block and need 6 bits, which is why one more
        // pixel is an error for this row.
        if (nacc > 0) s.push_back(static_cast<uint8_t>(acc << (8 - nacc)));
        out.push_back({"rice_bytepix8", s, 40, 8,
                       [](std::span<const uint8_t> d, uint64_t k) { return zimage::rice::decode_rice(d, k, 8, 4, 64); },
                       Outcome::Error, Outcome::Decodes});
    }
    // A gzip member has to decompress to exactly the declared size, so one pixel more and one
    // pixel fewer are both refused.
    out.push_back({"gzip1", zimage::gzip::gzip_compress(be16, "GZIP_1", std::nullopt), n, 2,
                   [](std::span<const uint8_t> d, uint64_t k) { return zimage::gzip::decode_gzip1(d, k, 2); },
                   Outcome::Error, Outcome::Error});
    out.push_back({"gzip2", zimage::gzip::encode_gzip2(be16, 2, std::nullopt), n, 2,
                   [](std::span<const uint8_t> d, uint64_t k) { return zimage::gzip::decode_gzip2(d, k, 2); },
                   Outcome::Error, Outcome::Error});
    std::vector<int64_t> mask(n);
    // Runs of 13 with every fourth one zero, and values that step up each 50 pixels. At i = 100,
    // 100 / 13 is 7 and 7 % 4 is 3, so the pixel is 1 + 2 = 3.
    for (size_t i = 0; i < n; ++i) mask[i] = (i / 13) % 4 == 0 ? 0 : static_cast<int64_t>(1 + (i / 50) % 9);
    out.push_back({"plio", zimage::plio::encode_plio(be_bytes(mask, 2), n, 2, 16), n, 2,
                   [](std::span<const uint8_t> d, uint64_t k) { return zimage::plio::decode_plio(d, k, 2, 16); },
                   Outcome::Decodes, Outcome::Decodes});
    out.push_back({"hcompress", zimage::hcompress::encode_hcompress(be16, 24, 20, 2, 16, 0), n, 2,
                   [](std::span<const uint8_t> d, uint64_t k) {
                       // 480 is mapped back to the true 24 x 20 shape. A wrong count becomes a k x
                       // 1 tile, for instance 481 x 1, which disagrees with the sides stored in
                       // the stream.
                       return zimage::hcompress::decode_hcompress(d, k == 480 ? 24 : k, k == 480 ? 20 : 1, 2, 16, false);
                   },
                   Outcome::Error, Outcome::Error});
    out.push_back({"hcompress_smooth_lossy", zimage::hcompress::encode_hcompress(be16, 24, 20, 2, 16, 5), n, 2,
                   [](std::span<const uint8_t> d, uint64_t k) {
                       return zimage::hcompress::decode_hcompress(d, k == 480 ? 24 : k, k == 480 ? 20 : 1, 2, 16, true);
                   },
                   Outcome::Error, Outcome::Error});
    // The same pixels as 4-byte integers, which take the decoder through its 64-bit coefficients.
    out.push_back({"hcompress_i64", zimage::hcompress::encode_hcompress(be_bytes(pixels16, 4), 24, 20, 4, 32, 0), n, 4,
                   [](std::span<const uint8_t> d, uint64_t k) {
                       return zimage::hcompress::decode_hcompress(d, k == 480 ? 24 : k, k == 480 ? 20 : 1, 4, 32, false);
                   },
                   Outcome::Error, Outcome::Error});
    return out;
}

// Decodes, accepting only a ValueError or an output of n pixels.
bool decodes_or_refuses(const Codec& c, std::span<const uint8_t> data, uint64_t n, std::string* what = nullptr) {
    // Returns true for an output and false for a ValueError. A wrong size or any other standard
    // exception, such as a failed allocation, is recorded as a test failure here, so callers may
    // ignore the result.
    try {
        const auto out = c.decode(data, n);
        EXPECT_EQ(out.size(), n * c.width) << c.name;
        return true;
    } catch (const ValueError& e) {
        if (what != nullptr) *what = e.what();
        return false;
    } catch (const std::exception& e) {
        ADD_FAILURE() << c.name << ": unexpected exception " << e.what();
        return false;
    }
}

class ZimageHostile : public ::testing::TestWithParam<size_t> {
protected:
    // The table is built again for each test and one row is copied out. Its inputs use fixed
    // seeds, so an index means the same codec each time.
    Codec c = codecs()[GetParam()];
};

TEST_P(ZimageHostile, ValidStreamDecodes) { EXPECT_TRUE(decodes_or_refuses(c, c.stream, c.n)); }

TEST_P(ZimageHostile, EveryTruncationDecodesOrRefuses) {
    size_t refused = 0;
    for (size_t len = 0; len < c.stream.size(); ++len) {
        refused += !decodes_or_refuses(c, std::span(c.stream).first(len), c.n);
    }
    // Only the last few bytes can be padding the decoder never needs.
    EXPECT_GE(refused + 2, c.stream.size());
}

TEST_P(ZimageHostile, TrailingBytesAreIgnored) {
    const auto want = c.decode(c.stream, c.n);
    auto longer = c.stream;
    // The added bytes include 1F 8B and DD 99, the magic of a gzip member and of an HCOMPRESS
    // stream, so they could be mistaken for the start of another stream.
    longer.insert(longer.end(), {0x00, 0xFF, 0x1F, 0x8B, 0xDD, 0x99});
    EXPECT_EQ(c.decode(longer, c.n), want);
}

TEST_P(ZimageHostile, WrongDeclaredSize) {
    const auto full = c.decode(c.stream, c.n);
    const bool more = decodes_or_refuses(c, c.stream, c.n + 1);
    if (c.more_pixels != Outcome::Either) {
        EXPECT_EQ(more, c.more_pixels == Outcome::Decodes);
    }
    if (c.more_pixels == Outcome::Decodes) {
        auto out = c.decode(c.stream, c.n + 1);
        // A stream that ends early but still decodes must leave the real pixels untouched and fill
        // the missing one with zero bytes, not with whatever was in memory.
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(full.size())), full);
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + static_cast<long>(full.size()), out.end()),
                  std::vector<uint8_t>(c.width, 0));
    }
    EXPECT_EQ(decodes_or_refuses(c, c.stream, c.n - 1), c.fewer_pixels == Outcome::Decodes);
    if (c.fewer_pixels == Outcome::Decodes) {
        // With one pixel fewer, the output must be the full decoding cut short by one pixel's
        // width.
        EXPECT_EQ(c.decode(c.stream, c.n - 1), std::vector<uint8_t>(full.begin(), full.end() - static_cast<long>(c.width)));
    }
}

TEST_P(ZimageHostile, EmptyPayloadIsRefused) {
    EXPECT_FALSE(decodes_or_refuses(c, {}, c.n));
    // A single byte is too short for even the first value or header of these formats, though it
    // may be a correct first byte.
    EXPECT_FALSE(decodes_or_refuses(c, std::span(c.stream).first(1), c.n));
}

TEST_P(ZimageHostile, RandomCorruptionDecodesOrRefuses) {
    // The seed depends on the codec index alone, so a failing trial can be repeated.
    std::mt19937 rng(static_cast<uint32_t>(GetParam() + 1));
    for (int trial = 0; trial < 3000; ++trial) {
        auto s = c.stream;
        const int flips = 1 + trial % 4;
        for (int f = 0; f < flips; ++f) {
            const size_t at = rng() % s.size();
            // Every third trial overwrites bytes with random values and the others flip single
            // bits, one to four times per trial. Small changes tend to keep the stream plausible
            // enough to get past the first checks. The same spot may be hit twice, so a trial can
            // leave the stream valid.
            s[at] = trial % 3 == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(s[at] ^ (1u << (rng() % 8)));
        }
        decodes_or_refuses(c, s, c.n);
    }
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<uint8_t> junk(1 + rng() % 200);
        for (auto& b : junk) b = static_cast<uint8_t>(rng());
        // Wholly random bytes would mostly fail at the magic, so half the trials keep it and let
        // the junk reach the code behind it.
        if (trial % 2 == 0 && c.stream.size() >= 2) {  // keep the magic / header start
            junk[0] = c.stream[0];
            if (junk.size() > 1) junk[1] = c.stream[1];
        }
        decodes_or_refuses(c, junk, c.n);
    }
}

// The range is taken from the table itself, so a codec added there is tested without a change
// here.
INSTANTIATE_TEST_SUITE_P(Zimage, ZimageHostile, ::testing::Range<size_t>(0, codecs().size()),
                         [](const auto& info) { return codecs()[info.param].name; });

// Streams that would expand far past their bound stop at the bound, and
// declared sizes a stream cannot fill are refused before allocating.
TEST(ZimageHostileExpansion, GzipBombStopsAtTheExpectedSize) {
    // 64 MiB of zeros shrink to under 100000 bytes, while the caller below declares 50 x 2 = 100
    // bytes. Decoding has to stop as soon as that limit is passed.
    const auto bomb = zimage::gzip::gzip_compress(std::vector<uint8_t>(64 << 20, 0), "GZIP_1", 9u);
    ASSERT_LT(bomb.size(), 100000u);
    expect_error<ValueError>([&] { zimage::gzip::decode_gzip1(bomb, 50, 2); },
                             "GZIP decode: expected 100 decompressed bytes, got more than 100");
    // 2^40 pixels of 4 bytes are 4398046511104 bytes. DEFLATE expands by roughly 1032 to 1 at
    // most, so the length of the stream alone shows that the claim cannot be met.
    expect_error_prefix<ValueError>([&] { zimage::gzip::decode_gzip1(bomb, uint64_t{1} << 40, 4); },
                                    "GZIP decode: expected 4398046511104 decompressed bytes, more than a ");
}

TEST(ZimageHostileExpansion, HugeDeclaredTilesAreRefusedBeforeAllocating) {
    const std::vector<uint8_t> tiny = {0, 0, 0, 0};
    expect_error<ValueError>([&] { zimage::rice::decode_rice(tiny, uint64_t{1} << 40, 2, 32, 16); },
                             "RICE decode: unexpected end of stream reading fs");
    // With this count the byte size of the output does not fit in 64 bits, yet the refusal must
    // still be the ordinary end of the stream.
    expect_error<ValueError>([&] { zimage::rice::decode_rice(tiny, UINT64_MAX, 2, 1, 64); },
                             "RICE decode: unexpected end of stream reading fs");
    const auto s = zimage::hcompress::encode_hcompress(std::vector<uint8_t>(8), 2, 2, 2, 16, 0);
    // 2^32 x 2^32 is 2^64, one more than 64 bits can hold. The message shows the product held at
    // 2^64 - 1; had it wrapped to 0, the comparison would have been made with a meaningless size.
    expect_error<ValueError>([&] { zimage::hcompress::decode_hcompress(s, uint64_t{1} << 32, uint64_t{1} << 32, 2, 16, false); },
                             "HCOMPRESS: tile dims 2x2 disagree with allocated buffer 18446744073709551615");
}

}  // namespace
