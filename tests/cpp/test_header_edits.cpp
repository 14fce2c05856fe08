// Card removal, commentary cards and update steps.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "header/cards.h"
#include "header/edit_cards.h"
#include "header/keywords.h"
#include "header/set_card.h"
#include "header/update.h"
#include "test_header_util.h"

using namespace header;
using header_test::card80;
using header_test::expect_error;

namespace {

// Eleven cards: the LONG chain at 1 to 3, COMMENT at 4 and 6, an all-blank card at 7 and a
// blank-keyword card with text at 8. The tests below count on these positions.
Cards with_chain() {
    return {"SIMPLE  =                    T", "LONG    = 'abc&'", "CONTINUE  'def&' / part one",
            "CONTINUE  'ghi' / part two", "COMMENT one", "OBJECT  = 'M31'", "COMMENT two", std::string(80, ' '),
            "        blank text", "HISTORY h", "END"};
}

}  // namespace

TEST(HeaderEdits, DeleteRemovesTheWholeChainOnce) {
    Cards cards = with_chain();
    EXPECT_TRUE(delete_card_for_key(cards, "LONG"));
    // Three of the eleven cards go, LONG and both CONTINUE cards. The second call finds nothing,
    // returns false and leaves the list alone.
    ASSERT_EQ(cards.size(), 8u);
    EXPECT_EQ(cards[1], "COMMENT one");
    EXPECT_FALSE(delete_card_for_key(cards, "LONG"));
    EXPECT_EQ(cards.size(), 8u);
}

TEST(HeaderEdits, DeleteMatchesAKeywordOnlyCardAndOnlyTheFirstDuplicate) {
    Cards cards = {"SIMPLE  =                    T", "OBJECT  no value", "OBJECT  = 'x'", "END"};
    // Deletion matches on the keyword alone, whereas find_card_for_key also wants an "=". The
    // valueless card therefore goes first, and a second delete would be needed for the valued one.
    EXPECT_TRUE(delete_card_for_key(cards, "OBJECT"));
    EXPECT_EQ(cards, (Cards{"SIMPLE  =                    T", "OBJECT  = 'x'", "END"}));
    Cards h = {"HIERARCH Eso Det = 1", "END"};
    // The key is given in lookup form and still matches the mixed-case name on the card.
    EXPECT_TRUE(delete_card_for_key(h, "ESO DET"));
    EXPECT_EQ(h, (Cards{"END"}));
}

TEST(HeaderEdits, DeleteCommentaryCards) {
    Cards cards = with_chain();
    EXPECT_EQ(delete_commentary_cards(cards, "COMMENT"), 2u);
    EXPECT_TRUE(collect_commentary_texts(cards, "COMMENT").empty());
    // The empty keyword removes blank-keyword cards with text, not all-blank cards.
    EXPECT_EQ(delete_commentary_cards(cards, ""), 1u);
    // The all-blank card has to survive, since it is spacing and not commentary with an empty
    // keyword.
    EXPECT_NE(std::find(cards.begin(), cards.end(), std::string(80, ' ')), cards.end());
    EXPECT_EQ(delete_commentary_cards(cards, ""), 0u);
}

TEST(HeaderEdits, DeleteItem) {
    Cards cards = with_chain();
    // The check returns the normalized key, which is the form the delete functions match on.
    EXPECT_EQ(check_deletable_key(" object"), "OBJECT");
    // is_protected_key knows upper case only, so "naxis1" and "checksum" are caught because the
    // key is normalized before the test. The message shows that normalized form.
    for (const char* k : {"END", "naxis1", "checksum"})
        expect_error<common::ValueError>([&] { check_deletable_key(k); },
                                         cat("'", normalize_keyword(k),
                                             "' is a protected keyword managed by skyloom and cannot be deleted "
                                             "directly; structural changes should go through the dedicated HDU APIs"));
    // For a commentary key, delete_item removes every card of that keyword, not just the first as
    // it does for a keyed one.
    delete_item(cards, "HISTORY");
    EXPECT_FALSE(contains_key(cards, "HISTORY"));
    // The copy proves that a delete which throws KeyError has changed nothing.
    const Cards before = cards;
    expect_error<common::KeyError>([&] { delete_item(cards, "HISTORY"); }, "'HISTORY' not in header");
    expect_error<common::KeyError>([&] { delete_item(cards, "NOPE"); }, "'NOPE' not in header");
    EXPECT_EQ(cards, before);
    delete_item(cards, "OBJECT");
    EXPECT_FALSE(contains_key(cards, "OBJECT"));
}

TEST(HeaderEdits, LongCommentSplitsInto72CharacterCards) {
    Cards cards = with_chain();
    std::string text;
    // 150 characters need three cards of 72, 72 and 6, since the keyword field takes 8 of the 80
    // columns. Eleven cards plus three make the fourteen checked below.
    for (int i = 0; i < 150; ++i) text += static_cast<char>('a' + i % 26);
    append_commentary_to_cards(cards, "COMMENT", text);
    // After the last existing COMMENT card (index 6).
    ASSERT_EQ(cards.size(), 14u);
    EXPECT_EQ(cards[6], "COMMENT two");
    EXPECT_EQ(cards[7], "COMMENT " + text.substr(0, 72));
    EXPECT_EQ(cards[8], "COMMENT " + text.substr(72, 72));
    EXPECT_EQ(cards[9], "COMMENT " + text.substr(144));
    // Two cards were there before and three were added; reading them back does not join the split
    // text.
    EXPECT_EQ(collect_commentary_texts(cards, "COMMENT").size(), 5u);
}

