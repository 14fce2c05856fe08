// PLIO_1: the instruction words the encoder writes, round trips, the two
// header forms, and the refusals.
#include "test_zimage_util.h"
#include "zimage/plio.h"

using namespace zimage_test;
using common::ValueError;
using zimage::plio::decode_plio;
using zimage::plio::encode_plio;

namespace {

// Joins bytes in pairs, high byte first. The condition i + 1 < size leaves out a last unpaired
// byte.
std::vector<int16_t> words_of(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> w;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) w.push_back(static_cast<int16_t>((bytes[i] << 8) | bytes[i + 1]));
    return w;
}

// Words are given as int so that both -100 and 0x9000 can be written plainly. The step through
// uint16_t keeps the low 16 bits, so 0x9000 is stored as -28672.
std::vector<uint8_t> stream_of(const std::vector<int>& words) {
    std::vector<int16_t> w;
    for (int x : words) w.push_back(static_cast<int16_t>(static_cast<uint16_t>(x)));
    return zimage::plio::shorts_to_be_bytes(w);
}

// The words after the 7-word header, as unsigned values.
std::vector<int> instructions(const std::vector<uint8_t>& stream) {
    std::vector<int> out;
    const auto w = words_of(stream);
    for (size_t i = 7; i < w.size(); ++i) out.push_back(static_cast<uint16_t>(w[i]));
    return out;
}

// Sets zbitpix to the width that matches bytepix and widens the result to int64_t, so one expected
// vector serves every width. One-byte pixels are read as unsigned, giving 0 to 255.
std::vector<int64_t> decode_ints(const std::vector<uint8_t>& stream, size_t n, uint32_t bytepix) {
    const auto out = decode_plio(stream, n, bytepix, static_cast<int32_t>(8 * bytepix));
    std::vector<int64_t> v;
    switch (bytepix) {
        case 1: for (auto x : out) v.push_back(x); break;
        case 2: for (auto x : native_values<int16_t>(out)) v.push_back(x); break;
        default: for (auto x : native_values<int32_t>(out)) v.push_back(x); break;
    }
    return v;
}

// The encoder takes pixels high byte first, while the decoder's output is read back in native
// order by decode_ints; a round trip therefore crosses two byte orders.
std::vector<uint8_t> encode_ints(const std::vector<int64_t>& pixels, uint32_t bytepix) {
    return encode_plio(be_bytes(pixels, bytepix), pixels.size(), bytepix, static_cast<int32_t>(8 * bytepix));
}

TEST(ZimagePlio, HeaderAndRunsOfZerosThenValues) {
    const auto s = encode_ints({0, 0, 0, 5, 5}, 2);
    // The header gives its own length, 7, and the total length, 10. The current value starts at 1:
    // 0x2004 raises it by 4 to 5, 0x0003 writes three zeros and 0x4002 writes two pixels of 5.
    EXPECT_EQ(words_of(s), (std::vector<int16_t>{0, 7, -100, 10, 0, 0, 0, 0x2004, 0x0003, 0x4002}));
}

TEST(ZimagePlio, InstructionWordsOfTheDocumentedCases) {
    struct Case {
        std::vector<int64_t> pixels;
        uint32_t bytepix;
        std::vector<int> words;
    };
    // A run count has 12 bits, so 4095 is the longest run. Here 4095 zeros and the value would
    // need a count of 4096, which forces two words, 0x0FFF and 0x4001.
    std::vector<int64_t> zeros4095_one(4095, 0);
    zeros4095_one.push_back(1);
    // One zero fewer makes the count exactly 4095, so zeros and value fit in the single word
    // 0x5FFF.
    std::vector<int64_t> zeros4094_one(4094, 0);
    zeros4094_one.push_back(1);
    // The top four bits select the operation. 0x5003 is two zeros and then one value; 0x6002
    // raises the value from 1 to 3 and writes one pixel. 5000 takes two words, 0x1388 and 0x0001:
    // 0x388 is 904, and 904 + 1 * 4096 = 5000. Long runs are split, as in 10000 = 4095 + 4095 +
    // 0x712 (1810).
    const Case cases[] = {
        {{0, 0, 7, 0}, 2, {0x2006, 0x5003, 0x0001}},
        {{3, 9}, 1, {0x6002, 0x6006}},
        {{1, 5000, 1}, 4, {0x4001, 0x1388, 0x0001, 0x4001, 0x1001, 0x0000, 0x4001}},
        {zeros4095_one, 2, {0x0FFF, 0x4001}},
        {zeros4094_one, 2, {0x5FFF}},
        {std::vector<int64_t>(5000, 0), 2, {0x0FFF, 0x0389}},
        {std::vector<int64_t>(10000, 7), 2, {0x2006, 0x4FFF, 0x4FFF, 0x4712}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pixels.size());
        const auto s = encode_ints(c.pixels, c.bytepix);
        EXPECT_EQ(instructions(s), c.words);
        EXPECT_EQ(decode_ints(s, c.pixels.size(), c.bytepix), c.pixels);
    }
}

