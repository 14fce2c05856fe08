// Card builders and header bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "common/errors.h"
#include "header/builders.h"
#include "header/header_bytes.h"
#include "test_header_util.h"

using namespace header;
using header_test::cols;
using header_test::expect_error;

TEST(HeaderBuilders, IntCardPutsValueInColumn30AndSlashInColumn32) {
    std::string c = card_int("NAXIS", 2, "number of data axes");
    ASSERT_EQ(c.size(), 80u);
    // cols takes 1-based columns and includes both ends, so 1 to 10 covers the keyword field and
    // "= ".
    EXPECT_EQ(cols(c, 1, 10), "NAXIS   = ");
    EXPECT_EQ(cols(c, 11, 29), std::string(19, ' '));
    EXPECT_EQ(cols(c, 30, 30), "2");
    EXPECT_EQ(cols(c, 31, 33), " / ");
    EXPECT_EQ(cols(c, 34, 52), "number of data axes");
    // The comment ends in column 52, which leaves 28 blanks to fill the 80 columns.
    EXPECT_EQ(cols(c, 53, 80), std::string(28, ' '));
}

TEST(HeaderBuilders, ExtremeIntegersFillTheValueField) {
    // The smallest int64 has 19 digits and a sign, exactly the 20 columns from 11 to 30, so
    // nothing moves right.
    std::string lo = card_int("BLANK", std::numeric_limits<int64_t>::min(), "");
    EXPECT_EQ(cols(lo, 11, 30), "-9223372036854775808");
    // An empty comment leaves out the slash too.
    EXPECT_EQ(cols(lo, 31, 80), std::string(50, ' '));
    // This value exceeds the int64 range, hence the separate unsigned builder. It also has 20
    // digits.
    std::string hi = card_uint("BIG", std::numeric_limits<uint64_t>::max(), "");
    EXPECT_EQ(cols(hi, 11, 30), "18446744073709551615");
    EXPECT_EQ(card_int("X", -5, ""), header_test::card80("X       =                   -5"));
}

TEST(HeaderBuilders, LogicalCardWithoutComment) {
    EXPECT_EQ(card_logical("SIMPLE", true, ""), header_test::card80("SIMPLE  =                    T"));
    EXPECT_EQ(cols(card_logical("EXTEND", false, "x"), 30, 35), "F / x ");
}

TEST(HeaderBuilders, StringCardPadsShortValuesToEight) {
    EXPECT_EQ(card_string("EXTNAME", "SCI", ""), header_test::card80("EXTNAME = 'SCI     '"));
    // An empty string is padded like any other short value and becomes eight blanks between the
    // quotes.
    EXPECT_EQ(cols(card_string("EXTNAME", "", ""), 11, 20), "'        '");
    // O'Brien escapes to 8 characters: no padding.
    EXPECT_EQ(cols(card_string("OBSERVER", "O'Brien", ""), 11, 21), "'O''Brien' ");
    // A keyword longer than 8 is not cut; the rest moves right.
    EXPECT_EQ(card_string("LONGKEYWORD", "a", "").substr(0, 26), "LONGKEYWORD= 'a       '   ");
}

TEST(HeaderBuilders, StringCardCommentAtColumn32OrRightAfterTheValue) {
    std::string c = card_string("EXTNAME", "SCI", "extension name");
    // The closing quote is in column 20, so 11 blanks bring the slash to column 32.
    EXPECT_EQ(cols(c, 21, 33), "           / ");
    EXPECT_EQ(cols(c, 34, 47), "extension name");
    // A comment that does not fit at column 32 follows the value directly.
    std::string long_comment(55, 'c');
    std::string d = card_string("EXTNAME", "SCI", long_comment);
    // From column 34 only 47 characters fit, too few for 55. Directly after the value it works: 20
    // + 3 + 55 = 78, plus two blanks.
    EXPECT_EQ(d, "EXTNAME = 'SCI     ' / " + long_comment + "  ");
    // A string card of 31 characters takes the slash in column 32.
    std::string v19(19, 'v');
    // Here the closing quote sits in column 31, so the slash follows it without the usual blank.
    EXPECT_EQ(cols(card_string("KEY", v19, "c"), 30, 35), "v'/ c ");
    // A long value: " / " right after the closing quote.
    std::string v40(40, 'v');
    EXPECT_EQ(cols(card_string("KEY", v40, "c"), 52, 56), "' / c");
}

