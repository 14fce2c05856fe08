// Setting a keyword: card rendering, CONTINUE and HIERARCH cards, refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errors.h"
#include "header/cards.h"
#include "header/keywords.h"
#include "header/set_card.h"
#include "header/values.h"
#include "test_header_util.h"

using namespace header;
using header_test::card80;
using header_test::cols;
using header_test::expect_error;

namespace {

// Three cards plus END, so the first keyword a test adds lands at index 3 and one successful
// single-card insert gives five cards. The strings are left unpadded on purpose: cards that are
// not touched compare equal to exactly what stands here.
Cards primary() { return {"SIMPLE  =                    T", "BITPIX  =                    8", "NAXIS   =                    0", "END"}; }

// Leaving the comment out passes nullopt, which means "keep whatever comment the old card has". A
// comment that is passed explicitly replaces the old one, so the two cases must stay
// distinguishable here.
void set(Cards& cards, std::string_view key, HeaderValue v, std::optional<std::string> comment = std::nullopt) {
    apply_setitem(cards, key, v, comment);
}

// Starts with the quote that closes the offending character, so an expected message is built as
// the text up to that character, the character, then this tail.
const std::string kInvalidTail =
    "' (standard keys allow A-Z/a-z, 0-9, '-', '_'; HIERARCH long keys additionally allow ' ', '.', '+')";

}  // namespace

TEST(HeaderSet, InsertReplaceAndKeepComment) {
    Cards cards = primary();
    set(cards, "exptime", int64_t{30});
    ASSERT_EQ(cards.size(), 5u);
    // The key is stored in upper case and the number is right-justified to column 30: ten columns
    // of keyword and "= ", then a field 20 wide.
    EXPECT_EQ(cards[3], card80("EXPTIME =                   30"));
    EXPECT_EQ(cards[4], "END");
    set(cards, "EXPTIME", 45.5, "seconds");
    // Still five cards: the lookup ignores letter case and the old card is replaced in place
    // instead of a second EXPTIME being added.
    ASSERT_EQ(cards.size(), 5u);
    EXPECT_EQ(cards[3], card80("EXPTIME =                 45.5 / seconds"));
    set(cards, "Exptime", int64_t{50});
    // No comment was passed, so "seconds" is carried over from the replaced card.
    EXPECT_EQ(cards[3], card80("EXPTIME =                   50 / seconds"));
    set(cards, "EXPTIME", int64_t{51}, "");
    // An explicit comment without text is not the same as none: it drops the old comment along
    // with its slash.
    EXPECT_EQ(cards[3], card80("EXPTIME =                   51"));
}

TEST(HeaderSet, AppendsWithoutEndCard) {
    Cards cards = {"SIMPLE  =                    T"};
    set(cards, "OBJECT", std::string("M31"));
    // With no END to insert in front of, the new card goes last, and no END is added on the way.
    ASSERT_EQ(cards.size(), 2u);
    // Short strings are padded with blanks to eight characters inside the quotes.
    EXPECT_EQ(cards[1], card80("OBJECT  = 'M31     '"));
}

// Comments spread over a chain have to be gathered before its cards are removed, otherwise
// replacing the value would lose them.
TEST(HeaderSet, KeptCommentOfAChainMovesToTheFinalCard) {
    Cards cards = {"SIMPLE  =                    T", "LONG    = 'abc&'", "CONTINUE  'def&' / part one",
                   "CONTINUE  'ghi' / part two", "END"};
    set(cards, "LONG", std::string("short"));
    ASSERT_EQ(cards.size(), 3u);  // all three old cards replaced by one
    // The pieces are joined with one blank. The quoted value ends at column 20 and the slash is
    // aligned to column 32.
    EXPECT_EQ(cards[1], card80("LONG    = 'short   '           / part one part two"));
}