TEST(ZimagePlio, EmptyTileIsTheHeaderAlone) {
    EXPECT_EQ(words_of(encode_plio({}, 0, 2, 16)), (std::vector<int16_t>{0, 7, -100, 7, 0, 0, 0}));
    EXPECT_TRUE(decode_plio(stream_of({0, 7, -100, 7, 0, 0, 0}), 0, 2, 16).empty());
}

TEST(ZimagePlio, RoundTripsEveryWidth) {
    for (uint32_t bytepix : {1u, 2u, 4u}) {
        // The four-byte limit is 2^27 - 1 and not the int32 maximum: a value is set from 12 low
        // bits and a second word, and 32767 * 4096 + 4095 = 134217727.
        const int64_t hi = bytepix == 1 ? 255 : bytepix == 2 ? 32767 : zimage::plio::kMaxValue;
        std::vector<std::vector<int64_t>> tiles = {
            {0}, {hi}, std::vector<int64_t>(999, 0), std::vector<int64_t>(777, hi),
            random_ints(3001, 0, hi, 5),
        };
        std::vector<int64_t> masky(4000);
        // Each stretch of 111 pixels has 37 zeros and then 74 pixels of one value, which cycles
        // through 0, 1, 2, 3. Pixels 148 to 221 are 1, for example, as in a mask with flat
        // regions.
        for (size_t i = 0; i < masky.size(); ++i) masky[i] = (i / 37) % 3 == 0 ? 0 : static_cast<int64_t>((i / 111) % 4);
        tiles.push_back(masky);
        for (const auto& t : tiles) {
            SCOPED_TRACE(std::to_string(bytepix) + " " + std::to_string(t.size()));
            EXPECT_EQ(decode_ints(encode_ints(t, bytepix), t.size(), bytepix), t);
        }
    }
}

TEST(ZimagePlio, LongStreamRecordsItsLengthInTwoWords) {
    const auto pixels = random_ints(40000, 0, 3, 9);  // about 30000 instruction words
    const auto s = encode_ints(pixels, 2);
    const auto w = words_of(s);
    // The stream has to be longer than a signed 16-bit word can count, or the second length word
    // would not be exercised.
    ASSERT_GT(w.size(), 32768u);
    // Word 4 counts units of 32768: a length of 33000 is 232 + 32768 * 1.
    EXPECT_EQ(static_cast<uint16_t>(w[3]) + 32768u * static_cast<uint16_t>(w[4]), w.size());
    EXPECT_EQ(decode_ints(s, pixels.size(), 2), pixels);
}

TEST(ZimagePlio, ShortHeaderFormStartsAtWordThree) {
    // word 2 > 0: stream length 6, instructions from word 3.
    const auto s = stream_of({0, 0, 6, 0x2004, 0x0002, 0x4002, 0, 0});
    // 0x2004 makes the value 5, 0x0002 writes two zeros and 0x4002 two fives. The two words after
    // length 6 must stay unread, since a 0 there would be refused as a zero-length run.
    EXPECT_EQ(decode_ints(s, 4, 2), (std::vector<int64_t>{0, 0, 5, 5}));
}

TEST(ZimagePlio, UnreachedPixelsStayZeroAndWordsPastTheLengthAreIgnored) {
    // Length 8 ends the stream after 0x4002. Reading on would let 0x4FFF fill the remaining
    // pixels.
    const auto s = stream_of({0, 7, -100, 8, 0, 0, 0, 0x4002, 0x4FFF});
    // The two ones come from the starting value 1, as no instruction sets it.
    EXPECT_EQ(decode_ints(s, 5, 1), (std::vector<int64_t>{1, 1, 0, 0, 0}));
}

TEST(ZimagePlio, EncoderRefusals) {
    // 134217728 is 2^27, the first value too large. The message gives the index of the pixel as
    // well as its value.
    expect_error<ValueError>([] { encode_ints({0, 134217728}, 4); },
                             "PLIO_1 encode: pixel 1 = 134217728 exceeds the PLIO maximum of 134217727 (2^27 - 1)");
    // Two pixels are negative, and the first one is reported.
    expect_error<ValueError>([] { encode_ints({1, 2, -1, -2}, 2); },
                             "PLIO_1 encode: pixel 2 = -1 is negative; PLIO is only defined for non-negative integer masks");
    // Bytepix 8 is unsupported as well, so this also fixes the order of the checks: ZBITPIX is
    // reported first.
    expect_error<ValueError>([] { encode_plio(std::vector<uint8_t>(8), 1, 8, 64); },
                             "PLIO_1 encode: unsupported ZBITPIX 64 (must be 8/16/32; PLIO is integer-only and has no "
                             "64-bit variant)");
    expect_error<ValueError>([] { encode_plio(std::vector<uint8_t>(3), 1, 3, 16); },
                             "PLIO_1 encode: unsupported bytepix 3 (must be 1/2/4)");
    expect_error<ValueError>([] { encode_plio(std::vector<uint8_t>(3), 2, 2, 16); },
                             "PLIO_1 encode: input length 3 != n_pixels * bytepix (4)");
    // Each width is allowed by itself and the input length is right, so only the disagreement
    // between the two is left to refuse.
    expect_error<ValueError>([] { encode_plio(std::vector<uint8_t>(4), 1, 4, 16); },
                             "PLIO_1 encode: bytepix/zbitpix mismatch (bytepix=4, zbitpix=16)");
}