TEST(HeaderEdits, CommentaryPlacement) {
    Cards cards = {"SIMPLE  =                    T", "COMMENT c", "END"};
    append_commentary_to_cards(cards, "HISTORY", "first history");
    // With no HISTORY card to follow, the new one goes directly before END.
    EXPECT_EQ(cards, (Cards{"SIMPLE  =                    T", "COMMENT c", "HISTORY first history", "END"}));
    append_commentary_to_cards(cards, "COMMENT", "");
    // The new COMMENT follows the last COMMENT at index 1, ahead of HISTORY. With empty text the
    // card is the bare keyword, without a trailing blank.
    EXPECT_EQ(cards[2], "COMMENT");
    // An empty blank-keyword text is an all-blank card; later blank texts go
    // after the last blank card that carries text, or before END.
    append_commentary_to_cards(cards, "", "");
    EXPECT_EQ(cards[4], "");
    // The all-blank card at index 4 is no anchor, so this text goes before END, at index 5. The
    // next one then follows it at 6, with its trailing blanks removed.
    append_commentary_to_cards(cards, "", "text one");
    EXPECT_EQ(cards[5], "        text one");
    EXPECT_EQ(cards[6], "END");
    append_commentary_to_cards(cards, "", "text two   ");
    EXPECT_EQ(cards[6], "        text two");
    Cards no_end = {"SIMPLE  =                    T"};
    // Without an END card the new card simply goes last.
    append_commentary_to_cards(no_end, "HISTORY", "h");
    EXPECT_EQ(no_end.back(), "HISTORY h");
}

TEST(HeaderEdits, CommentaryCutsNeverSplitACharacter) {
    // Text copied from another header is not validated; a cut at 72 bytes
    // must not fall inside a UTF-8 sequence.
    std::string text = std::string(71, 'x') + "\xC3\xA9" + "tail";
    Cards cards = {"END"};
    append_commentary_to_cards(cards, "COMMENT", text);
    ASSERT_EQ(cards.size(), 3u);
    // The two-byte character fills bytes 72 and 73, so a cut at 72 would halve it. The first card
    // stops at 71 bytes and the character opens the next one whole.
    EXPECT_EQ(cards[0], "COMMENT " + std::string(71, 'x'));
    EXPECT_EQ(cards[1], "COMMENT \xC3\xA9tail");
}

TEST(HeaderEdits, CommentaryTextValidation) {
    validate_commentary_text("");
    // Validation passes by not throwing. The tilde is 0x7E, the top of the allowed range, and 80
    // of them show that length is not checked here, since long text is split on appending.
    validate_commentary_text(std::string(80, '~'));
    struct Case {
        const char* text;
        const char* code;
    };
    // The message gives the decoded code point and not the first byte: C3 A9 is reported as 0xE9.
    // A byte that is not valid UTF-8, like FF, is reported as it stands.
    for (const Case& c : {Case{"tab\there", "0x09"}, Case{"caf\xC3\xA9", "0xE9"}, Case{"\xE2\x82\xAC", "0x20AC"},
                          Case{"\x7F", "0x7F"}, Case{"\xF0\x9F\x98\x80", "0x1F600"}, Case{"bad\xFF", "0xFF"}})
        expect_error<common::ValueError>([&] { validate_commentary_text(c.text); },
                                         std::string("commentary text contains non-printable character (") + c.code +
                                             "); FITS restricts cards to ASCII 0x20-0x7E");
    Cards cards = {"END"};
    append_commentary_to_cards(cards, "HISTORY", std::string(80, 'p'));
    // 80 characters split into 72 and 8, so two HISTORY cards stand before END.
    EXPECT_EQ(cards.size(), 3u);
}

// ---- update steps -------------------------------------------------------------------

