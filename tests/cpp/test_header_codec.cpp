// Card codec: keyword forms, value syntax, CONTINUE chains, listings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errors.h"
#include "header/cards.h"
#include "header/keywords.h"
#include "header/values.h"
#include "test_header_util.h"

using namespace header;
using header_test::card80;
using header_test::cards80;
using header_test::expect_error;

// ---- keyword forms -----------------------------------------------------------

TEST(HeaderCodec, KeywordForms) {
    // A row ties one user-typed key to two results: `lookup` is the form used for matching,
    // `on_card` the form that gets stored. They differ once a key is longer than eight bytes or
    // holds a blank: "my key" is matched as MY KEY but stored in its own letter case, while the
    // seven-byte "exptime" is upper-cased in both.
    struct Case {
        const char* key;
        const char* lookup;
        const char* on_card;
    };
    const Case cases[] = {
        {"exptime", "EXPTIME", "EXPTIME"},
        {"  date-obs ", "DATE-OBS", "DATE-OBS"},
        {"my key", "MY KEY", "my key"},
        {"ESO  DET   CHIP", "ESO DET CHIP", "ESO DET CHIP"},
        {"abcdefghi", "ABCDEFGHI", "abcdefghi"},
        {"  my  Long key ", "MY LONG KEY", "my Long key"},
        {"\ta\tb", "A\tB", "A\tB"},             // 8 bytes or fewer with a tab but no blank: kept
        {"\xC2\xA0obj\xE3\x80\x80", "OBJ", "OBJ"},  // Unicode white space trims
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_keyword(c.key), c.lookup) << c.key;
        EXPECT_EQ(storage_keyword(c.key), c.on_card) << c.key;
    }
    // Tabs and newlines inside the text become one blank here, unlike in the "\ta\tb" row above,
    // where the inner tab survives.
    EXPECT_EQ(collapse_whitespace("  a \t b\n\nc  "), "a b c");
}

TEST(HeaderCodec, KeywordOfCard) {
    // On a HIERARCH card the keyword is the text between that word and the "=", so it may hold
    // blanks and run past eight bytes. With nothing in between, as in the next two cases, HIERARCH
    // itself is the keyword.
    EXPECT_EQ(keyword_of("HIERARCH ESO DET CHIP = 3"), "ESO DET CHIP");
    EXPECT_EQ(keyword_of("HIERARCH"), "HIERARCH");
    EXPECT_EQ(keyword_of("HIERARCH  = 3"), "HIERARCH");
    // The HIERARCH prefix is matched in upper case only; this card falls back to the ordinary rule
    // that the keyword sits in the first eight columns.
    EXPECT_EQ(keyword_of("hierarch x = 1"), "hierarch");
    // An all-blank or empty card has no keyword at all (nullopt), while a card with eight blanks
    // and then text has the empty keyword. The commentary functions depend on this difference.
    EXPECT_EQ(keyword_of(std::string(80, ' ')), std::nullopt);
    EXPECT_EQ(keyword_of(""), std::nullopt);
    EXPECT_EQ(keyword_of("        some text"), "");
    // Letter case comes back as it stands on the card, so a caller that compares keywords has to
    // normalize the result first.
    EXPECT_EQ(keyword_of(card80("exptime =  3")), "exptime");
    EXPECT_EQ(keyword_of("END"), "END");
}

TEST(HeaderCodec, ProtectedKeys) {
    // Indexed names match with any run of digits, including 0 and leading zeros (TDIM0, NAXIS001).
    // NAXIS is protected with or without a number.
    for (const char* k : {"NAXIS", "NAXIS3", "NAXIS001", "TFORM12", "ZVAL1", "ZDITHER0", "TDIM0", "END", "CHECKSUM",
                          "DATASUM", "ZNAXIS2", "ZTILE1", "XTENSION", "SIMPLE", "THEAP"})
        EXPECT_TRUE(is_protected_key(k)) << k;
    // A name such as TFORM counts only with its number, and anything else after the stem, as in
    // NAXIS1A or TFORM-1, breaks the match. Lower case and a leading blank fail too, so callers
    // must pass the normalized key.
    for (const char* k : {"TFORM", "NAXISA", "ZSCALE", "TUNIT1", "naxis1", "OBJECT", "EXTNAME", "BSCALE", "NAXIS1A",
                          " NAXIS", "TFORM-1", ""})
        EXPECT_FALSE(is_protected_key(k)) << k;
}

