// The shared format rules: descriptor encoding and its P limit, the lenient
// TFORM reading of tile tables, field widths and big-endian loads/stores.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/errors.h"
#include "hdu_table/columns.h"
#include "hdu_table/descriptor.h"
#include "test_expect.h"

using namespace hdu_table;

namespace {

struct DescriptorCase {
    char kind;
    uint64_t count;
    uint64_t offset;
    std::vector<uint8_t> bytes;
};

class DescriptorRoundTrip : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(DescriptorRoundTrip, EncodesBigEndianAndDecodesUnsigned) {
    const DescriptorCase& c = GetParam();
    std::vector<uint8_t> slot(descriptor::size(c.kind), 0xAA);
    descriptor::encode(c.kind, c.count, c.offset, slot);
    EXPECT_EQ(slot, c.bytes);
    const auto d = descriptor::decode(c.kind, slot);
    EXPECT_EQ(d.count, c.count);
    EXPECT_EQ(d.offset, c.offset);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DescriptorRoundTrip,
    ::testing::Values(
        DescriptorCase{'P', 3, 0x01020304, {0, 0, 0, 3, 1, 2, 3, 4}},
        DescriptorCase{'P', descriptor::kMaxP, descriptor::kMaxP, {0x7f, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff}},
        DescriptorCase{'Q', 1ull << 40, 0x0102030405060708ull,
                       {0, 0, 1, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}}));

TEST(Descriptor, PDecodesPastTwoGibAsUnsigned) {
    const std::vector<uint8_t> b = {0xff, 0xff, 0xff, 0xff, 0x80, 0, 0, 0};
    const auto d = descriptor::decode('P', b);
    EXPECT_EQ(d.count, 4294967295u);
    EXPECT_EQ(d.offset, 2147483648u);
}

TEST(Descriptor, WritersRefusePValuesPastTheSignedLimit) {
    std::vector<uint8_t> slot(8, 0x5A);
    const std::vector<uint8_t> before = slot;
    const std::string tail = " does not fit a P descriptor (at most 2147483647 each); use heap_format='Q' for larger heaps";
    expect_error<common::ValueError>([&] { descriptor::encode('P', 2147483648u, 0, slot); },
                                     "variable-length cell of 2147483648 elements at heap offset 0" + tail);
    expect_error<common::ValueError>([&] { descriptor::check_fits('P', 1, 4294967295u); },
                                     "variable-length cell of 1 elements at heap offset 4294967295" + tail);
    EXPECT_EQ(slot, before);  // nothing written on refusal
    EXPECT_NO_THROW(descriptor::check_fits('Q', 1ull << 40, 1ull << 40));
}

TEST(Descriptor, OtherKindsAndShortSlotsAreInvariantBreaches) {
    std::vector<uint8_t> slot(8);
    expect_error<common::InternalError>([&] { descriptor::encode('X', 1, 1, slot); },
                                        "internal error: entered unreachable code: write_descriptor called with kind 'X'");
    expect_error<common::InternalError>([&] { descriptor::encode('Q', 1, 1, slot); },
                                        "internal error: entered unreachable code: write_descriptor called with kind 'Q'");
    expect_error<common::InternalError>([&] { descriptor::decode('Q', slot); },
                                        "internal error: entered unreachable code: read_descriptor called with kind 'Q'");
}

struct PrefixCase {
    const char* tform;
    uint64_t repeat;
    char letter;
    char after;
    uint64_t width;
};

class TformPrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(TformPrefix, ReadsRepeatLetterAndWidth) {
    const PrefixCase& c = GetParam();
    const auto t = columns::parse_tform_prefix(c.tform, "ZIMAGE BINTABLE");
    EXPECT_EQ(t.repeat, c.repeat);
    EXPECT_EQ(t.letter, c.letter);
    EXPECT_EQ(t.after, c.after);
    EXPECT_EQ(t.width, c.width);
}

INSTANTIATE_TEST_SUITE_P(Forms, TformPrefix,
                         ::testing::Values(PrefixCase{"1PB(343)", 1, 'P', 'B', 8}, PrefixCase{" 1QI ", 1, 'Q', 'I', 16},
                                           PrefixCase{"D", 1, 'D', 0, 8}, PrefixCase{"3E", 3, 'E', 0, 12},
                                           PrefixCase{"9X", 9, 'X', 0, 2}, PrefixCase{"0J", 0, 'J', 0, 0},
                                           PrefixCase{"2M", 2, 'M', 0, 32}));

TEST(TformPrefix, RefusalsQuoteTheValue) {
    auto parse = [](const char* v) { return [v] { columns::parse_tform_prefix(v, "ZIMAGE BINTABLE"); }; };
    expect_error<common::ValueError>(parse("99999999999999999999B"), "bad TFORM repeat: 99999999999999999999B");
    expect_error<common::ValueError>(parse("12"), "TFORM missing type letter: 12");
    expect_error<common::ValueError>(parse(""), "TFORM missing type letter: ");
    expect_error<common::ValueError>(parse("1Z"), "unsupported TFORM type 'Z' in ZIMAGE BINTABLE");
    expect_error<common::ValueError>(parse("9999999999999999999D"),
                                     "ZIMAGE BINTABLE column width: size overflows 64 bits");
}

TEST(FieldWidth, OneLetterTableForRowsAndHeaps) {
    const std::string letters = "ABCDEIJKLM";
    const uint64_t widths[] = {1, 1, 8, 8, 4, 2, 4, 8, 1, 16};
    for (size_t i = 0; i < letters.size(); ++i) {
        EXPECT_EQ(columns::field_width(letters[i], 3, "w"), 3 * widths[i]) << letters[i];
        EXPECT_EQ(columns::bytes_per_element(letters[i]), widths[i]) << letters[i];
        EXPECT_EQ(columns::heap_bytes_for(letters[i], 3), 3 * widths[i]) << letters[i];
    }
    EXPECT_EQ(columns::field_width('P', 1, "w"), 8u);
    EXPECT_EQ(columns::field_width('Q', 1, "w"), 16u);
    EXPECT_EQ(columns::field_width('X', 17, "w"), 3u);
    EXPECT_EQ(columns::heap_bytes_for('X', 16), 2u);
    EXPECT_FALSE(columns::field_width('Z', 1, "w"));
    EXPECT_FALSE(columns::bytes_per_element('X'));
    EXPECT_FALSE(columns::bytes_per_element('P'));
}

TEST(Endian, LoadsAndStoresAreBigEndianOnUnalignedBytes) {
    uint8_t buf[17] = {};
    common::store_be16(buf + 1, 0x0102);
    common::store_be32(buf + 3, 0x03040506);
    common::store_be64(buf + 7, 0x0708090a0b0c0d0eull);
    const uint8_t want[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 15), std::vector<uint8_t>(want, want + 15));
    EXPECT_EQ(common::load_be16(buf + 1), 0x0102);
    EXPECT_EQ(common::load_be32(buf + 3), 0x03040506u);
    EXPECT_EQ(common::load_be64(buf + 7), 0x0708090a0b0c0d0eull);
    common::store_be_f64(buf, -2.5);
    const uint8_t neg_two_and_half[] = {0xc0, 0x04, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), std::vector<uint8_t>(neg_two_and_half, neg_two_and_half + 8));
    EXPECT_EQ(common::load_be_f64(buf), -2.5);
}

}  // namespace