TEST(HeaderEdits, UpdateFromAnotherHeader) {
    Cards source = {"SIMPLE  =                    T", "BITPIX  =                   16", "NAXIS   =                    1",
                    "NAXIS1  =                   10", "PCOUNT  =                    0", "OBJECT  = 'M31' / target",
                    "EXPTIME =                   30", "LONG    = 'ab&'", "CONTINUE  'cd' / tail",
                    "HIERARCH Eso Det = 2", "KEYONLY", "COMMENT c1", "HISTORY h1", "        b1", "COMMENT",
                    "CHECKSUM= 'abc'", "DATASUM = '0'", std::string(80, ' '), "END"};
    auto actions = update_actions_from_cards(source, false);
    // Only OBJECT, EXPTIME, LONG and Eso Det are carried over. Structural and checksum cards
    // describe the source file, and KEYONLY has no value to set.
    ASSERT_EQ(actions.size(), 4u);
    const auto& obj = std::get<UpdateSet>(actions[0]);
    EXPECT_EQ(obj.key, "OBJECT");
    EXPECT_EQ(obj.value, HeaderValue(std::string("M31")));
    EXPECT_EQ(obj.comment, "target");
    // An empty comment and no comment are different things in an UpdateSet: "" clears the comment
    // in the target, while nullopt would leave it there.
    EXPECT_EQ(std::get<UpdateSet>(actions[1]).comment, "");  // no comment: replaces the target's
    EXPECT_EQ(std::get<UpdateSet>(actions[2]).value, HeaderValue(std::string("abcd")));
    // The key keeps the letter case of the source card, so the target card can be written the same
    // way.
    EXPECT_EQ(std::get<UpdateSet>(actions[3]).key, "Eso Det");

    auto with_commentary = update_actions_from_cards(source, true);
    // The four sets are followed by c1, h1, b1 and the bare COMMENT, in source order. The
    // all-blank card is not copied.
    ASSERT_EQ(with_commentary.size(), 8u);
    const auto& b1 = std::get<UpdateCommentary>(with_commentary[6]);
    EXPECT_EQ(b1.keyword, "");
    EXPECT_EQ(b1.text, "b1");
    const auto& bare = std::get<UpdateCommentary>(with_commentary[7]);
    EXPECT_EQ(bare.keyword, "COMMENT");
    EXPECT_EQ(bare.text, "");

    Cards target = {"SIMPLE  =                    T", "EXPTIME =                   10 / old comment",
                    "COMMENT existing", "END"};
    apply_update_actions(target, with_commentary);
    // The card is replaced at its old position, and "old comment" is gone because the action
    // carried an empty comment.
    EXPECT_EQ(target[1], card80("EXPTIME =                   30"));
    EXPECT_EQ(get_item(target, "OBJECT").value, HeaderValue(std::string("M31")));
    EXPECT_EQ(comment_of(target, "OBJECT"), "target");
    EXPECT_EQ(get_item(target, "LONG").value, HeaderValue(std::string("abcd")));
    EXPECT_EQ(comment_of(target, "LONG"), "tail");
    // Copied commentary is added behind what the target already has, unlike keyed cards, which
    // overwrite.
    EXPECT_EQ(get_item(target, "COMMENT").texts, (std::vector<std::string>{"existing", "c1", ""}));
    EXPECT_EQ(get_item(target, "HISTORY").texts, (std::vector<std::string>{"h1"}));
    EXPECT_FALSE(contains_key(target, "NAXIS1"));
    EXPECT_FALSE(contains_key(target, "CHECKSUM"));
}

TEST(HeaderEdits, UpdateStepsStopAtTheFirstFailure) {
    std::vector<UpdateAction> actions = {UpdateSet{"OBJECT", std::string("M31"), std::nullopt},
                                         UpdateSet{"EXPTIME", int64_t{5}, std::string("s")},
                                         UpdateSet{"BAD", Unsupported{}, std::nullopt},
                                         UpdateSet{"AFTER", int64_t{1}, std::nullopt}};
    Cards staged = {"SIMPLE  =                    T", "END"};
    expect_error<common::ValueError>([&] { apply_update_actions(staged, actions); },
                                     "unsupported value type for key 'BAD'; supported types: bool, int, float, "
                                     "complex, str");
    // There is no rollback: the two sets before the bad one remain in the list and AFTER is never
    // tried. A caller that wants all or nothing has to apply the actions to a copy.
    EXPECT_TRUE(contains_key(staged, "OBJECT"));
    EXPECT_TRUE(contains_key(staged, "EXPTIME"));
    EXPECT_FALSE(contains_key(staged, "AFTER"));
    // A source card with an empty value makes the update fail when applied.
    auto from_empty = update_actions_from_cards({"EMPTY   =", "END"}, false);
    // Building the actions from "EMPTY   =" succeeds, with an undefined value inside; that value
    // is refused only when it is to be written to a card.
    Cards target = {"END"};
    expect_error<common::ValueError>([&] { apply_update_actions(target, from_empty); },
                                     "unsupported value type for key 'EMPTY'; supported types: bool, int, float, "
                                     "complex, str");
}

TEST(HeaderEdits, UpdateKeyCheck) {
    // Like check_deletable_key, this returns the lookup form, and the refusals below are decided
    // on that form too, so lower-case "comment" and "bitpix" do not slip through.
    EXPECT_EQ(check_update_key("object"), "OBJECT");
    for (const char* k : {"comment", "HISTORY", ""})
        expect_error<common::ValueError>([&] { check_update_key(k); },
                                         "update() does not accept commentary key '" + normalize_keyword(k) +
                                             "'; use add_comment(text) / add_history(text) / add_blank(text) to "
                                             "append commentary cards");
    expect_error<common::ValueError>([] { check_update_key("bitpix"); },
                                     "'BITPIX' is a protected keyword managed by skyloom (file structure, integrity, "
                                     "or compression layout) and cannot be set via update(); structural changes "
                                     "should go through the dedicated HDU APIs");
}