// ---- value syntax ------------------------------------------------------------

TEST(HeaderCodec, SplitValueCommentHonoursQuotes) {
    // The doubled quote does not close the string and the slash in b/c lies inside it, so the
    // split comes at the first slash after the closing quote. Later slashes belong to the comment.
    // The value part keeps its quotes and doubled quotes until extract_fits_string decodes it.
    auto [v, c] = split_value_comment(" 'a''b/c' / the comment / more ");
    EXPECT_EQ(v, "'a''b/c'");
    EXPECT_EQ(c, "the comment / more");
    EXPECT_EQ(extract_fits_string(v), "a'b/c");
    auto [v2, c2] = split_value_comment("  42/x");
    EXPECT_EQ(v2, "42");
    EXPECT_EQ(c2, "x");
    auto [v3, c3] = split_value_comment("   ");
    EXPECT_EQ(v3, "");
    EXPECT_EQ(c3, "");
}

TEST(HeaderCodec, ExtractFitsString) {
    // Trailing blanks are padding and are dropped, whereas leading blanks are part of the value
    // and stay.
    EXPECT_EQ(extract_fits_string("'abc     '"), "abc");
    EXPECT_EQ(extract_fits_string("'  lead'"), "  lead");
    EXPECT_EQ(extract_fits_string("''"), "");
    EXPECT_EQ(extract_fits_string("'it''s'"), "it's");
    // The outer pair of quotes is the delimiter; the four inside are two doubled quotes, which
    // decode to two single ones.
    EXPECT_EQ(extract_fits_string("''''''"), "''");
}

TEST(HeaderCodec, ParseFitsFloatAcceptsFitsSyntax) {
    struct Case {
        const char* text;
        double value;
    };
    // D and d work as exponent letters. A value out of range is not a parse failure: it becomes
    // infinity or zero with its sign. In the long-digit row the exponent 300 alone would fit a
    // double, but the digits in front carry the number past the limit of about 1.8e308.
    const Case ok[] = {{"1.5D3", 1500.0}, {"1.0d-3", 0.001}, {"1.", 1.0},      {".5", 0.5},
                       {"-2.5E+2", -250.0}, {"+7", 7.0},     {"1e0", 1.0},     {"1.5D-300", 1.5e-300},
                       {"1e400", INFINITY}, {"-1e400", -INFINITY}, {"1e-400", 0.0}, {"0.0000001e-400", 0.0},
                       {"100000000000000000000000e300", INFINITY}, {"Infinity", INFINITY}, {"-INF", -INFINITY}};
    for (const auto& c : ok) {
        auto v = parse_fits_float(c.text);
        // The assertion stops the test before an empty optional is dereferenced on the next line.
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(*v, c.value) << c.text;
    }
    // NaN never equals itself and -0.0 equals 0.0, so neither could be checked by the equality
    // used in the table.
    EXPECT_TRUE(std::isnan(*parse_fits_float("NaN")));
    EXPECT_TRUE(std::signbit(*parse_fits_float("-0.0")));
    // The whole text must be a number. Surrounding blanks are refused, so callers trim first, and
    // so are forms the C library's strtod takes, such as 0x10 and nan(1).
    for (const char* bad : {"", ".", "e5", "1e", "1e+", "1.5.2", " 1", "1 ", "nan(1)", "1_000", "0x10", "--1", "+",
                            "T", "1,5", "infinit"})
        EXPECT_FALSE(parse_fits_float(bad).has_value()) << bad;
}