TEST(HeaderSet, ValueTypesRenderAsFitsValues) {
    Cards cards = primary();
    set(cards, "FLAG", true);
    set(cards, "INT", int64_t{5});
    set(cards, "Z", Complex{1.0, 2.0});
    set(cards, "F", 1e20);
    set(cards, "TINY", 1.5e-7);
    set(cards, "NEG", -0.0);
    EXPECT_EQ(cards[3], card80("FLAG    =                    T"));
    EXPECT_EQ(cards[4], card80("INT     =                    5"));
    // Complex values are not right-justified; they start at column 11 like strings.
    EXPECT_EQ(cards[5], card80("Z       = (1.0, 2.0)"));
    // The positional form has 23 characters, more than the 20-wide field, so it starts at column
    // 11 and runs past column 30.
    EXPECT_EQ(cards[6], card80("F       = 100000000000000000000.0"));
    EXPECT_EQ(cards[7], card80("TINY    =           0.00000015"));
    // Checked as text because -0.0 == 0.0 holds for doubles, so comparing the value read back
    // would not notice a lost sign.
    EXPECT_EQ(cards[8], card80("NEG     =                 -0.0"));
    EXPECT_EQ(get_item(cards, "Z").value, HeaderValue(Complex{1.0, 2.0}));
    EXPECT_EQ(get_item(cards, "F").value, HeaderValue(1e20));
}

TEST(HeaderSet, RealsThatDoNotFitPositionallyUseAnExponent) {
    Cards cards = primary();
    set(cards, "HUGE", 1e300);
    EXPECT_EQ(cards[3], card80("HUGE    =             1.0E+300"));
    set(cards, "SMALL", -1e-69);
    // Positionally this needs a sign, "0." and 69 decimals, 72 characters in all, while columns 11
    // to 80 hold only 70.
    EXPECT_EQ(cards[4], card80("SMALL   =             -1.0E-69"));
    // Positional 1e20 plus this comment would pass column 80; the exponent
    // form keeps the value exact and the comment whole.
    std::string c45(45, 'c');
    set(cards, "F", 1e20, c45);
    // The sums are 10 + 23 + 3 + 45 = 81 columns for the positional form and 10 + 20 + 3 + 45 = 78
    // for this one.
    EXPECT_EQ(cards[5], card80("F       =              1.0E+20 / " + c45));
    // The list includes the largest finite double and the smallest subnormal, where a digit too
    // few would read back as another number. Both key forms are tried because HIERARCH framing
    // leaves less room.
    for (double x : {1e300, -1e-69, 1e20, 1.7976931348623157e308, 5e-324})
        for (const char* key : {"K", "long key name"}) {
            Cards c = primary();
            set(c, key, x);
            // Exact equality is intended: the text must carry enough digits to restore the same
            // double.
            EXPECT_EQ(get_item(c, key).value, HeaderValue(x));
            EXPECT_EQ(c[3].size(), 80u);
        }
}

// The value 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold, so
// going through a native integer or a double could not be relied on to keep such numbers exact.
TEST(HeaderSet, IntegersBeyond64BitsStayExact) {
    Cards cards = primary();
    set(cards, "BIG", BigInt{"18446744073709551616"});
    EXPECT_EQ(cards[3], card80("BIG     = 18446744073709551616"));
    EXPECT_EQ(get_item(cards, "BIG").value, HeaderValue(BigInt{"18446744073709551616"}));
    // A minus sign and 69 digits make 70 characters, which exactly fills columns 11 to 80.
    std::string d70 = cat("-", std::string(69, '9'));
    set(cards, "BIGNEG", BigInt{d70});
    EXPECT_EQ(cols(cards[4], 11, 80), d70);
    EXPECT_EQ(get_item(cards, "BIGNEG").value, HeaderValue(BigInt{d70}));
    set(cards, "my big int", BigInt{"123456789012345678901234567890"});
    // A HIERARCH value follows " = " directly, without justification, and the key keeps the case
    // it was given in. The lookup below still finds it in upper case.
    EXPECT_EQ(cards[5], card80("HIERARCH my big int = 123456789012345678901234567890"));
    EXPECT_EQ(get_item(cards, "MY BIG INT").value, HeaderValue(BigInt{"123456789012345678901234567890"}));

    Cards before = cards;
    // Unlike a real, an integer has no shorter exact form to fall back on, so more than 70
    // characters is an error and the header must stay as it was.
    expect_error<common::ValueError>([&] { set(cards, "HUGE", BigInt{"1" + std::string(400, '0')}); },
                                     "value for key 'HUGE' is too long (401 chars) to fit in an 80-column card; at "
                                     "most 70 chars fit");
    EXPECT_EQ(cards, before);
}

