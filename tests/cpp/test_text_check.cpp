// The text rule of A fields: printable ASCII, then only NUL padding.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hdu_table/text_check.h"

using hdu_table::text::first_unprintable;

namespace {

// Checks first_unprintable, which finds the first element that breaks the text rule, on elements
// of one byte and of four. bytes_check and ucs4_check flatten its answer into an optional index
// and value pair, so that the tests can compare with ==; nullopt means the text passes. NULs at
// the end are padding, but a NUL with text after it is reported at its own index. The last test
// covers the words kind_of gives for a bad value.
std::optional<std::pair<uint64_t, uint32_t>> bytes_check(const std::string& s) {
    auto bad = first_unprintable(reinterpret_cast<const uint8_t*>(s.data()), s.size(), 1);
    if (!bad) return std::nullopt;
    return std::make_pair(bad->index, bad->value);
}

// The length handed over counts code points, not bytes, so the index does too: {'a', 0xE9} reports
// 1, not 4.
std::optional<std::pair<uint64_t, uint32_t>> ucs4_check(const std::vector<uint32_t>& s) {
    std::vector<uint8_t> raw(s.size() * 4);
    // data() of an empty vector may be null, which memcpy must not get even for zero bytes.
    if (!s.empty()) std::memcpy(raw.data(), s.data(), raw.size());
    auto bad = first_unprintable(raw.data(), s.size(), 4);
    if (!bad) return std::nullopt;
    return std::make_pair(bad->index, bad->value);
}

using Found = std::optional<std::pair<uint64_t, uint32_t>>;

}  // namespace

TEST(TextCheck, BytesTable) {
    struct Case {
        std::string text;
        Found want;
    };
    // Texts with NULs need an explicit length, since a plain literal would end at the first one.
    const Case cases[] = {
        {"", std::nullopt},
        {" ~abc", std::nullopt},
        {std::string("ab\0\0", 4), std::nullopt},  // NUL padding after the text
        {std::string("\0\0", 2), std::nullopt},    // nothing but padding
        {std::string("a\0b", 3), std::make_pair(uint64_t{1}, uint32_t{0})},
        {"\x1f", std::make_pair(uint64_t{0}, uint32_t{0x1F})},
        {"ab\x7f", std::make_pair(uint64_t{2}, uint32_t{0x7F})},
        {"a\xff", std::make_pair(uint64_t{1}, uint32_t{0xFF})},
        {std::string("a\x80\0", 3), std::make_pair(uint64_t{1}, uint32_t{0x80})},
        {"line\n", std::make_pair(uint64_t{4}, uint32_t{'\n'})},
        {"\ttab", std::make_pair(uint64_t{0}, uint32_t{'\t'})},
    };
    for (const Case& c : cases) EXPECT_EQ(bytes_check(c.text), c.want) << c.text;
}

TEST(TextCheck, CodePointsTable) {
    EXPECT_EQ(ucs4_check({}), Found{});
    EXPECT_EQ(ucs4_check({'a', '~', 0, 0}), Found{});
    EXPECT_EQ(ucs4_check({'a', 0, 'b'}), Found(std::make_pair(uint64_t{1}, uint32_t{0})));
    EXPECT_EQ(ucs4_check({'a', 0xE9}), Found(std::make_pair(uint64_t{1}, uint32_t{0xE9})));
    EXPECT_EQ(ucs4_check({0x1F600, 'a'}), Found(std::make_pair(uint64_t{0}, uint32_t{0x1F600})));
    EXPECT_EQ(ucs4_check({'x', 0x0D, 0}), Found(std::make_pair(uint64_t{1}, uint32_t{0x0D})));
    // A code point whose low byte is printable is still refused.
    EXPECT_EQ(ucs4_check({0x141}), Found(std::make_pair(uint64_t{0}, uint32_t{0x141})));
}

// 0x7F and 0x80 sit on either side of the border: DEL is still ASCII, so it counts as a control
// character.
TEST(TextCheck, KindNamesTheByteClass) {
    EXPECT_STREQ(hdu_table::text::kind_of(0x80), "non-ASCII");
    EXPECT_STREQ(hdu_table::text::kind_of(0xFF), "non-ASCII");
    EXPECT_STREQ(hdu_table::text::kind_of(0x00), "control");
    EXPECT_STREQ(hdu_table::text::kind_of(0x7F), "control");
}