TEST(ZimagePlio, DecoderRefusals) {
    // A valid stream of two ones, so the refusals that use it come from the arguments alone.
    const auto ok = stream_of({0, 7, -100, 8, 0, 0, 0, 0x4002});
    expect_error<ValueError>([&] { decode_plio(ok, 2, 2, 64); }, "PLIO_1: unsupported ZBITPIX 64 (must be 8, 16, or 32)");
    expect_error<ValueError>([&] { decode_plio(ok, 2, 8, 16); }, "PLIO_1: unsupported bytepix 8 (must be 1, 2, or 4)");
    expect_error<ValueError>([&] { decode_plio(std::vector<uint8_t>(15), 2, 2, 16); },
                             "PLIO_1: compressed payload is 15 bytes (must be even \xE2\x80\x94 stream is i16 shorts)");
    expect_error<ValueError>([&] { decode_plio(std::vector<uint8_t>(12), 2, 2, 16); },
                             "PLIO_1: header truncated (need 7 shorts, got 6)");
    expect_error<ValueError>([] { decode_plio(stream_of({0, 7, -100, 9, 0, 0, 0, 0x4002}), 2, 2, 16); },
                             "PLIO_1: header claims 9 shorts but only 8 are present");
    expect_error<ValueError>([] { decode_plio(stream_of({0, 9, -100, 8, 0, 0, 0, 0x4002}), 2, 2, 16); },
                             "PLIO_1: header offset 9 is past stream end 8");
    // The second length word counts units of 32768, so -1 there turns the length into 8 - 32768 =
    // -32760.
    expect_error<ValueError>([] { decode_plio(stream_of({0, 7, -100, 8, -1, 0, 0, 0x4002}), 2, 2, 16); },
                             "PLIO_1: negative computed stream length");
    expect_error<ValueError>([] { decode_plio(stream_of({0, -7, -100, 8, 0, 0, 0, 0x4002}), 2, 2, 16); },
                             "PLIO_1: negative header data-offset");
    // The first instruction is valid, so the unknown one is met at index 8, counted from the start
    // of the stream and not from the end of the header.
    expect_error<ValueError>([] { decode_plio(stream_of({0, 7, -100, 9, 0, 0, 0, 0x4001, 0x8000}), 2, 2, 16); },
                             "PLIO_1: unknown opcode 8 at word index 8");
    // 0x1005 holds only the low 12 bits of a value and needs another word for the high part.
    expect_error<ValueError>([] { decode_plio(stream_of({0, 7, -100, 8, 0, 0, 0, 0x1005}), 2, 2, 16); },
                             "PLIO_1: SH opcode at end of stream (no following data word)");
}

// A run of length 0 is refused: a zeros-then-value run of 0 would place its
// pixel before the run (before the first pixel of the tile, at the start).
TEST(ZimagePlio, ZeroLengthRunsAreRefused) {
    // These are the three run operations 0, 4 and 5 with a count of zero in the low 12 bits. The
    // shift by 12 below recovers the operation number for the message.
    for (int opcode_word : {0x0000, 0x4000, 0x5000}) {
        SCOPED_TRACE(opcode_word);
        expect_error<ValueError>([&] { decode_plio(stream_of({0, 7, -100, 8, 0, 0, 0, opcode_word}), 3, 2, 16); },
                                 "PLIO_1: zero-length run (opcode " + std::to_string(opcode_word >> 12) +
                                     ") at word index 7");
    }
}

TEST(ZimagePlio, WidthMismatchIsReportedAfterTheStreamDecodes) {
    // The stream is valid, and widths 4 and 16 are each accepted alone, so the mismatch surfaces
    // only when the decoded values are cast.
    const auto s = encode_ints({1, 2, 3}, 2);
    expect_error<ValueError>([&] { decode_plio(s, 3, 4, 16); },
                             "PLIO_1 cast i32\xE2\x86\x92target: unsupported (bytepix=4, zbitpix=16)");
    // With the same mismatch and a bad instruction, the instruction is reported, which shows that
    // decoding comes before the cast.
    const auto bad = stream_of({0, 7, -100, 8, 0, 0, 0, 0x9000});
    expect_error<ValueError>([&] { decode_plio(bad, 3, 4, 16); }, "PLIO_1: unknown opcode 9 at word index 7");
}

}  // namespace