TEST(HeaderCodec, ParseFitsComplex) {
    EXPECT_EQ(parse_fits_complex("(1.5, -2D0)"), (Complex{1.5, -2.0}));
    // Blanks around either part are accepted here, although parse_fits_float refuses them in a
    // bare number.
    EXPECT_EQ(parse_fits_complex("( 1 ,2 )"), (Complex{1.0, 2.0}));
    // Exactly two parts, one comma and both parentheses are required; anything else gives an empty
    // optional instead of a partial value.
    EXPECT_FALSE(parse_fits_complex("(1, 2, 3)").has_value());
    EXPECT_FALSE(parse_fits_complex("(1 2)").has_value());
    EXPECT_FALSE(parse_fits_complex("1, 2").has_value());
    EXPECT_FALSE(parse_fits_complex("(").has_value());
}

TEST(HeaderCodec, FormatFitsFloatIsShortestPositional) {
    struct Case {
        double x;
        const char* text;
    };
    // The digits are the fewest that still identify the double, and zeros fill the remaining
    // places. That is why 2^64, exactly 18446744073709551616, is written as
    // 18446744073709552000.0. A finite value always keeps a decimal point with a digit after it,
    // so it does not read back as an integer.
    const Case cases[] = {{1.0, "1.0"},
                          {30.0, "30.0"},
                          {0.1, "0.1"},
                          {1e20, "100000000000000000000.0"},
                          {1.5e-7, "0.00000015"},
                          {-0.0, "-0.0"},
                          {0.0, "0.0"},
                          {18446744073709551616.0, "18446744073709552000.0"},
                          {-120.5, "-120.5"},
                          {123456.789, "123456.789"},
                          {INFINITY, "inf"},
                          {-INFINITY, "-inf"},
                          {NAN, "NaN"}};
    for (const auto& c : cases) EXPECT_EQ(format_fits_float(c.x), c.text);
    // The exponent form also keeps one decimal at least, and it writes the exponent with a sign
    // and two or more digits: E-07, E+300.
    EXPECT_EQ(format_fits_float_exponent(1e300), "1.0E+300");
    EXPECT_EQ(format_fits_float_exponent(-1.5e-7), "-1.5E-07");
    EXPECT_EQ(format_fits_float_exponent(5e-324), "5.0E-324");
    // Both forms read back to the same double.
    for (double x : {0.1, 1e-300, 2.5e300, 6.02214076e23, -1.0 / 3.0, 5e-324, 1.7976931348623157e308}) {
        // The list takes in the smallest subnormal, 5e-324, and the largest finite double. The
        // positional text gets very long at these sizes: 2.5e300 has 301 digits before the point.
        EXPECT_EQ(*parse_fits_float(format_fits_float(x)), x);
        EXPECT_EQ(*parse_fits_float(format_fits_float_exponent(x)), x);
    }
}