TEST(HeaderSet, KeyValidation) {
    // "hierarch x" is an ordinary long key, not a prefix to strip, and the blank before EXPTIME is
    // trimmed. The dot in "my key.1" is allowed only because the space makes it a long key;
    // "my.key" is refused further down.
    for (const char* ok : {"DATE-OBS", "MY_KEY", "my key.1", "hierarch x", "a+b c", " EXPTIME"}) {
        Cards cards = primary();
        set(cards, ok, int64_t{1});
        EXPECT_EQ(cards.size(), 5u) << ok;
    }
    Cards cards = primary();
    set(cards, "my key.1", int64_t{1});
    EXPECT_EQ(cards[3], card80("HIERARCH my key.1 = 1"));
    set(cards, "hierarch x", int64_t{2});
    // The word the user typed remains part of the key, so it appears again after the HIERARCH
    // prefix.
    EXPECT_EQ(cards[4], card80("HIERARCH hierarch x = 2"));

    const Cards before = cards;
    expect_error<common::ValueError>([&] { set(cards, "", int64_t{1}); }, "keyword cannot be empty");
    // Blanks around the key do not get past either check: the card would be
    // a bare HIERARCH or CONTINUE card that no lookup finds.
    for (const char* h : {"hierarch", "HIERARCH", "HierArch", " hierarch", "HIERARCH  "})
        expect_error<common::ValueError>(
            [&] { set(cards, h, int64_t{1}); },
            "'HIERARCH' is not a valid user keyword; HIERARCH is the convention prefix for long keys \u2014 pass a "
            "longer key (>8 chars or containing spaces) instead");
    for (const char* c : {"CONTINUE", "continue", "  CONTINUE "})
        expect_error<common::ValueError>(
            [&] { set(cards, c, int64_t{1}); },
            "'CONTINUE' is not a valid user keyword; CONTINUE cards carry the rest of a long string value \u2014 "
            "pass another key");
    // Pairs a key with the character its error message must name. The character is a string
    // because it can take more than one byte.
    struct Bad {
        const char* key;
        const char* ch;
    };
    // For the accented letter the message must quote both UTF-8 bytes, not just the first. "long
    // key/x" shows that long keys widen the allowed set but still exclude the slash.
    for (const Bad& b : {Bad{"my.key", "."}, Bad{"a/b", "/"}, Bad{"a\tb", "\t"}, Bad{"A=B", "="},
                         Bad{"caf\xC3\xA9", "\xC3\xA9"}, Bad{"long key/x", "/"}})
        expect_error<common::ValueError>([&] { set(cards, b.key, int64_t{1}); },
                                         std::string("keyword '") + b.key + "' contains invalid character '" + b.ch +
                                             kInvalidTail);
    EXPECT_EQ(cards, before);
}

TEST(HeaderSet, UnsupportedValuesAreRefusedAfterTheKeyCheck) {
    Cards cards = primary();
    const Cards before = cards;
    expect_error<common::ValueError>([&] { set(cards, "OBJECT", Unsupported{}); },
                                     "unsupported value type for key 'OBJECT'; supported types: bool, int, float, "
                                     "complex, str");
    // An undefined value can be read from a card but not assigned, so it gets the same refusal as
    // an unsupported type.
    expect_error<common::ValueError>([&] { set(cards, "OBJECT", std::monostate{}); },
                                     "unsupported value type for key 'OBJECT'; supported types: bool, int, float, "
                                     "complex, str");
    // The message shows the normalised key: the run of two blanks is collapsed to one, while the
    // letter case is kept.
    expect_error<common::ValueError>([&] { set(cards, "my  Key", Unsupported{}); },
                                     "unsupported value type for HIERARCH key 'my Key'; supported: bool, int, float, "
                                     "complex, str");
    // Both key and value are bad here; the key's error must win, which fixes the order of the two
    // checks.
    expect_error<common::ValueError>([&] { set(cards, "a/b", Unsupported{}); },
                                     "keyword 'a/b' contains invalid character '/" + kInvalidTail);
    EXPECT_EQ(cards, before);
}

