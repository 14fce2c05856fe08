// Reads through a published version's key index give exactly the answers
// of a scan of the same card list: the index is only a faster way to the
// same card.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "header/cards.h"
#include "header/keywords.h"
#include "header/listing.h"
#include "header/snapshot.h"
#include "test_header_util.h"

using namespace header;
using header_test::card80;

namespace {

Cards fixture_cards() {
    std::ifstream in(std::string(SKYLOOM_FIXTURES_DIR) + "/header_conventions.fits", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Cards cards;
    for (size_t off = 0; off + 80 <= bytes.size(); off += 80) {
        cards.push_back(bytes.substr(off, 80));
        if (trim_right(cards.back()) == "END") break;
    }
    return cards;
}

// Cards that put the lookup rules on the spot: duplicates (the first card
// with "=" decides), a keyword card without "=" before the valued one,
// letter case, HIERARCH names (one named COMMENT), commentary in lower
// case, blank-keyword cards with and without text, CONTINUE chains, END.
Cards tricky_cards() {
    return {"SIMPLE  =                    T",
            "DUP     = 'first'",
            "DUP     = 'second'",
            "NOEQ    this card has no value indicator",
            "NOEQ    =                    5 / the valued one",
            "lower   =                    7 / lower-case keyword on the card",
            "HIERARCH ESO DET  TEMP = -1.5 / hierarch",
            "HIERARCH COMMENT = 3",
            "HIERARCH = 9",
            "HIERARCH",
            "comment  lower-case commentary",
            "COMMENT first comment",
            "HISTORY one",
            "        blank text",
            "",
            "        ",
            "LONG    = 'ab&'",
            "CONTINUE  'cd&' / c1",
            "CONTINUE  'ef' / c2",
            "CONTINUE  'orphan'",
            "EMPTY   =",
            "COMMENT second comment",
            card80("PADDED  = 'eighty' / padded to 80"),
            "END"};
}

const char* const kKeys[] = {"SIMPLE", "dup", "DUP", "NOEQ", "LOWER", "lower", "ESO DET TEMP", "eso  det temp",
                             "COMMENT", "comment", "HISTORY", "", " ", "LONG", "CONTINUE", "EMPTY", "PADDED",
                             "END", "HIERARCH", "ABSENT", "ESO", "BITPIX", "NAXIS1", "LONGSTR",
                             "ESO DET CHIP TEMP", "Long Mixed Case Key", "long mixed case key", "QUOTED", "BOOLT",
                             "BIGINT", "FLT", "CPLX", "DATASUM"};

void expect_same_reads(const Cards& cards) {
    const hdu::CardSnapshot snap(cards);
    for (const char* key : kKeys) {
        SCOPED_TRACE(std::string("key '") + key + "'");
        auto scan = lookup_item(cards, key);
        auto indexed = lookup_item(snap, key);
        ASSERT_EQ(scan.has_value(), indexed.has_value());
        if (scan) {
            EXPECT_EQ(scan->value, indexed->value);
            EXPECT_EQ(scan->texts, indexed->texts);
        }
        EXPECT_EQ(contains_key(cards, key), contains_key(snap, key));
        std::string scan_comment, indexed_comment;
        try {
            scan_comment = comment_of(cards, key);
        } catch (const std::exception& e) {
            scan_comment = std::string("error: ") + e.what();
        }
        try {
            indexed_comment = comment_of(snap, key);
        } catch (const std::exception& e) {
            indexed_comment = std::string("error: ") + e.what();
        }
        EXPECT_EQ(scan_comment, indexed_comment);
    }
    EXPECT_EQ(listed_keys(cards), listed_keys(snap));
    auto a = listed_items(cards);
    auto b = listed_items(snap);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].first, b[i].first);
        EXPECT_EQ(a[i].second.value, b[i].second.value);
        EXPECT_EQ(a[i].second.texts, b[i].second.texts);
    }
}

}  // namespace

TEST(HeaderIndex, ReadsEqualTheScanOnCardsWrittenByOtherSoftware) { expect_same_reads(fixture_cards()); }

TEST(HeaderIndex, ReadsEqualTheScanOnEdgeCards) {
    expect_same_reads(tricky_cards());
    // Spot checks, so a rule that both paths lost would still show.
    const hdu::CardSnapshot snap(tricky_cards());
    EXPECT_EQ(get_item(snap, "dup").value, HeaderValue(std::string("first")));
    EXPECT_EQ(get_item(snap, "NOEQ").value, HeaderValue(int64_t{5}));
    EXPECT_EQ(get_item(snap, "eso  det temp").value, HeaderValue(-1.5));
    EXPECT_EQ(get_item(snap, "LONG").value, HeaderValue(std::string("abcdef")));
    EXPECT_EQ(comment_of(snap, "LONG"), "c1 c2");
    EXPECT_TRUE(contains_key(snap, "COMMENT"));
    EXPECT_EQ(get_item(snap, "COMMENT").texts, (std::vector<std::string>{"first comment", "second comment"}));
    EXPECT_EQ(get_item(snap, "").texts, (std::vector<std::string>{"blank text"}));
    EXPECT_FALSE(contains_key(snap, "ABSENT"));
}

TEST(HeaderIndex, CommentaryContainsFollowsTheKeywordNotTheTexts) {
    // A HIERARCH card named COMMENT answers `in` but carries no text.
    const Cards cards = {"HIERARCH COMMENT = 3", "END"};
    const hdu::CardSnapshot snap(cards);
    EXPECT_TRUE(contains_key(cards, "COMMENT"));
    EXPECT_TRUE(contains_key(snap, "COMMENT"));
    EXPECT_FALSE(lookup_item(snap, "COMMENT"));
    EXPECT_FALSE(contains_key(snap, "HISTORY"));
    EXPECT_FALSE(contains_key(snap, ""));
}