TEST(HeaderCodec, ValuesAsOtherSoftwareWritesThem) {
    // An empty field is an undefined value (monostate), which is not the same as the empty string
    // that '' gives a few lines below.
    EXPECT_EQ(parse_value_text(""), HeaderValue(std::monostate{}));
    EXPECT_EQ(parse_value_text("'abc     '"), HeaderValue(std::string("abc")));
    EXPECT_EQ(parse_value_text("'  x'"), HeaderValue(std::string("  x")));
    EXPECT_EQ(parse_value_text("''"), HeaderValue(std::string("")));
    EXPECT_EQ(parse_value_text("T"), HeaderValue(true));
    EXPECT_EQ(parse_value_text("F"), HeaderValue(false));
    // Only upper-case T and F are logicals. Text that fits no other form comes back as a plain
    // string instead of an error, as UNKNOWN and "-" do below.
    EXPECT_EQ(parse_value_text("t"), HeaderValue(std::string("t")));
    EXPECT_EQ(parse_value_text("(1.5, -2D0)"), HeaderValue(Complex{1.5, -2.0}));
    EXPECT_EQ(parse_value_text("+42"), HeaderValue(int64_t{42}));
    EXPECT_EQ(parse_value_text("-0042"), HeaderValue(int64_t{-42}));
    // The most negative 64-bit integer still fits, though its digits without the sign would
    // overflow; one more than the positive maximum goes to BigInt.
    EXPECT_EQ(parse_value_text("-9223372036854775808"), HeaderValue(std::numeric_limits<int64_t>::min()));
    // Beyond 64 bits: exact digits, not a rounded float.
    EXPECT_EQ(parse_value_text("9223372036854775808"), HeaderValue(BigInt{"9223372036854775808"}));
    // BigInt holds canonical text: the plus sign and leading zeros are gone, so equal numbers
    // compare equal as strings.
    EXPECT_EQ(parse_value_text("+000123456789012345678901234567890"),
              HeaderValue(BigInt{"123456789012345678901234567890"}));
    EXPECT_EQ(parse_value_text("-99999999999999999999"), HeaderValue(BigInt{"-99999999999999999999"}));
    // The choice between int64_t and BigInt goes by the number, not by how many digits are
    // written. This long run of zeros is an ordinary 0, without its minus sign.
    EXPECT_EQ(parse_value_text("-000000000000000000000"), HeaderValue(int64_t{0}));
    EXPECT_EQ(parse_value_text("1.5D-300"), HeaderValue(1.5e-300));
    EXPECT_EQ(parse_value_text("2.0E3"), HeaderValue(2000.0));
    // std::get throws if the variant holds another type, so this also checks that NaN was read as
    // a double and not as bare text.
    EXPECT_TRUE(std::isnan(std::get<double>(parse_value_text("NaN"))));
    EXPECT_EQ(parse_value_text("UNKNOWN"), HeaderValue(std::string("UNKNOWN")));
    EXPECT_EQ(parse_value_text("-"), HeaderValue(std::string("-")));
}

// ---- card lookup and CONTINUE chains -----------------------------------------

TEST(HeaderCodec, FindCardForKey) {
    Cards cards = cards80({"SIMPLE  =                    T", "exptime =                   30",
                           "HIERARCH eso det = 1 / x", "OBJECT  no equals sign", "OBJECT  = 'M31'",
                           "EXPTIME =                   60", "COMMENT = 5", "END"});
    // The upper-case key finds the lower-case card at index 1, and the search stops there: the
    // second EXPTIME at index 5 is not reached.
    auto m = find_card_for_key(cards, "EXPTIME");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->index, 1u);
    // The field starts right after the "=" in column 9 and keeps its leading blanks. The text ends
    // in column 30, so 30 - 9 = 21 bytes remain and the padding behind it is not counted.
    EXPECT_EQ(m->field.size(), 21u);
    EXPECT_EQ(trim(m->field), "30");
    m = find_card_for_key(cards, "ESO DET");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->index, 2u);
    EXPECT_EQ(m->field, " 1 / x");
    m = find_card_for_key(cards, "OBJECT");
    ASSERT_TRUE(m);
    // The OBJECT card at index 3 has no "=", so it is passed over and the valued one at index 4 is
    // the match.
    EXPECT_EQ(m->index, 4u);
    // An "=" does not turn a commentary card into a keyed one: "COMMENT = 5" is still only text.
    EXPECT_FALSE(find_card_for_key(cards, "COMMENT"));
    EXPECT_FALSE(find_card_for_key(cards, "END"));
    EXPECT_FALSE(find_card_for_key(cards, "exptime"));  // keys come in lookup form
}

// The chain takes up indexes 1 to 3 and NEXT follows at 4, which the tests below rely on.
Cards three_card_chain() {
    return cards80({"SIMPLE  =                    T", "LONG    = 'abc&'", "CONTINUE  'def&' / part one",
                    "CONTINUE  'ghi' / part two", "NEXT    = 1", "END"});
}

