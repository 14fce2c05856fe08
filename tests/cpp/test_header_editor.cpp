// The three ways an edit finds its cards give the same header: a single
// change through the transaction (answers from the published version's key
// index), a plain card list (a fresh editor per change) and a batched edit
// (one editor for every change, registering cards as it goes).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/checked.h"
#include "common/storage.h"
#include "hdu/hdu.h"
#include "header/card_editor.h"
#include "header/cards.h"
#include "header/edit_cards.h"
#include "header/header_bytes.h"
#include "header/live_header.h"
#include "header/rewrite.h"
#include "header/set_card.h"

using namespace header;

namespace {

// Duplicates, a keyword card without "=", an all-blank card inside the
// header, commentary between keyed cards, a CONTINUE chain, HIERARCH keys,
// and blank room before END.
Cards start_cards() {
    return {"SIMPLE  =                    T",
            "DUP     = 'first'",
            "NOEQ    no value indicator here",
            "COMMENT between keyed cards",
            "DUP     = 'second'",
            "",
            "AFTERBLK=                    1",
            "HIERARCH Mixed Case Key = 5",
            "LONG    = 'ab&'",
            "CONTINUE  'cd' / chained",
            "HISTORY first history",
            "        blank-keyword text",
            "NOEQ    =                    3",
            "KEEP    =                    1 / kept by value-only sets",
            "",
            "",
            "END"};
}

HeaderValue str(const char* s) { return HeaderValue(std::string(s)); }

struct Op {
    std::function<void(FITSHeader&)> live;
    std::function<void(HeaderEdit&)> staged;
    std::function<void(Cards&)> plain;
};

Op set(const char* key, HeaderValue v, std::optional<std::string> comment = std::nullopt) {
    return {[=](FITSHeader& h) { h.set_item(key, v, comment); }, [=](HeaderEdit& e) { e.set_item(key, v, comment); },
            [=](Cards& c) { apply_setitem(c, key, v, comment); }};
}
Op del(const char* key) {
    return {[=](FITSHeader& h) { h.delete_item(key); }, [=](HeaderEdit& e) { e.delete_item(key); },
            [=](Cards& c) { delete_item(c, check_deletable_key(key)); }};
}
Op commentary(const char* keyword, const char* text) {
    return {[=](FITSHeader& h) { h.append_commentary(keyword, text); },
            [=](HeaderEdit& e) { e.append_commentary(keyword, text); },
            [=](Cards& c) { append_commentary_to_cards(c, keyword, text); }};
}
Op comment_of_key(const char* key, const char* comment) {
    return {[=](FITSHeader& h) { h.set_comment(key, comment); }, [=](HeaderEdit& e) { e.set_comment(key, comment); },
            [=](Cards& c) { apply_set_comment(c, key, comment); }};
}

std::vector<Op> ops() {
    return {set("NEW1", int64_t{1}),
            set("dup", str("changed")),                        // the first DUP, same card count
            set("NOEQ", int64_t{9}),                           // replaces the card without "="
            set("AFTERBLK", int64_t{2}),                       // after an all-blank card: user's letter case
            set("mixed case key", 6.5),                        // keeps the card's letter case
            set("LONG", str(std::string(100, 'x').c_str())),   // a longer chain: the count changes
            del("DUP"),                                        // the second DUP becomes the first
            set("DUP", str("third"), std::string("now first")),
            commentary("COMMENT", "after the first comment"),
            set("KEEP", int64_t{2}),                           // its comment is read after cards moved
            commentary("HISTORY", "after the history"),
            commentary("", "after the blank-keyword card"),
            set("KEEP", int64_t{3}),
            del("COMMENT"),
            commentary("COMMENT", "before END now"),
            comment_of_key("NEW1", "set later"),
            set("NEW2", true),
            del("NOEQ"),
            del("NOEQ"),                                      // the valued NOEQ card
            set("NEW3", str("short")),
            del("HISTORY"),
            set("LONG", str("short again")),
            set("NEW1", int64_t{11})};
}

struct MemoryHdu {
    hdu::FileHandles files{std::make_shared<common::StorageSlot>(), std::make_shared<common::FileLayout>(),
                           common::new_taint(), std::make_shared<common::MutationLock>()};
    common::SharedOffsets offsets = common::new_offsets(0, 1, common::kBlockSize);
    std::unique_ptr<hdu::HDU> hdu;

    explicit MemoryHdu(const Cards& cards) {
        std::vector<uint8_t> bytes = header::serialize_header_to_disk_bytes(cards);
        *files.storage->guarded.lock() = common::Storage::from_memory(bytes);
        files.layout->hdus.lock()->push_back(offsets);
        hdu = std::make_unique<hdu::HDU>(cards, 0, "mem", offsets, files);
    }
    std::vector<uint8_t> bytes() {
        auto a = common::lock_file(files.storage);
        return common::open_storage(a).read_all();
    }
};

}  // namespace

TEST(HeaderEditor, SingleChangesBatchedEditAndPlainListsAgree) {
    MemoryHdu live(start_cards()), batched(start_cards());
    FITSHeader view(HeaderHandles::of(*live.hdu));
    FITSHeader batched_view(HeaderHandles::of(*batched.hdu));
    HeaderEdit edit(batched_view);
    edit.enter();
    Cards plain = start_cards();    // the same edits on a plain list, as staged
    Cards laid_out = start_cards(); // and as a transaction lays them out
    int step = 0;
    for (const Op& op : ops()) {
        SCOPED_TRACE("step " + std::to_string(step++));
        op.live(view);
        op.staged(edit);
        op.plain(plain);
        laid_out = fit_cards_to_blocks(edit_with_reserved_room(laid_out, op.plain), 1);
        EXPECT_EQ(live.hdu->header_snapshot(), laid_out);
        EXPECT_EQ(edit.staged(), plain);
    }
    edit.exit(true);
    EXPECT_EQ(batched.hdu->header_snapshot(), live.hdu->header_snapshot());
    EXPECT_EQ(batched.bytes(), live.bytes());
    EXPECT_EQ(get_item(*view.snapshot(), "DUP").value, str("third"));
    EXPECT_EQ(comment_of(*view.snapshot(), "NEW1"), "set later");
    EXPECT_FALSE(contains_key(*view.snapshot(), "NOEQ"));
    EXPECT_EQ(comment_of(*view.snapshot(), "KEEP"), "kept by value-only sets");
}

TEST(HeaderEditor, RefusedChangeLeavesTheEditorAsItWas) {
    CardEditor ed(start_cards());
    ASSERT_TRUE(ed.keyed_card("DUP"));  // registers some cards
    EXPECT_THROW(apply_setitem(ed, "NEW", HeaderValue(Unsupported{}), std::nullopt), common::ValueError);
    EXPECT_THROW(apply_set_comment(ed, "ABSENT", "x"), common::KeyError);
    EXPECT_EQ(ed.cards(), start_cards());
    EXPECT_EQ(ed.keyed_card("DUP"), 1u);
    EXPECT_EQ(ed.first_end(), 16u);
}