TEST(HeaderSet, CommentsThatCannotFitAreRefused) {
    Cards cards = primary();
    set(cards, "EXPTIME", int64_t{1}, "keep");
    // Taken after EXPTIME is set, so the final comparison also proves that a refused replacement
    // leaves the old value and its comment in place.
    const Cards before = cards;
    // The value ends at column 30 and " / " takes three more, which leaves 80 - 33 = 47 columns.
    expect_error<common::ValueError>([&] { set(cards, "EXPTIME", int64_t{30}, std::string(48, 'c')); },
                                     "comment for key 'EXPTIME' is too long (48 chars) to fit on the card; at most 47 "
                                     "chars fit after the value");
    // Ten columns of keyword, ten for "(1.0, 2.0)", three for the separator and 60 of comment give
    // 83.
    expect_error<common::ValueError>([&] { set(cards, "Z", Complex{1, 2}, std::string(60, 'c')); },
                                     "complex card too long (83 chars) for key 'Z'; shorten the comment");
    std::string key60 = cat("k", std::string(57, 'x'), " y");
    // The count is 9 for the prefix, 60 for the key, 3 for " = ", 7 for the number, 3 for " / "
    // and 20 for the comment: 102.
    expect_error<common::ValueError>([&] { set(cards, key60, 123.456, std::string(20, 'c')); },
                                     "HIERARCH card too long (102 chars) for key '" + key60 +
                                         "'; shorten the key, value, or comment to fit in 80 chars");
    // A final CONTINUE card spends 10 columns on its keyword, 2 on quotes and 3 on " / ". With a
    // 64-character comment one column is left for text, so 65 would leave none.
    expect_error<common::ValueError>([&] { set(cards, "OBJECT", std::string("x"), std::string(65, 'c')); },
                                     "comment is too long (65 chars) to fit in a FITS card alongside a string value; "
                                     "max comment length is 64 chars for CONTINUE-chained values");
    EXPECT_EQ(cards, before);
}

TEST(HeaderSet, TextMustBePrintableAscii) {
    Cards cards = primary();
    const Cards before = cards;
    expect_error<common::ValueError>(
        [&] { set(cards, "OBJECT", std::string("a\tb")); },
        "string value contains non-printable character (0x09); FITS restricts cards to ASCII 0x20-0x7E");
    // The message gives the decoded code point, 0xE9, not the first UTF-8 byte, which is 0xC3.
    expect_error<common::ValueError>(
        [&] { set(cards, "OBJECT", std::string("M31"), "caf\xC3\xA9"); },
        "comment contains non-printable character (0xE9); FITS restricts cards to ASCII 0x20-0x7E");
    expect_error<common::ValueError>(
        [&] { set(cards, "long key", std::string("\xE2\x82\xAC")); },
        "string value contains non-printable character (0x20AC); FITS restricts cards to ASCII 0x20-0x7E");
    EXPECT_EQ(cards, before);
}

// ---- strings and CONTINUE chains ------------------------------------------------

TEST(HeaderSet, StringLengthsAtTheCardLimit) {
    Cards cards = primary();
    set(cards, "S68", std::string(68, 's'));
    ASSERT_EQ(cards.size(), 5u);
    // Ten columns, two quotes and 68 characters make exactly 80, so there is nothing to pad.
    EXPECT_EQ(cards[3], "S68     = '" + std::string(68, 's') + "'");
    set(cards, "S69", std::string(69, 's'));
    ASSERT_EQ(cards.size(), 7u);
    // One character too many for a single card. The last card is filled with 68, so only the first
    // character stays here, followed by the '&' that announces a continuation.
    EXPECT_EQ(cards[4], card80("S69     = 's&'"));
    EXPECT_EQ(cards[5], "CONTINUE  '" + std::string(68, 's') + "'");
    // A 64-character comment leaves one character for a single card.
    std::string c64(64, 'c');
    set(cards, "ONE", std::string("x"), c64);
    // The usual padding to eight characters is given up here: 10 + 3 + 3 + 64 is already 80.
    EXPECT_EQ(cards[6], "ONE     = 'x' / " + c64);
    // A comment too long for column 32 follows the padded value directly.
    std::string c50(50, 'c');
    set(cards, "PAD", std::string("SCI"), c50);
    // With the slash at column 32 the card would end at column 83; placed right after the value it
    // ends at 73.
    EXPECT_EQ(cards[7], card80("PAD     = 'SCI     ' / " + c50));
    // Removes the PAD card so that the next insert starts at index 7 again.
    cards.erase(cards.begin() + 7);
    set(cards, "TWO", std::string("xy"), c64);
    EXPECT_EQ(cards[7], card80("TWO     = 'x&'"));
    EXPECT_EQ(cards[8], "CONTINUE  'y' / " + c64);
    EXPECT_EQ(get_item(cards, "TWO").value, HeaderValue(std::string("xy")));
    EXPECT_EQ(comment_of(cards, "ONE"), c64);
}

