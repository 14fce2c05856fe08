// Checksum arithmetic, encoding and cards of the FITS checksum convention.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "checksum/cards.h"
#include "checksum/encoding.h"
#include "checksum/restored_header.h"
#include "checksum/stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The convention's arithmetic written out word by word: high and low 16-bit
// halves summed separately, then folded. The reference for the fast kernel.
uint32_t reference_sum(uint32_t seed, const Bytes& data) {
    // The halves are 64 bits wide so that carries pile up unfolded during the loop: each word adds
    // at most 0xFFFF to either half.
    uint64_t hi = seed >> 16, lo = seed & 0xFFFF;
    for (size_t i = 0; i < data.size(); i += 4) {
        uint8_t w[4] = {0, 0, 0, 0};
        // A tail of one to three bytes is copied into the front of a zeroed word, so it counts as
        // if zeros followed it: AB CD alone adds 0xABCD0000.
        std::memcpy(w, data.data() + i, std::min<size_t>(4, data.size() - i));
        hi += (uint64_t{w[0]} << 8) | w[1];
        lo += (uint64_t{w[2]} << 8) | w[3];
    }
    // One fold can produce a new carry, hence the loop. The carry of the low half goes up into the
    // high half and the carry of the high half wraps round to the low one. Seed 0xFFFF0000 plus
    // the word 0x00010001 gives hi 0x10000 and lo 1, which fold to hi 0 and lo 2.
    while ((hi >> 16) != 0 || (lo >> 16) != 0) {
        // Both new halves are computed from the old pair before either is stored; updating hi in
        // place would fold a wrong carry into lo.
        const uint64_t h = (hi & 0xFFFF) + (lo >> 16);
        const uint64_t l = (lo & 0xFFFF) + (hi >> 16);
        hi = h;
        lo = l;
    }
    return static_cast<uint32_t>((hi << 16) | lo);
}

// The same seed gives the same bytes on every run, because the standard fixes the output of
// mt19937; a failing length can be reproduced from its message.
Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(gen());
    return out;
}

// `chunk` must not be 0, or the offset would stand still. The last piece is cut to what is left,
// and empty data feeds nothing, so the seed comes back.
uint32_t sum_in_chunks(const Bytes& data, size_t chunk, uint32_t seed = 0) {
    checksum::ChecksumStream s(seed);
    for (size_t off = 0; off < data.size(); off += chunk)
        s.feed(data.data() + off, std::min(chunk, data.size() - off));
    return s.finish();
}

// ---------------------------------------------------------------- stream

TEST(ChecksumStream, EightBytesWholeAndSplit) {
    // As big-endian words these are 0x00010002 and 0x00030004, which add to 0x00040006. The pieces
    // of 3, 2 and 3 bytes below split both words, so the stream has to carry pending bytes from
    // one feed to the next.
    const Bytes b = {0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04};
    EXPECT_EQ(checksum::sum_bytes(b), 0x00040006u);
    checksum::ChecksumStream s;
    s.feed(b.data(), 3);
    s.feed(b.data() + 3, 2);
    s.feed(b.data() + 5, 3);
    EXPECT_EQ(s.finish(), 0x00040006u);
}

TEST(ChecksumStream, CarryOutOfBit31ComesBackAtBit0) {
    checksum::ChecksumStream s(0xFFFF0000u);
    // 0xFFFF0000 + 0x00010001 is 0x100000001; the bit that falls off the top is added back at the
    // bottom, giving 2 and not 1.
    const Bytes b = {0x00, 0x01, 0x00, 0x01};
    s.feed(b);
    EXPECT_EQ(s.finish(), 0x00000002u);
    EXPECT_EQ(checksum::ones_complement_add(0xFFFFFFFFu, 1), 1u);
    EXPECT_EQ(checksum::ones_complement_add(0x80000000u, 0x80000000u), 1u);
}

TEST(ChecksumStream, EmptyStreamGivesSeedAndZeroFeedIsNoop) {
    checksum::ChecksumStream s(1234);
    // A null pointer is a legal argument as long as the length is 0.
    s.feed(nullptr, 0);
    s.feed(Bytes{});
    EXPECT_EQ(s.finish(), 1234u);
    EXPECT_EQ(checksum::ChecksumStream().finish(), 0u);
}