TEST(HeaderBuilders, CommentThatCannotFitIsRefusedNotCut) {
    // The integer ends in column 30 and " / " in column 33, which leaves 80 - 33 = 47 characters.
    EXPECT_EQ(card_int("NAXIS", 2, std::string(47, 'c')).substr(33), std::string(47, 'c'));
    expect_error<common::ValueError>([] { card_int("NAXIS", 2, std::string(48, 'c')); },
                                     "comment for key 'NAXIS' is too long (48 chars) to fit on the card; at most 47 "
                                     "chars fit after the value");
    // A string comment may move left to just behind the value, so its limit is higher: 80 - 20 - 3
    // = 57.
    expect_error<common::ValueError>([] { card_string("EXTNAME", "SCI", std::string(58, 'c')); },
                                     "comment for key 'EXTNAME' is too long (58 chars) to fit on the card; at most "
                                     "57 chars fit after the value");
    // A 60-character value leaves room for 5 characters of comment.
    EXPECT_EQ(card_string("KEY", std::string(60, 'v'), "12345").substr(75), "12345");
    expect_error<common::ValueError>([] { card_string("KEY", std::string(60, 'v'), "123456"); },
                                     "comment for key 'KEY' is too long (6 chars) to fit on the card; at most 5 chars "
                                     "fit after the value");
}

TEST(HeaderBuilders, StringValueThatCannotFitIsRefusedNotCut) {
    // Ten columns of key and two quotes leave 80 - 12 = 68 characters, and the closing quote lands
    // in column 80.
    EXPECT_EQ(card_string("KEY", std::string(68, 'v'), "").back(), '\'');
    expect_error<common::ValueError>([] { card_string("KEY", std::string(69, 'v'), ""); },
                                     "value for key 'KEY' is too long (69 chars) to fit in an 80-column card; at most "
                                     "68 chars fit");
    // Escaped quotes count.
    expect_error<common::ValueError>([] { card_string("KEY", std::string(35, '\''), ""); },
                                     "value for key 'KEY' is too long (70 chars) to fit in an 80-column card; at most "
                                     "68 chars fit");
}

TEST(HeaderBuilders, FixedValueLongerThanTwentyMovesRight) {
    std::string t = "100000000000000000000.0";  // 23 characters
    std::string c = card_fixed_value("BIGF", t, "c");
    // The value still starts in column 11 and simply runs past column 30, to column 33. The
    // comment separator follows it directly.
    EXPECT_EQ(cols(c, 11, 33), t);
    EXPECT_EQ(cols(c, 34, 37), " / c");
    std::string digits70(70, '9');
    // Without quotes all 70 columns after "= " are usable, two more than for a string.
    EXPECT_EQ(cols(card_fixed_value("K", digits70, ""), 11, 80), digits70);
    expect_error<common::ValueError>([&] { card_fixed_value("K", digits70 + "9", ""); },
                                     "value for key 'K' is too long (71 chars) to fit in an 80-column card; at most "
                                     "70 chars fit");
}

TEST(HeaderBuilders, PadToCard) {
    EXPECT_EQ(pad_to_card("END"), "END" + std::string(77, ' '));
    // Unlike the card builders above, which throw, padding cuts an overlong card silently.
    EXPECT_EQ(pad_to_card(std::string(81, 'x')), std::string(80, 'x'));
    EXPECT_EQ(pad_to_card(std::string(80, 'y')), std::string(80, 'y'));
    EXPECT_EQ(pad_to_card(""), std::string(80, ' '));
}

TEST(HeaderBuilders, HeaderBytesAreWholeBlocks) {
    using header::serialize_header_to_disk_bytes;
    // No cards means no bytes at all, not one blank block.
    EXPECT_TRUE(serialize_header_to_disk_bytes({}).empty());
    // 35 cards and END make 36, and 36 * 80 = 2880 fills one block exactly. No second block may be
    // added.
    std::vector<std::string> cards(35, "COMMENT x");
    cards.push_back("END");
    auto one = serialize_header_to_disk_bytes(cards);
    ASSERT_EQ(one.size(), 2880u);
    EXPECT_EQ(std::string(one.begin(), one.begin() + 80), header_test::card80("COMMENT x"));
    EXPECT_EQ(std::string(one.begin() + 35 * 80, one.end()), header_test::card80("END"));
    // One more card pushes END to index 36, the first card of a second block. The output doubles
    // to 5760 bytes, and the rest of that block is filled with blanks, not zero bytes.
    cards.insert(cards.begin(), "SIMPLE  =                    T");
    auto two = serialize_header_to_disk_bytes(cards);
    ASSERT_EQ(two.size(), 5760u);
    EXPECT_EQ(std::string(two.begin() + 36 * 80, two.begin() + 37 * 80), header_test::card80("END"));
    EXPECT_EQ(std::string(two.begin() + 37 * 80, two.end()), std::string(5760 - 37 * 80, ' '));
}

TEST(HeaderBuilders, HeaderBytesCutLongCardsAndPadShortOnes) {
    // Every card must take exactly 80 bytes, or the cards after it would start at the wrong
    // offset. The 100-character card is cut, so "B" begins at byte 80 and END at byte 160.
    auto bytes = header::serialize_header_to_disk_bytes({std::string(100, 'A'), "B", "END"});
    ASSERT_EQ(bytes.size(), 2880u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 80), std::string(80, 'A'));
    EXPECT_EQ(std::string(bytes.begin() + 80, bytes.begin() + 160), header_test::card80("B"));
    EXPECT_EQ(std::string(bytes.begin() + 160, bytes.begin() + 240), header_test::card80("END"));
}