TEST(HeaderSet, ChainPieceSizes) {
    // Returns the number of value characters on each card from index 3 up to END, leaving out a
    // trailing '&'. It counts raw text between the first and last quote, so it suits only values
    // without quotes and cards whose comments contain none.
    auto pieces = [](const Cards& cards) {
        std::vector<size_t> sizes;
        for (size_t i = 3; i + 1 < cards.size(); ++i) {
            std::string_view c = trim_right(cards[i]);
            size_t open = c.find('\''), close = c.rfind('\'');
            size_t n = close - open - 1;
            if (c[close - 1] == '&') --n;
            sizes.push_back(n);
        }
        return sizes;
    };
    Cards a = primary();
    set(a, "LONG", std::string(100, 'v'));
    // An ordinary key fills the last card first: 100 - 68 leaves 32 for the opening card.
    EXPECT_EQ(pieces(a), (std::vector<size_t>{32, 68}));
    Cards b = primary();
    set(b, "LONG", std::string(200, 'v'));
    // Cards before the last hold at most 67, since '&' takes a column. After 67 at the front and
    // 68 at the end, the middle card gets the remaining 65.
    EXPECT_EQ(pieces(b), (std::vector<size_t>{67, 65, 68}));
    std::string key20 = "abcdefghij klmnopqrs";
    Cards c = primary();
    set(c, key20, std::string(100, 'v'));
    // A HIERARCH opening card is filled first instead: 80 - (9 + 20 + 3) - 2 quotes - '&' = 45,
    // and the rest follows.
    EXPECT_EQ(pieces(c), (std::vector<size_t>{45, 55}));
    Cards d = primary();
    set(d, key20, std::string(200, 'v'));
    // After the opening 45, the other 155 characters are cut as in an ordinary chain: 67, then 20,
    // then a full 68.
    EXPECT_EQ(pieces(d), (std::vector<size_t>{45, 67, 20, 68}));
}

TEST(HeaderSet, EscapedQuotePairIsNeverSplit) {
    Cards cards = primary();
    // Doubling the quote makes this 100 characters, and the usual 32/68 cut would fall between the
    // two quotes.
    std::string value = std::string(31, 'a') + "'" + std::string(67, 'b');
    set(cards, "Q", value);
    ASSERT_EQ(cards.size(), 7u);
    EXPECT_EQ(cards[3], card80("Q       = '" + std::string(31, 'a') + "&'"));
    // The cut moved back to 31, leaving 69 characters. Taking just one to fill the last card would
    // split the pair again, so the pair gets a card to itself.
    EXPECT_EQ(cards[4], card80("CONTINUE  '''&'"));
    EXPECT_EQ(cards[5], card80("CONTINUE  '" + std::string(67, 'b') + "'"));
    EXPECT_EQ(get_item(cards, "Q").value, HeaderValue(value));
}

TEST(HeaderSet, HierarchStringChains) {
    // 59-character key and a 3-character value: the single card would be 81.
    std::string key59 = std::string(29, 'k') + " " + std::string(29, 'k');
    Cards cards = primary();
    set(cards, key59, std::string("abc"));
    ASSERT_EQ(cards.size(), 6u);
    EXPECT_EQ(cards[3], card80("HIERARCH " + key59 + " = 'abc&'"));
    // Padded to eight, the value would need 71 + 10 columns. As a chain, all three characters fit
    // beside the '&', so the continuation carries no text but must still exist to end the chain.
    EXPECT_EQ(cards[4], card80("CONTINUE  ''"));
    EXPECT_EQ(get_item(cards, key59).value, HeaderValue(std::string("abc")));
    // A 64-character key whose value starts with an escaped quote: the
    // pair moves whole to the next card.
    std::string key64 = std::string(30, 'a') + " " + std::string(33, 'b');
    Cards q = primary();
    set(q, key64, std::string("'xyz"), "c");
    ASSERT_EQ(q.size(), 6u);
    // The framing takes 9 + 64 + 3 + 3 = 79 columns, leaving one for text. An escaped quote needs
    // two, so the first card carries only the '&'.
    EXPECT_EQ(q[3], card80("HIERARCH " + key64 + " = '&'"));
    EXPECT_EQ(q[4], card80("CONTINUE  '''xyz' / c"));
    EXPECT_EQ(get_item(q, key64).value, HeaderValue(std::string("'xyz")));
    EXPECT_EQ(comment_of(q, key64), "c");
}