TEST(ChecksumStream, NonZeroDataNeverSumsToZero) {
    // Words adding to a multiple of 2^32 - 1 give negative zero.
    const Bytes b = {0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(checksum::sum_bytes(b), 0xFFFFFFFFu);
    EXPECT_EQ(checksum::sum_bytes(Bytes(4096, 0)), 0u);
}

TEST(ChecksumStream, OneMiBOfOnesIsNegativeZeroWholeOrIn2880BytePieces) {
    // This is 262144 words of 0xFFFFFFFF. Adding two of them gives 0x1FFFFFFFE, and the returned
    // carry makes that 0xFFFFFFFF again, so the sum stays put however many follow.
    const Bytes ones(size_t{1} << 20, 0xFF);
    EXPECT_EQ(checksum::sum_bytes(ones), 0xFFFFFFFFu);
    EXPECT_EQ(sum_in_chunks(ones, 2880), 0xFFFFFFFFu);
}

TEST(ChecksumStream, FinishPadsPendingBytesWithZeros) {
    checksum::ChecksumStream s;
    const Bytes b = {0xAB, 0xCD};
    s.feed(b);
    EXPECT_EQ(s.finish(), 0xABCD0000u);
    // finish() leaves the stream usable: more bytes complete the word.
    const Bytes more = {0x12, 0x34};
    s.feed(more);
    EXPECT_EQ(s.finish(), 0xABCD1234u);
}

TEST(ChecksumStream, ArangeDataUnitHasDatasum4950) {
    // int64 big-endian 0..99, padded with zeros to one 2880-byte block.
    Bytes unit(2880, 0);
    for (uint64_t v = 0; v < 100; ++v)
        for (int k = 0; k < 8; ++k) unit[8 * v + k] = static_cast<uint8_t>(v >> (56 - 8 * k));
    // Each value has a zero high word and itself as the low word, so the sum is 0 + 1 + ... + 99 =
    // 4950 with no carry; the 2080 bytes of padding add nothing.
    EXPECT_EQ(checksum::sum_bytes(unit), 4950u);
}

TEST(ChecksumStream, MatchesWordByWordReferenceOnRandomData) {
    // The lengths sit on and beside multiples of 4, 16 and 4096 bytes, where a kernel changes from
    // its block loop to its tail. Length 0 must give back each seed unchanged.
    for (size_t n : {0u, 1u, 2u, 3u, 4u, 15u, 16u, 17u, 63u, 4095u, 4096u, 4100u, 65536u + 7u, 300001u}) {
        const Bytes data = random_bytes(n, static_cast<uint32_t>(n));
        for (uint32_t seed : {0u, 1u, 0xFFFF0000u, 0xFFFFFFFFu, 0x12345678u}) {
            checksum::ChecksumStream s(seed);
            s.feed(data);
            EXPECT_EQ(s.finish(), reference_sum(seed, data)) << "n=" << n << " seed=" << seed;
        }
    }
}

TEST(ChecksumStream, LanesNearSaturationDoNotOverflow) {
    // Every word 0xFFFFFFFE (all lanes close to their maximum), in lengths
    // around the kernel's internal flush points (every 4 KiB).
    for (size_t words : {1023u, 1024u, 1025u, 2048u, 2049u, 262144u + 3u, 1048576u + 1u}) {
        // 1023, 1024 and 1025 words end just before, on and just after 4096 bytes; the largest
        // case is 4 MiB plus one word.
        Bytes data(4 * words);
        for (size_t i = 0; i < data.size(); i += 4) {
            data[i] = data[i + 1] = data[i + 2] = 0xFF;
            data[i + 3] = 0xFE;
        }
        EXPECT_EQ(checksum::sum_bytes(data), reference_sum(0, data)) << "words=" << words;
    }
}

TEST(ChecksumStream, UnalignedStartGivesSameSum) {
    const Bytes data = random_bytes(100000, 7);
    for (size_t off = 1; off < 16; ++off) {
        // The reference gets a copy that starts at the shifted byte, while the stream reads in
        // place from an address moved by 1 to 15 bytes. Words are therefore counted from the first
        // byte fed, not from an aligned address.
        const Bytes part(data.begin() + static_cast<long>(off), data.end());
        checksum::ChecksumStream s;
        s.feed(data.data() + off, data.size() - off);
        EXPECT_EQ(s.finish(), reference_sum(0, part)) << "offset=" << off;
    }
}

TEST(ChecksumStream, VectorKernelMatchesPortableKernel) {
    for (size_t n : {16u, 4096u, 4112u, 1048576u, 1048580u}) {
        Bytes data = random_bytes(n, static_cast<uint32_t>(n) + 1);
        EXPECT_EQ(checksum::sum_bytes(data), checksum::detail::sum_words_portable(data)) << n;
        // The second pass makes nearly every addition carry: all words are 0xFFFFFFFF but the
        // last, which is 0xFFFFFFFE, and that is also the total.
        std::fill(data.begin(), data.end(), 0xFF);
        data.back() = 0xFE;
        EXPECT_EQ(checksum::sum_bytes(data), checksum::detail::sum_words_portable(data)) << n;
    }
}

class ChecksumChunks : public ::testing::TestWithParam<size_t> {};

TEST_P(ChecksumChunks, SumIsIndependentOfChunkBoundaries) {
    // Lengths that do not end on a word boundary, as a heap may not.
    for (size_t n : {size_t{3} * 1048576 + 13, size_t{2880} * 7 + 2}) {
        // The two lengths leave one and two bytes over after the last whole word, so finish() has
        // to pad in each case.
        const Bytes data = random_bytes(n, static_cast<uint32_t>(n));
        const uint32_t expected = reference_sum(0x0BADF00Du, data);
        EXPECT_EQ(sum_in_chunks(data, GetParam(), 0x0BADF00Du), expected) << "n=" << n;
    }
}

// Chunks of 1, 3, 5 and 7 bytes cut through words, 4 and 2880 keep to word boundaries, and 1048577
// hands the shorter input over in a single feed.
INSTANTIATE_TEST_SUITE_P(ChecksumStream, ChecksumChunks,
                         ::testing::Values(size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{7}, size_t{2880},
                                           size_t{1048577}));

TEST(ChecksumStream, FeedZerosEqualsFeedingThatManyZeroBytes) {
    // Before and after the run: every position within a word, and bytes
    // that carry, so that a run completing or not completing the pending
    // word would show.
    for (size_t before = 0; before < 9; ++before) {
        for (uint64_t run : {0, 1, 2, 3, 4, 5, 6, 7, 8, 2879, 2880, 65537}) {
            const Bytes head = random_bytes(before, static_cast<uint32_t>(before) + 7);
            // Five bytes are enough to complete a pending word, which lacks at most three, and
            // still leave something for the next one.
            const Bytes tail = {0xFF, 0xFE, 0xFD, 0xFC, 0xFB};
            // The seed lies just below the top of the range, so that even small words bring a
            // carry round.
            checksum::ChecksumStream fed(0xFFFFFFF0u), skipped(0xFFFFFFF0u);
            fed.feed(head);
            skipped.feed(head);
            fed.feed(Bytes(static_cast<size_t>(run), 0));
            skipped.feed_zeros(run);
            // Comparing here shows the padded state right after the run. Since finish() leaves
            // both streams usable, the tail can then show whether the same number of bytes was
            // pending in each.
            EXPECT_EQ(skipped.finish(), fed.finish()) << before << " " << run;
            fed.feed(tail);
            skipped.feed(tail);
            EXPECT_EQ(skipped.finish(), fed.finish()) << before << " " << run;
        }
    }
}

TEST(ChecksumStream, FeedZerosOfAHeapAHeaderMayDeclareIsInstant) {
    // 2^62 zero bytes: a loop over them would never end. Zero words leave
    // the sum alone; 2^62 + 2 leaves two zero bytes pending before "ab".
    checksum::ChecksumStream s(5);
    s.feed_zeros(uint64_t{1} << 62);
    EXPECT_EQ(s.finish(), 5u);
    s.feed_zeros(2);
    s.feed(std::string_view("ab"));
    // The completed word is 00 00 61 62, so the expected sum is 0x6162 + 5 = 0x6167.
    EXPECT_EQ(s.finish(), 5u + ((uint32_t{'a'} << 8) | 'b'));
}

// -------------------------------------------------------------- encoding

TEST(ChecksumEncoding, PublishedTestVector) {
    // The sum 868229149 is stored in CHECKSUM as the encoding of its complement.
    EXPECT_EQ(checksum::encode_checksum_ascii(868229149u, true), "hcHjjc9ghcEghc9g");
    // Asking for the complement and passing the complemented value are the same thing, so both
    // calls must give one text.
    EXPECT_EQ(checksum::encode_checksum_ascii(~868229149u, false), "hcHjjc9ghcEghc9g");
}

TEST(ChecksumEncoding, ZeroIsThePlaceholder) {
    EXPECT_EQ(checksum::encode_checksum_ascii(0, false), "0000000000000000");
    EXPECT_EQ(checksum::encode_checksum_ascii(0xFFFFFFFFu, true), "0000000000000000");
}

TEST(ChecksumEncoding, OnlyDigitsAndLettersAndComplementRestoresSum) {
    // The encoded characters minus sixteen '0' digits add up (as words) to
    // the encoded value: the property that makes a CHECKSUM card work.
    std::mt19937 gen(42);
    // Besides random values, the list repeats bytes from the edges of the two ASCII runs of
    // punctuation, 0x3A to 0x40 between digits and capitals and 0x5B to 0x60 between capitals and
    // small letters. An encoder must step around these characters.
    std::vector<uint32_t> values = {0, 1, 0xFFFFFFFFu, 0x3A3A3A3Au, 0x5B5B5B5Bu, 0x40404040u, 0x60606060u};
    for (int i = 0; i < 2000; ++i) values.push_back(static_cast<uint32_t>(gen()));
    const std::string zeros(16, '0');
    for (uint32_t v : values) {
        const std::string text = checksum::encode_checksum_ascii(v, false);
        ASSERT_EQ(text.size(), 16u);
        for (char c : text) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << v << " " << text;
        // Undo the rotation, then each column of four characters is one word.
        std::string unrotated = text.substr(1) + text[0];
        // The total is wider than a word and is not folded, so the characters must add up to the
        // value exactly; a carry out of bit 31 would show as a mismatch.
        uint64_t total = 0;
        for (int j = 0; j < 4; ++j)
            for (int i2 = 0; i2 < 4; ++i2)
                total += uint64_t(uint8_t(unrotated[4 * j + i2]) - '0') << (24 - 8 * i2);
        EXPECT_EQ(total, v);
    }
}

TEST(ChecksumEncoding, ParseDatasum) {
    using checksum::parse_datasum;
    EXPECT_EQ(parse_datasum("  1234  "), 1234u);
    EXPECT_EQ(parse_datasum("+7"), 7u);
    EXPECT_EQ(parse_datasum("0"), 0u);
    EXPECT_EQ(parse_datasum("4294967295"), 4294967295u);
    // Leading zeros do not make the number octal.
    EXPECT_EQ(parse_datasum("0004150"), 4150u);
    for (const char* bad : {"4294967296", "99999999999999999999999", "-1", "", "   ", "+", "12a", "1 2", "+-1", "0x10"})
        EXPECT_EQ(parse_datasum(bad), std::nullopt) << bad;
}

// -------------------------------------------- files written by other software

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A fixture that cannot be opened ends the test with its path, instead of passing on as an
    // empty file with no HDUs.
    if (!in) throw std::runtime_error("cannot open " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string card_key(const std::string& card) {
    std::string k = card.substr(0, 8);
    while (!k.empty() && k.back() == ' ') k.pop_back();
    return k;
}

// The integer value of `key`, read the plain way: columns 11 on, up to a
// comment slash.
std::optional<int64_t> int_value(const std::vector<std::string>& cards, const std::string& key) {
    for (const auto& c : cards) {
        // The keyword test comes first because compare() throws for a card shorter than 8
        // characters. Cards without "= " in columns 9 and 10 carry no value and are passed over;
        // the first card that has one wins.
        if (card_key(c) != key || c.compare(8, 2, "= ") != 0) continue;
        std::string v = c.substr(10);
        v = v.substr(0, v.find('/'));
        // Blanks before the number are skipped by stoll, which throws when no number follows, so
        // this is for keywords known to hold integers.
        return std::stoll(v);
    }
    return std::nullopt;
}

// The quoted string value of `key`, trailing blanks removed.
std::optional<std::string> string_value(const std::vector<std::string>& cards, const std::string& key) {
    for (const auto& c : cards) {
        if (card_key(c) != key || c.compare(8, 2, "= ") != 0) continue;
        size_t i = c.find('\'', 10);
        // A card whose value is not quoted ends the search; later cards with the same keyword are
        // not tried.
        if (i == std::string::npos) return std::nullopt;
        std::string out;
        for (++i; i < c.size(); ++i) {
            if (c[i] == '\'') {
                // Two quotes in a row stand for one quote inside the string: 'O''K' reads as O'K.
                // The extra step of `i` skips the second of the pair; a quote on its own closes
                // the value.
                if (i + 1 < c.size() && c[i + 1] == '\'') { out += '\''; ++i; continue; }
                break;
            }
            out += c[i];
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out;
    }
    return std::nullopt;
}

// Byte offsets into the file, each range without its end: the header is [header_start, data_start)
// and the data unit, padding included, [data_start, data_end).
struct RawHdu {
    size_t header_start = 0, data_start = 0, data_end = 0;
    std::vector<std::string> cards;  // 80 columns each, END last
};

// Walks the 2880-byte blocks of a FITS file: each header runs to the end of
// the block holding END, then the padded data unit follows.
std::vector<RawHdu> walk_hdus(const Bytes& file) {
    std::vector<RawHdu> hdus;
    size_t pos = 0;
    // Fewer than 2880 bytes left over end the walk without an error, so a caller that cares must
    // compare the last data_end with the file size.
    while (pos + 2880 <= file.size()) {
        RawHdu h;
        h.header_start = pos;
        bool end = false;
        while (!end) {
            // Checked before each block is read: a header without END would otherwise take the
            // iterators past the end of the buffer.
            if (pos + 2880 > file.size()) throw std::runtime_error("header runs past the end of the file");
            // A block holds 36 cards of 80 bytes. Reading stops at END, so the blank filler after
            // it does not get into `cards`.
            for (size_t c = 0; c < 36 && !end; ++c) {
                std::string card(file.begin() + static_cast<long>(pos + 80 * c),
                                 file.begin() + static_cast<long>(pos + 80 * c + 80));
                end = card_key(card) == "END";
                h.cards.push_back(card);
            }
            // The whole block is skipped even when END comes early in it, because the data unit
            // starts on a block boundary.
            pos += 2880;
        }
        h.data_start = pos;
        uint64_t size = 0;
        const int64_t naxis = int_value(h.cards, "NAXIS").value_or(0);
        if (naxis >= 1) {
            uint64_t prod = 1;
            for (int64_t i = 1; i <= naxis; ++i)
                prod *= static_cast<uint64_t>(std::max<int64_t>(0, int_value(h.cards, "NAXIS" + std::to_string(i)).value_or(0)));
            // BITPIX is negative for floating-point data, hence the absolute value. A header that
            // declares axes but has no BITPIX throws here.
            const uint64_t elem = static_cast<uint64_t>(std::abs(int_value(h.cards, "BITPIX").value())) / 8;
            const int64_t g = int_value(h.cards, "GCOUNT").value_or(1);
            const int64_t p = int_value(h.cards, "PCOUNT").value_or(0);
            // For example, BITPIX 16 with axes of 100 and 10 gives 2 * 1 * (0 + 1000) = 2000
            // bytes, which the next line rounds up to 2880. A GCOUNT below 2 counts as 1 and a
            // negative PCOUNT as 0.
            size = elem * static_cast<uint64_t>(g >= 2 ? g : 1) * (static_cast<uint64_t>(p > 0 ? p : 0) + prod);
            size = (size + 2879) / 2880 * 2880;
        }
        h.data_end = h.data_start + size;
        if (h.data_end > file.size()) throw std::runtime_error("data unit runs past the end of the file");
        pos = h.data_end;
        hdus.push_back(std::move(h));
    }
    return hdus;
}

// Words are counted from `begin`. Summing one range and passing the result as seed for the next
// equals one pass over both, provided the first range is a whole number of 4-byte words, as
// 2880-byte blocks are.
uint32_t sum_range(const Bytes& file, size_t begin, size_t end, uint32_t seed = 0) {
    checksum::ChecksumStream s(seed);
    s.feed(file.data() + begin, end - begin);
    return s.finish();
}

// One HDU of a fixture and the verdicts expected for its two cards; a stored sum that is wrong
// must be found wrong too.
struct FixtureCase {
    const char* file;
    size_t hdu;
    bool datasum_valid;
    bool checksum_valid;
};

class ChecksumFixture : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(ChecksumFixture, StoredSumsAgreeWithRawBytes) {
    const FixtureCase& fc = GetParam();
    const Bytes file = read_file(std::string(SKYLOOM_FIXTURES_DIR) + "/" + fc.file);
    const auto hdus = walk_hdus(file);
    ASSERT_EQ(hdus.size(), 2u);
    ASSERT_EQ(hdus.back().data_end, file.size());
    const RawHdu& h = hdus[fc.hdu];

    const uint32_t datasum = sum_range(file, h.data_start, h.data_end);
    const auto stored = checksum::parse_datasum(string_value(h.cards, "DATASUM").value());
    ASSERT_TRUE(stored.has_value());
    // The outcome of the comparison is tested against the expected verdict, so a case marked
    // invalid fails if the sums happen to agree.
    EXPECT_EQ(datasum == *stored, fc.datasum_valid) << "computed " << datasum << ", stored " << *stored;

    // The whole HDU, header then data, sums to negative zero exactly when
    // CHECKSUM is valid; seeding the data stream with the header sum is the
    // same as summing the two ranges apart.
    const uint32_t header = sum_range(file, h.header_start, h.data_start);
    const uint32_t whole = sum_range(file, h.data_start, h.data_end, header);
    EXPECT_EQ(whole, checksum::ones_complement_add(header, datasum));
    EXPECT_EQ(whole == 0xFFFFFFFFu, fc.checksum_valid) << std::hex << whole;
    EXPECT_EQ(sum_range(file, h.header_start, h.data_end) == 0xFFFFFFFFu, fc.checksum_valid);
}

// The first case has a good DATASUM beside a bad CHECKSUM, which shows that the two verdicts are
// reached separately.
INSTANTIATE_TEST_SUITE_P(ChecksumFixture, ChecksumFixture,
                         ::testing::Values(FixtureCase{"header_conventions.fits", 0, true, false},
                                           FixtureCase{"header_conventions.fits", 1, true, true},
                                           FixtureCase{"checksum_bad_data.fits", 0, false, false},
                                           FixtureCase{"checksum_bad_data.fits", 1, true, true}));

TEST(ChecksumFixture, KnownDatasumValues) {
    const Bytes file = read_file(std::string(SKYLOOM_FIXTURES_DIR) + "/header_conventions.fits");
    const auto hdus = walk_hdus(file);
    EXPECT_EQ(sum_range(file, hdus[0].data_start, hdus[0].data_end), 4150u);
    EXPECT_EQ(sum_range(file, hdus[1].data_start, hdus[1].data_end), 4194305u);
}

TEST(ChecksumFixture, EncodingMatchesCardWrittenByOtherSoftware) {
    // Put the zero-digit placeholder back into the valid CHECKSUM card of
    // HDU 1, sum the header and data, and encode: the stored text must come
    // back character for character.
    Bytes file = read_file(std::string(SKYLOOM_FIXTURES_DIR) + "/header_conventions.fits");
    // Copied out, since the vector of HDUs is a temporary. The offsets stay good afterwards
    // because the change to `file` below keeps its length.
    const RawHdu h = walk_hdus(file)[1];
    size_t card = 0;
    while (card_key(h.cards[card]) != "CHECKSUM") ++card;
    const std::string stored = string_value(h.cards, "CHECKSUM").value();
    ASSERT_EQ(stored.size(), 16u);
    // Within the card the keyword takes bytes 0 to 7, "= " bytes 8 and 9 and the quote byte 10, so
    // the 16 characters start at byte 11.
    const size_t value_at = h.header_start + 80 * card + 11;  // after the opening quote
    std::fill(file.begin() + static_cast<long>(value_at), file.begin() + static_cast<long>(value_at + 16), '0');
    const uint32_t sum = sum_range(file, h.header_start, h.data_end);
    EXPECT_EQ(checksum::encode_checksum_ascii(sum, true), stored);
}

// ----------------------------------------------------------------- cards

using Cards = std::vector<std::string>;

// Header bytes as they lie on disk, built the long way.
Bytes serialize(const Cards& cards) {
    Bytes out;
    for (const auto& c : cards) {
        // Cut first, then fill: after these two steps a card of any length takes exactly 80 bytes.
        std::string card = c.substr(0, 80);
        card.resize(80, ' ');
        out.insert(out.end(), card.begin(), card.end());
    }
    // 36 cards fill 2880 bytes and stay as they are, 37 grow to 5760, and an empty list remains
    // empty.
    out.resize((out.size() + 2879) / 2880 * 2880, ' ');
    return out;
}

// Three cards come before END, so the first card a test adds is expected at index 3.
Cards minimal_header() {
    return {"SIMPLE  =                    T", "BITPIX  =                    8", "NAXIS   =                    0",
            "END"};
}

std::string trimmed(std::string s) {
    // For a string of blanks the search returns npos, and npos + 1 wraps to 0, so everything is
    // erased.
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

TEST(ChecksumCards, HeaderSumEqualsSumOfSerializedBytes) {
    // Short (trimmed) cards, full 80-column cards, an over-long card that is
    // cut, and card counts on both sides of a block boundary.
    for (size_t n : {0u, 1u, 35u, 36u, 37u, 72u, 100u}) {
        Cards cards;
        for (size_t i = 0; i < n; ++i) {
            std::string card = "KEY" + std::to_string(i) + "  = " + std::to_string(i * 7919);
            if (i % 3 == 1) card.resize(80, ' ');
            // Card 2 gets its x's inside the 80 columns as well as beyond them. Card 7 was already
            // filled to 80 by the line above, so all of its x's must be cut off.
            if (i % 5 == 2) card += std::string(90, 'x');
            cards.push_back(card);
        }
        EXPECT_EQ(checksum::header_sum(cards), checksum::sum_bytes(serialize(cards))) << "n=" << n;
    }
}

TEST(ChecksumCards, DatasumCardText) {
    const Cards out = checksum::cards_with_datasum(minimal_header(), 4950, "DATASUM");
    ASSERT_EQ(out.size(), 5u);
    // The digits are filled with blanks to eight characters inside the quotes. The ten digits of
    // the largest sum take two more, and the gap before the slash shrinks by two, which keeps the
    // comments in one column.
    EXPECT_EQ(out[3], "DATASUM = '4950    '           / data unit checksum");
    EXPECT_EQ(out[4], "END");
    EXPECT_EQ(checksum::cards_with_datasum(minimal_header(), 0, "DATASUM")[3],
              "DATASUM = '0       '           / data unit checksum");
    EXPECT_EQ(checksum::cards_with_datasum(minimal_header(), 4294967295u, "DATASUM")[3],
              "DATASUM = '4294967295'         / data unit checksum");
}

TEST(ChecksumCards, NewCardsGoBeforeEndDatasumFirst) {
    const Cards c1 = checksum::cards_with_datasum(minimal_header(), 4950, "DATASUM");
    // DATASUM has to be in place before this call: CHECKSUM covers the header, so any card changed
    // afterwards would make it invalid.
    const Cards c2 = checksum::cards_with_checksum(c1, 4950, "CHECKSUM");
    ASSERT_EQ(c2.size(), 6u);
    EXPECT_EQ(c2[3].substr(0, 8), "DATASUM ");
    EXPECT_EQ(c2[4].substr(0, 11), "CHECKSUM= '");
    // "CHECKSUM= '" is 11 characters and the encoded sum 16, which puts the closing quote at index
    // 27.
    EXPECT_EQ(c2[4].substr(27), "'   / HDU checksum");
    EXPECT_EQ(c2[5], "END");
    // The input list is left as it was.
    EXPECT_EQ(c1.size(), 5u);
}

TEST(ChecksumCards, ChecksumMakesTheHduSumNegativeZero) {
    for (uint32_t datasum : {0u, 1u, 4950u, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        const Cards c1 = checksum::cards_with_datasum(minimal_header(), datasum, "DATASUM");
        const Cards c2 = checksum::cards_with_checksum(c1, datasum, "CHECKSUM");
        EXPECT_EQ(checksum::ones_complement_add(checksum::header_sum(c2), datasum), 0xFFFFFFFFu) << datasum;
        // The same rule checked through serialize(), so that a mistake in header_sum() cannot
        // cancel itself out.
        EXPECT_EQ(checksum::ones_complement_add(checksum::sum_bytes(serialize(c2)), datasum), 0xFFFFFFFFu);
    }
}

TEST(ChecksumCards, SecondChecksumReplacesInPlaceWithSameText) {
    const Cards c1 = checksum::cards_with_datasum(minimal_header(), 4950, "DATASUM");
    const Cards c2 = checksum::cards_with_checksum(c1, 4950, "CHECKSUM");
    const Cards c3 = checksum::cards_with_checksum(c2, 4950, "CHECKSUM");
    // Equal text means that the value already on the card does not enter the new sum; otherwise
    // each update would change it.
    EXPECT_EQ(c3, c2);
    // With other data the card changes but stays where it was.
    const Cards c4 = checksum::cards_with_checksum(c2, 4951, "CHECKSUM");
    ASSERT_EQ(c4.size(), c2.size());
    EXPECT_NE(c4[4], c2[4]);
    EXPECT_EQ(c4[4].substr(0, 8), "CHECKSUM");
}

TEST(ChecksumCards, ExistingCardIsMatchedByExactKeywordIgnoringCase) {
    Cards cards = minimal_header();
    // Neither a longer keyword that starts with DATASUM nor a HISTORY card that mentions it may be
    // taken for the card. The lower-case one is the match, and it is rewritten in capitals where
    // it stands.
    cards.insert(cards.begin() + 3, "DATASUMX= 'keep me '");
    cards.insert(cards.begin() + 4, "datasum = '1       '");
    cards.insert(cards.begin() + 5, "HISTORY DATASUM = '2'");
    const Cards out = checksum::cards_with_datasum(cards, 77, "DATASUM");
    ASSERT_EQ(out.size(), cards.size());
    EXPECT_EQ(out[3], "DATASUMX= 'keep me '");
    EXPECT_EQ(out[4], "DATASUM = '77      '           / data unit checksum");
    EXPECT_EQ(out[5], "HISTORY DATASUM = '2'");
}

TEST(ChecksumCards, OtherKeywordNamesForCompressedHdus) {
    Cards cards = minimal_header();
    cards = checksum::cards_with_datasum(cards, 99, "ZDATASUM");
    cards = checksum::cards_with_checksum(cards, 99, "ZHECKSUM");
    ASSERT_EQ(cards.size(), 6u);
    EXPECT_EQ(cards[3].substr(0, 8), "ZDATASUM");
    EXPECT_EQ(cards[4].substr(0, 8), "ZHECKSUM");
    EXPECT_EQ(checksum::ones_complement_add(checksum::header_sum(cards), 99), 0xFFFFFFFFu);
}

TEST(ChecksumCards, EmptyListGetsTheOnlyCard) {
    Cards cards;
    // With no END card to insert before, the new card simply becomes the list.
    checksum::set_or_insert_string_card(cards, "DATASUM", "5", "data unit checksum");
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0], "DATASUM = '5       '           / data unit checksum");
}

TEST(ChecksumCards, CardsFromOtherSoftwareGetAValidChecksum) {
    // HDU 1 of the fixture: its own card layout (trimmed as held in memory)
    // with the DATASUM and CHECKSUM cards rewritten in our form.
    const Bytes file = read_file(std::string(SKYLOOM_FIXTURES_DIR) + "/header_conventions.fits");
    const RawHdu h = walk_hdus(file)[1];
    const uint32_t datasum = sum_range(file, h.data_start, h.data_end);
    Cards cards;
    for (const auto& c : h.cards) cards.push_back(trimmed(c));
    // The trimmed cards must sum like the bytes on disk, so header_sum() has to count the blanks
    // missing from each card and from the rest of the block.
    EXPECT_EQ(checksum::header_sum(cards), sum_range(file, h.header_start, h.data_start));
    const Cards out = checksum::cards_with_checksum(checksum::cards_with_datasum(cards, datasum, "DATASUM"),
                                                    datasum, "CHECKSUM");
    // The count is unchanged because both cards were there already and are replaced, not added.
    ASSERT_EQ(out.size(), cards.size());
    EXPECT_EQ(checksum::parse_datasum(string_value(out, "DATASUM").value()), 4194305u);
    EXPECT_EQ(checksum::ones_complement_add(checksum::header_sum(out), datasum), 0xFFFFFFFFu);
}

// The restored header of a compressed table with a variable-length column:
// with a heap its TFORMn carries the longest cell (as funpack writes it),
// without one the ZFORMn card is renamed as it stands.
std::vector<std::string> restored_vla_tform(int64_t zpcount, const std::string& zform2,
                                            std::optional<uint64_t> longest) {
    // Takes cards of at most 80 characters; for a longer one the unsigned subtraction would wrap
    // and append() would throw.
    auto pad = [](std::string c) { return c.append(80 - c.size(), ' '); };
    const common::Cards cards = {
        pad("XTENSION= 'BINTABLE'"), pad("TFIELDS =                    2"), pad("TFORM1  = '1QB     '"),
        pad("TFORM2  = '1QB     '"), pad("ZPCOUNT =                   " + std::to_string(zpcount)),
        pad("ZFORM1  = '1J      '"), pad(zform2), pad("END")};
    // One entry for each column, in order; the fixed-length first column has no longest cell.
    const std::vector<std::optional<uint64_t>> cells = {std::nullopt, longest};
    std::vector<std::string> tforms;
    for (const std::string& c : checksum::restored_table_header(cards, cells))
        if (c.rfind("TFORM", 0) == 0) tforms.push_back(c);
    return tforms;
}

TEST(RestoredTableHeader, VariableLengthColumnTakesItsLongestCellWhenTheHeapIsNotEmpty) {
    // The result has just these two cards, so the '1QB' formats of the compressed table are gone
    // and the ZFORMn values stand under the TFORMn names.
    EXPECT_EQ(restored_vla_tform(12, "ZFORM2  = '1PJ     '           / original column TFORM", 2),
              (std::vector<std::string>{"TFORM1  = '1J      '",
                                        "TFORM2  = '1PJ(2)  '           / original column TFORM"}));
    // The length already in parentheses is replaced, not followed by a second one.
    EXPECT_EQ(restored_vla_tform(12, "ZFORM2  = 'QD(7)'/x", 12345)[1], "TFORM2  = 'QD(12345)'          / x");
    // A longest cell of 0 is still written out, and a slash with nothing after it is dropped.
    EXPECT_EQ(restored_vla_tform(12, "ZFORM2  = '1PE' /", 0)[1], "TFORM2  = '1PE(0)  '");
    // The input card is exactly 80 characters. The rebuilt one needs 33 before its comment text,
    // so 47 of the 62 c's fit.
    EXPECT_EQ(restored_vla_tform(12, "ZFORM2  = '1PE' / " + std::string(62, 'c'), 3)[1],
              "TFORM2  = '1PE(3)  '           / " + std::string(47, 'c'));
}

TEST(RestoredTableHeader, VariableLengthColumnWithoutHeapIsRenamedAsItStands) {
    // ZPCOUNT is 0 here, so the longest cell passed in is ignored: the old (7) and the spacing
    // before the slash both survive.
    EXPECT_EQ(restored_vla_tform(0, "ZFORM2  = '1PJ(7)'  / x", 0)[1], "TFORM2  = '1PJ(7)'  / x");
    EXPECT_EQ(restored_vla_tform(0, "ZFORM2  = '1PJ     '", 0)[1], "TFORM2  = '1PJ     '");
}

}  // namespace