TEST(HeaderCodec, ContinueChainReadsAsOneString) {
    Cards cards = three_card_chain();
    auto m = find_card_for_key(cards, "LONG");
    ParsedValue pv = parse_value_with_continue(cards, m->index, m->field);
    // Each ampersand that is really continued is dropped and the pieces are joined with nothing
    // between them. Comments on the cards are joined with one blank.
    EXPECT_EQ(pv.value, HeaderValue(std::string("abcdefghi")));
    EXPECT_EQ(pv.comment, "part one part two");
    // The end is one past the last card of the chain, so [1, 4) is the range to erase or replace.
    EXPECT_EQ(find_chain_end(cards, 1), 4u);

    cards.erase(cards.begin() + 3);  // without the last CONTINUE card the ampersand stays
    pv = parse_value_with_continue(cards, 1, " 'abc&'");
    EXPECT_EQ(pv.value, HeaderValue(std::string("abcdef&")));
    // The chain now ends just before NEXT, which has moved from index 4 to 3.
    EXPECT_EQ(find_chain_end(cards, 1), 3u);
}

TEST(HeaderCodec, OneChainRuleForReadingAndReplacing) {
    // Blanks after the ampersand inside the quotes still continue the string:
    // reading and the chain end agree.
    Cards a = cards80({"LONG    = 'abc&   '", "CONTINUE  'def'", "END"});
    EXPECT_EQ(parse_value_with_continue(a, 0, " 'abc&   '").value, HeaderValue(std::string("abcdef")));
    EXPECT_EQ(find_chain_end(a, 0), 2u);
    // A CONTINUE card whose value is not a string is not read as part of the
    // chain, so it is not part of it either.
    Cards b = cards80({"LONG    = 'abc&'", "CONTINUE  42", "END"});
    EXPECT_EQ(parse_value_with_continue(b, 0, " 'abc&'").value, HeaderValue(std::string("abc&")));
    EXPECT_EQ(find_chain_end(b, 0), 1u);
    // A string ending in an ampersand followed by a non-CONTINUE card.
    Cards c = cards80({"LONG    = 'abc&'", "NEXT    = 1", "END"});
    EXPECT_EQ(find_chain_end(c, 0), 1u);
    // Not a string at all; no "=" at all.
    Cards d = cards80({"NUM     = 5", "CONTINUE  'x'", "KEYONLY", "CONTINUE  'y'"});
    // A card that starts no chain ends at its own index plus one, even with a CONTINUE card behind
    // it. Replacing NUM therefore leaves the stray CONTINUE alone.
    EXPECT_EQ(find_chain_end(d, 0), 1u);
    EXPECT_EQ(find_chain_end(d, 2), 3u);
    // Right-trimmed cards (as read from a file) behave like padded ones.
    Cards e = {"LONG    = 'ab&'", "CONTINUE  'cd&'", "CONTINUE  'ef'", "END"};
    EXPECT_EQ(find_chain_end(e, 0), 3u);
    EXPECT_EQ(parse_value_with_continue(e, 0, " 'ab&'").value, HeaderValue(std::string("abcdef")));
}

TEST(HeaderCodec, UniqueKeysInOrder) {
    Cards cards = {"SIMPLE  =                    T", "COMMENT a", "NAXIS   =                    0", "COMMENT b",
                   "HISTORY c", "        blank text", "", "naxis   =                    1",
                   "LONG    = 'x&'", "CONTINUE  'y'", "END"};
    // Keys are compared in lookup form, so "naxis" adds nothing after NAXIS. The card with blank
    // keyword and text gives the empty key, while the empty card, CONTINUE and END give none.
    std::vector<std::string> expected = {"SIMPLE", "COMMENT", "NAXIS", "HISTORY", "", "LONG"};
    EXPECT_EQ(unique_keys_in_order(cards), expected);
}