TEST(HeaderSet, HierarchRefusals) {
    Cards cards = primary();
    std::string key65 = std::string(32, 'a') + " " + std::string(32, 'b');
    std::string key72 = std::string(36, 'a') + " " + std::string(35, 'b');
    // One character more than the longest chainable key: 9 + 65 + 3 + 3 is already 80, with no
    // column left for text.
    expect_error<common::ValueError>([&] { set(cards, key65, std::string("value")); },
                                     "HIERARCH key '" + key65 +
                                         "' is 65 chars; max length for a CONTINUE-chained HIERARCH string value is 64 "
                                         "chars (the first card must have at least one byte of payload alongside "
                                         "framing)");
    // Prefix, key and " = " take 84 columns by themselves, so this is reported as an overlong card
    // and not as a chaining problem.
    expect_error<common::ValueError>([&] { set(cards, key72, std::string("")); },
                                     "HIERARCH card too long (94 chars) for key '" + key72 +
                                         "'; shorten the key or comment");
    expect_error<common::ValueError>([&] { set(cards, "my key", std::string(80, 'v'), std::string(65, 'c')); },
                                     "comment is too long (65 chars) to fit in a FITS card alongside a HIERARCH "
                                     "string value; max comment length is 64 chars for CONTINUE-chained values");
    EXPECT_EQ(cards, primary());
}

TEST(HeaderSet, EveryChainFitsAndReadsBack) {
    // Mixes in the characters that are risky to write and read back: quotes to escape, blanks, the
    // '&' that marks a continuation and the '/' that starts a comment.
    const std::string alphabet = "ab'c d''&e/f";
    // Key lengths run from one character to 64, the longest a chained HIERARCH string accepts.
    const std::vector<std::string> keys = {"K", "LONGSTR", "a b", std::string(20, 'h') + " x",
                                           std::string(40, 'h') + " x", std::string(30, 'a') + " " + std::string(33, 'b')};
    for (const auto& key : keys)
        for (std::string comment : {std::string(), std::string("c"), std::string(30, 'c'), std::string(64, 'c')})
            for (size_t n = 0; n <= 260; n += (n < 80 ? 1 : 7)) {
                std::string value;
                // Steps of 7 through 12 characters visit all of them before repeating, and adding
                // n shifts the pattern so that quotes meet the card boundaries at different
                // places.
                for (size_t i = 0; i < n; ++i) value += alphabet[(i * 7 + n) % alphabet.size()];
                while (!value.empty() && value.back() == ' ') value.pop_back();  // trailing blanks do not survive
                Cards cards = primary();
                // An empty value has no text to spread over a chain. With the 64-character key,
                // one card would need 9 + 64 + 3 + 10 = 86 columns, counting the quotes and eight
                // padding blanks.
                try {
                    set(cards, key, value, comment);
                } catch (const common::ValueError&) {
                    // Only a HIERARCH single card with an empty value may be refused here.
                    EXPECT_TRUE(value.empty() && is_hierarch_key(storage_keyword(key))) << key << " n=" << n;
                    continue;
                }
                for (size_t i = 3; i + 1 < cards.size(); ++i) ASSERT_EQ(cards[i].size(), 80u) << key << " n=" << n;
                ASSERT_EQ(get_item(cards, key).value, HeaderValue(value)) << key << " n=" << n;
                ASSERT_EQ(comment_of(cards, key), comment) << key << " n=" << n;
                // Replacing the chain removes every card of it.
                set(cards, key, int64_t{7}, "");
                // Three original cards, the new one and END. A CONTINUE card left behind would
                // raise the count and could attach itself to the integer card.
                ASSERT_EQ(cards.size(), 5u) << key << " n=" << n;
            }
}