TEST(HeaderCodec, CommentaryTexts) {
    Cards cards = {"COMMENT   indented", "COMMENT", card80("HISTORY h1"), "        blank one", std::string(80, ' '),
                   "COMMENTARY = 1", "END"};
    // Commentary text begins at column 9. "COMMENT" is followed by three blanks here, of which the
    // first fills column 8 and the other two belong to the text. A bare COMMENT card still counts,
    // with empty text.
    EXPECT_EQ(collect_commentary_texts(cards, "COMMENT"), (std::vector<std::string>{"  indented", ""}));
    EXPECT_EQ(collect_commentary_texts(cards, "HISTORY"), (std::vector<std::string>{"h1"}));
    EXPECT_EQ(collect_blank_commentary_texts(cards), (std::vector<std::string>{"blank one"}));
    EXPECT_TRUE(card_matches_commentary_keyword("        x", ""));
    EXPECT_FALSE(card_matches_commentary_keyword(std::string(80, ' '), ""));
    // The keyword field is all eight columns: here it reads COMMENTA, which is not COMMENT.
    EXPECT_FALSE(card_matches_commentary_keyword("COMMENTARY = 1", "COMMENT"));
}

TEST(HeaderCodec, HeaderDictKeepsFirstPositionAndLastValue) {
    Cards cards = {"SIMPLE  =                    T", "EXPTIME =                   30 / first",
                   "OBJECT  = 'M31'", "EXPTIME =                   60 / second", "COMMENT a", "COMMENT b",
                   "HIERARCH ESO X = 'y' / h", "KEYONLY", "END"};
    HeaderDict d = parse_header_dict(cards);
    // The four entries are SIMPLE, EXPTIME, OBJECT and ESO X. The repeated EXPTIME overwrites its
    // first entry, comment included; commentary goes to separate lists, and KEYONLY and END are
    // left out.
    ASSERT_EQ(d.entries.size(), 4u);
    EXPECT_EQ(d.entries[0].key, "SIMPLE");
    EXPECT_EQ(d.entries[1].key, "EXPTIME");
    EXPECT_EQ(d.entries[1].value, HeaderValue(int64_t{60}));
    EXPECT_EQ(d.entries[1].comment, "second");
    EXPECT_EQ(d.entries[2].key, "OBJECT");
    EXPECT_EQ(d.entries[3].key, "ESO X");
    EXPECT_EQ(d.entries[3].comment, "h");
    EXPECT_EQ(d.comment, (std::vector<std::string>{"a", "b"}));
    // With no such cards the list is absent rather than empty, so callers must test it before use.
    EXPECT_FALSE(d.history);
    EXPECT_FALSE(d.blank);
}

TEST(HeaderCodec, FilterProtectedCardsDropsChainsKeepsBlankCards) {
    Cards cards = {"SIMPLE  =                    T", "NAXIS   =                    1", "NAXIS1  =                    5",
                   "TFORM1  = 'ab&'", "CONTINUE  'cd'", std::string(80, ' '), "OBJECT  = 'x'", "COMMENT c", "END"};
    // TFORM1 takes its CONTINUE card with it; left behind, that card could attach itself to
    // another string. END is dropped as well, so the result is not a complete header by itself.
    Cards expected = {std::string(80, ' '), "OBJECT  = 'x'", "COMMENT c"};
    EXPECT_EQ(filter_protected_cards(cards), expected);
}

// ---- item reads -----------------------------------------------------------------

TEST(HeaderCodec, GetItemAndContains) {
    Cards cards = {"SIMPLE  =                    T", "EXPTIME =                 30.5 / s", "COMMENT one",
                   "COMMENT two", "        blank", "KEYONLY", "END"};
    // Keyed cards fill `value` and commentary keys fill `texts`, one string per card. The key is
    // normalized first, so " " means the blank keyword, and error messages show the normalized
    // name.
    EXPECT_EQ(get_item(cards, "exptime").value, HeaderValue(30.5));
    EXPECT_EQ(get_item(cards, "COMMENT").texts, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(get_item(cards, " ").texts, (std::vector<std::string>{"blank"}));
    expect_error<common::KeyError>([&] { get_item(cards, "history"); }, "'HISTORY' not in header");
    // A keyword card without "=" counts as missing, both here and in contains_key.
    expect_error<common::KeyError>([&] { get_item(cards, "keyonly"); }, "'KEYONLY' not in header");
    EXPECT_TRUE(contains_key(cards, "exptime"));
    EXPECT_TRUE(contains_key(cards, "comment"));
    EXPECT_TRUE(contains_key(cards, ""));
    EXPECT_FALSE(contains_key(cards, "HISTORY"));
    EXPECT_FALSE(contains_key(cards, "KEYONLY"));
    // All-blank cards are filler; the empty key exists only if some blank-keyword card carries
    // text.
    EXPECT_FALSE(contains_key({std::string(80, ' '), "END"}, ""));
    EXPECT_EQ(comment_of(cards, "EXPTIME"), "s");
    EXPECT_EQ(comment_of(cards, "SIMPLE"), "");
    // The kind of key is checked before the lookup: this header has no HISTORY card, yet the error
    // is ValueError and not KeyError.
    expect_error<common::ValueError>([&] { comment_of(cards, "history"); },
                                     "comment_of() is not defined for commentary keys (COMMENT/HISTORY/blank)");
    expect_error<common::KeyError>([&] { comment_of(cards, "nope"); }, "'NOPE' not in header");
}

TEST(HeaderCodec, ItemsListingNeverFailsOnAKeywordOnlyCard) {
    Cards cards = {"SIMPLE  =                    T", "KEYONLY", "HIERARCH", "COMMENT c", "EXPTIME =   2", "END"};
    auto items = header_items(cards);
    // Six cards give five items because END is not listed. KEYONLY appears with an undefined
    // value, where get_item would throw and parse_header_dict would skip it.
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[1].first, "KEYONLY");
    EXPECT_EQ(items[1].second.value, HeaderValue(std::monostate{}));
    EXPECT_FALSE(items[1].second.texts);
    EXPECT_EQ(items[2].first, "HIERARCH");
    EXPECT_EQ(items[2].second.value, HeaderValue(std::monostate{}));
    EXPECT_EQ(items[3].second.texts, (std::vector<std::string>{"c"}));
    EXPECT_EQ(items[4].second.value, HeaderValue(int64_t{2}));
}

TEST(HeaderCodec, HostileCardsNeverReadOutside) {
    // Odd quotes, stray bytes, cut UTF-8, cards of every short length.
    Cards cards = {"'", "=", "HIERARCH=", "HIERARCH =", "X = '", "X = ''''", "Y = '&", "CONTINUE",
                   "CONTINUE'", "\xE2\x80", "A\xC2", "HIERARCH \xE2\x80\xA8 = 1", "Z = (", "Z = ()", "Z = (,)",
                   "Q = 'a&'", "CONTINUE  '"};
    // Results are discarded: the loop passes as long as no call throws or crashes on these cards.
    for (size_t i = 0; i < cards.size(); ++i) {
        (void)keyword_of(cards[i]);
        (void)find_chain_end(cards, i);
        // The field is cut the way find_card_for_key hands it over, as the bytes after the "="; a
        // card without one passes an empty field.
        size_t eq = cards[i].find('=');
        (void)parse_value_with_continue(cards, i, eq == std::string::npos ? "" : cards[i].substr(eq + 1));
    }
    (void)unique_keys_in_order(cards);
    (void)parse_header_dict(cards);
    (void)header_items(cards);
    (void)filter_protected_cards(cards);
    // Index 15 is the Q card. The CONTINUE card after it has an opening quote only, which is not a
    // complete string, so the chain does not go on and the ampersand stays in the value.
    EXPECT_EQ(parse_value_with_continue(cards, 15, " 'a&'").value, HeaderValue(std::string("a&")));
}