TEST(HeaderSet, HierarchCardKeepsItsLetterCaseUnlessABlankCardComesFirst) {
    Cards cards = {"SIMPLE  =                    T", "HIERARCH Eso Det = 1", "END"};
    set(cards, "ESO DET", int64_t{2});
    // The spelling comes from the card being replaced, not from the key passed in.
    EXPECT_EQ(cards[1], card80("HIERARCH Eso Det = 2"));
    Cards blank_first = {"SIMPLE  =                    T", std::string(80, ' '), "HIERARCH Eso Det = 1", "END"};
    set(blank_first, "ESO DET", int64_t{2});
    // The blank card stays and the match is still replaced, not duplicated; only the spelling now
    // follows the key as passed.
    ASSERT_EQ(blank_first.size(), 4u);
    EXPECT_EQ(blank_first[2], card80("HIERARCH ESO DET = 2"));
}

// A card without "= " after its keyword is still found by name and replaced where it stands. Its
// free text is not carried over as a comment.
TEST(HeaderSet, ReplacesAKeywordOnlyCard) {
    Cards cards = {"SIMPLE  =                    T", "OBJECT  without equals", "END"};
    set(cards, "OBJECT", std::string("M31"));
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[1], card80("OBJECT  = 'M31     '"));
}

// ---- set_comment and the key checks -------------------------------------------------

TEST(HeaderSet, SetCommentRendersTheParsedValueAgain) {
    Cards cards = {"SIMPLE  =                    T", "EXPTIME = 1.5D3 / old", "OBJECT  = M31", "EMPTY   =", "END"};
    apply_set_comment(cards, "exptime", "new");
    // The card is rebuilt from the parsed value, so the number keeps its meaning but not its
    // notation: 1.5D3 comes back as 1500.0.
    EXPECT_EQ(cards[1], card80("EXPTIME =               1500.0 / new"));
    apply_set_comment(cards, "OBJECT", "target");
    // The unquoted text was read as a string, so it is written back quoted and padded.
    EXPECT_EQ(cards[2], card80("OBJECT  = 'M31     '           / target"));
    const Cards before = cards;
    expect_error<common::ValueError>([&] { apply_set_comment(cards, "empty", "x"); },
                                     "'EMPTY' has an undefined (valueless) card; set_comment() has no value to "
                                     "preserve \u2014 assign a value first with header[key] = (value, comment)");
    // This header has no NAXIS card, yet the error is about protection: that check comes before
    // the lookup. The same holds for HISTORY below.
    expect_error<common::ValueError>([&] { apply_set_comment(cards, "naxis", "x"); },
                                     "'NAXIS' is a protected keyword managed by skyloom (file structure, integrity, "
                                     "or compression layout); its comment cannot be set because skyloom may rewrite "
                                     "the card");
    expect_error<common::KeyError>([&] { apply_set_comment(cards, "nope", "x"); }, "'NOPE' not in header");
    expect_error<common::ValueError>([&] { apply_set_comment(cards, "history", "x"); },
                                     "set_comment() is not defined for commentary keys (COMMENT/HISTORY/blank); those "
                                     "cards ARE their text");
    EXPECT_EQ(cards, before);
}

TEST(HeaderSet, SettableKeyCheck) {
    // The return value is the normalised key, trimmed and in upper case.
    EXPECT_EQ(check_settable_key(" exptime "), "EXPTIME");
    expect_error<common::ValueError>([] { check_settable_key("history"); },
                                     "subscript assignment to commentary key 'HISTORY' is not supported; use "
                                     "add_comment(text) / add_history(text) / add_blank(text) to append");
    // A key of blanks counts as the blank commentary keyword here, whereas apply_setitem reports a
    // key without text as empty.
    expect_error<common::ValueError>([] { check_settable_key("  "); },
                                     "subscript assignment to commentary key '' is not supported; use "
                                     "add_comment(text) / add_history(text) / add_blank(text) to append");
    // Protection covers the numbered axis keywords as well as NAXIS itself, and it applies after
    // the key is put in upper case.
    expect_error<common::ValueError>([] { check_settable_key("naxis1"); },
                                     "'NAXIS1' is a protected keyword managed by skyloom (file structure, integrity, "
                                     "or compression layout) and cannot be set directly; structural changes should go "
                                     "through the dedicated HDU APIs");
}
