// Kernel tests for the header on disk: the block layout of a card list, the
// rewrite with growth (offsets, taint, exact messages under injected write
// failures), the header transaction, batched-edit replay, the key listing
// and the per-HDU data size and sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <vector>

#include "checksum/cards.h"
#include "checksum/checksum_hdu.h"
#include "checksum/per_hdu.h"
#include "checksum/stream.h"
#include "common/checked.h"
#include "common/storage.h"
#include "hdu/hdu.h"
#include "header/cards.h"
#include "header/listing.h"
#include "header/live_header.h"
#include "header/rewrite.h"
#include "header/transaction.h"
#include "test_storage.h"
#include "test_temp.h"

using header::Cards;

namespace {

// Builds a small two-HDU file with known bytes, in memory or in a temporary file, changes the
// header of its first HDU and compares the raw bytes, the offsets and the taint flag with values
// worked out by hand. The offsets objects are shared between the test, the file layout and the
// HDU, so a growth made by the code under test shows directly in o0 and o1. Failures are injected
// by allowing a number of writes, armed after the file is built and before the call under test.
// The layout, listing and data size tests need no file and work on card lists alone.
constexpr uint64_t B = common::kBlockSize;
// Compared as a whole string, so a change of wording in the error breaks these tests. The injected
// cause stands in the middle of the text.
const char* kWriteFailed =
    "header write failed mid-stream: injected write failure; the on-disk file may now be inconsistent \u2014 "
    "close this FITS object and reopen the file to recover";

// Makes n cards with distinct keywords and the value 1, without END.
Cards keyed(size_t n, const std::string& prefix = "K") {
    Cards c;
    for (size_t i = 0; i < n; ++i) {
        std::string k = prefix + std::to_string(i);
        // Padding puts the equals sign in column 9, as FITS requires: K7 is followed by six
        // spaces. Prefix and number together must not exceed 8 characters, or the resize would cut
        // them and keywords could collide.
        k.resize(8, ' ');
        c.push_back(k + "=                    1");
    }
    return c;
}

// The blanks go right before END, the one place where the block layout counts them as spare room.
Cards with_end(Cards c, size_t blanks = 0) {
    c.insert(c.end(), blanks, std::string());
    c.push_back("END");
    return c;
}

size_t count_blank(const Cards& c) {
    size_t n = 0;
    for (const auto& s : c) n += header::is_blank_card(s);
    return n;
}

// Bytes run from 1 to 251 and repeat every 251 positions, which does not divide a block of 2880,
// so data that lands one block off is noticed. The seed shifts the sequence so that neighbouring
// areas differ.
std::vector<uint8_t> pattern(uint64_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed) % 251 + 1);
    return v;
}

// Builds the expected disk image independently of the code under test: spaces throughout, with
// card i at byte 80 * i. The cards must fit in the given number of blocks.
std::vector<uint8_t> header_area(const Cards& cards, uint64_t blocks) {
    std::vector<uint8_t> out(blocks * B, ' ');
    for (size_t i = 0; i < cards.size(); ++i)
        std::copy(cards[i].begin(), cards[i].begin() + std::min<size_t>(80, cards[i].size()), out.begin() + 80 * i);
    return out;
}

// Two HDUs, each one header block and one data block: HDU0 header [0, B),
// data [B, 2B); HDU1 header [2B, 3B), data [3B, 4B).
struct TwoHdus {
    hdu::FileHandles files{std::make_shared<common::StorageSlot>(), std::make_shared<common::FileLayout>(),
                           common::new_taint(), std::make_shared<common::MutationLock>()};
    // The arguments are header start, header length in blocks and data start; hs(), hb() and ds()
    // read them back.
    common::SharedOffsets o0 = common::new_offsets(0, 1, B);
    common::SharedOffsets o1 = common::new_offsets(2 * B, 1, 3 * B);
    // 35 cards + END; one data block of BITPIX 8 bytes.
    Cards cards0 = [] {
        Cards c = {"BITPIX  =                    8", "NAXIS   =                    1",
                   "NAXIS1  =                 2880"};
        // Three structural cards, 32 keyed ones and END make 36 cards, or 36 x 80 = 2880 bytes.
        // The block has no room left, so inserting a single card forces growth.
        Cards k = keyed(32);
        c.insert(c.end(), k.begin(), k.end());
        return with_end(c);
    }();
    std::vector<uint8_t> original;

    explicit TwoHdus(bool on_disk = false) {
        original = header_area(cards0, 1);
        // The second header is a byte pattern and not real cards. A rewrite of the first header
        // may move it but has no reason to parse it.
        auto d0 = pattern(B, 1), h1 = pattern(B, 2), d1 = pattern(B, 3);
        original.insert(original.end(), d0.begin(), d0.end());
        original.insert(original.end(), h1.begin(), h1.end());
        original.insert(original.end(), d1.begin(), d1.end());
        *files.storage->guarded.lock() = storage_holding(original, on_disk);
        // Registered in file order. These are the same objects that the tests inspect, so a shift
        // of later HDUs is visible through o1.
        files.layout->hdus.lock()->push_back(o0);
        files.layout->hdus.lock()->push_back(o1);
    }
    std::vector<uint8_t> bytes() {
        auto a = common::lock_file(files.storage);
        return common::open_storage(a).read_all();
    }
    // Lets n more writes succeed and makes the next one fail; 0 refuses the very first.
    void fail_writes_after(int64_t n) {
        auto a = common::lock_file(files.storage);
        common::open_storage(a).fail_writes_after_for_testing(n);
    }
    // Rewrites the first HDU's header and returns the list as laid out for the disk, which may
    // hold more or fewer blanks than the one passed in.
    Cards rewrite(Cards c) {
        return header::rewrite_header_to_disk(files.storage, o0, files.layout, std::move(c), files.taint);
    }
    // The HDU shares o0 and the file handles with this fixture, so what it commits can be checked
    // through bytes() and the offsets.
    std::unique_ptr<hdu::HDU> hdu0() { return std::make_unique<hdu::HDU>(cards0, 0, "x", o0, files); }
};

// Returns the message of an OsError. Another exception type passes through and fails the test,
// while a call that does not throw gives a marker text that matches no expected message.
std::string os_error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const common::OsError& e) {
        return e.what();
    }
    return "<no error>";
}

// The range is half open, and its end must not lie beyond the vector.
std::vector<uint8_t> slice(const std::vector<uint8_t>& v, uint64_t from, uint64_t to) {
    return std::vector<uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace

// ---- block layout -------------------------------------------------------------

TEST(HeaderLayout, FittingCardsAreUnchanged) {
    // Ten cards and END already lie in the last reserved block, so the list is not padded out to
    // 36.
    Cards c = with_end(keyed(10));
    EXPECT_EQ(header::fit_cards_to_blocks(c, 1), c);
    // 35 cards and END fill the block exactly, the largest list that fits without growth.
    Cards full = with_end(keyed(35));
    EXPECT_EQ(header::fit_cards_to_blocks(full, 1), full);
}

TEST(HeaderLayout, FewerCardsThanReservedGetBlanksBeforeEnd) {
    Cards out = header::fit_cards_to_blocks(with_end(keyed(20)), 3);
    ASSERT_EQ(out.size(), 2 * 36 + 1u);  // END is the first card of the third block
    EXPECT_EQ(out.back(), "END");
    // 73 cards less the 20 keyed ones and END leave 52 blanks.
    EXPECT_EQ(count_blank(out), out.size() - 21);
}

TEST(HeaderLayout, BlankRoomBeforeEndIsGivenUpBeforeGrowing) {
    // 34 keyed cards + 3 blanks + END = 38 cards; with one reserved block
    // two of the blanks go and END closes the block.
    Cards out = header::fit_cards_to_blocks(with_end(keyed(34), 3), 1);
    ASSERT_EQ(out.size(), 36u);
    // 34 keyed cards, one blank and END make the 36.
    EXPECT_EQ(count_blank(out), 1u);
    // Blanks that do not stand right before END are not room.
    Cards c = with_end(keyed(34), 3);
    c.insert(c.end() - 1, "EXTRA   =                    1");
    // 34 + 3 + EXTRA + END is 39. EXTRA separates the blanks from END, so they stay and the list
    // takes two blocks.
    EXPECT_EQ(header::fit_cards_to_blocks(c, 1).size(), 39u);
    // Cards that need two blocks anyway keep every blank.
    EXPECT_EQ(header::fit_cards_to_blocks(with_end(keyed(40), 3), 1).size(), 44u);
}

TEST(HeaderLayout, FitIsIdempotentAndCutsLongCards) {
    for (uint64_t reserved : {1u, 2u, 4u}) {
        // The counts sit around block edges: with END, 35 cards fill one block and 36 spill over,
        // while 71 fill two. The 40 blanks below are more than a whole block.
        for (size_t n : {1u, 20u, 35u, 36u, 70u, 71u, 100u}) {
            for (size_t blanks : {0u, 3u, 40u}) {
                Cards once = header::fit_cards_to_blocks(with_end(keyed(n), blanks), reserved);
                // Fitting a list that is already fitted must not add or drop blanks, or repeated
                // rewrites would keep changing the header.
                EXPECT_EQ(header::fit_cards_to_blocks(once, reserved), once);
                const uint64_t blocks = common::blocks_for_cards(once.size());
                // Reserved blocks are a lower bound; a header is not made smaller than its
                // reserved area.
                EXPECT_GE(blocks, reserved);
                EXPECT_GT(once.size(), (blocks - 1) * 36);
            }
        }
    }
    Cards c = {std::string(90, 'A'), "END"};
    EXPECT_EQ(header::fit_cards_to_blocks(c, 1)[0], std::string(80, 'A'));
}

TEST(HeaderLayout, EditWithReservedRoomPutsNewCardsBeforeTheBlanks) {
    Cards c = with_end(keyed(3), 2);
    Cards out = header::edit_with_reserved_room(c, [](Cards& w) {
        // The callback sees three keyed cards and END, with the two blanks taken out, so an
        // insertion before END lands directly after the last keyed card.
        EXPECT_EQ(w.size(), 4u);
        w.insert(w.end() - 1, "NEW     =                    1");
    });
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[3], "NEW     =                    1");
    // The blanks return behind the new card, and the reserved room is not used up by this edit.
    EXPECT_TRUE(out[4].empty() && out[5].empty());
    EXPECT_EQ(out[6], "END");
}

// ---- rewrite on disk ----------------------------------------------------------

TEST(HeaderRewrite, SameSizeWritesInPlace) {
    for (bool disk : {false, true}) {
        TwoHdus f(disk);
        Cards c = f.cards0;
        c[0] = "CHANGED =                    2";
        EXPECT_EQ(f.rewrite(c), c);
        auto raw = f.bytes();
        EXPECT_EQ(slice(raw, 0, B), header_area(c, 1));
        // Everything after the header block must stay untouched when the size does not change.
        EXPECT_EQ(slice(raw, B, 4 * B), slice(f.original, B, 4 * B));
        EXPECT_EQ(f.o0->hb(), 1u);
        EXPECT_EQ(f.o1->hs(), 2 * B);
    }
}

TEST(HeaderRewrite, GrowthMovesLaterHdusAndRaisesOwnOffsets) {
    std::vector<uint8_t> results[2];
    for (bool disk : {false, true}) {
        TwoHdus f(disk);
        Cards c = f.cards0;
        // The 37th card needs a second block.
        c.insert(c.end() - 1, "NEW     =                    1");
        Cards written = f.rewrite(c);
        EXPECT_EQ(written, c);
        auto raw = f.bytes();
        ASSERT_EQ(raw.size(), 5 * B);
        EXPECT_EQ(slice(raw, 0, 2 * B), header_area(c, 2));
        // All bytes from the old data start onward move up by one block: the first data unit from
        // B to 2B, the second HDU from 2B to 3B.
        EXPECT_EQ(slice(raw, 2 * B, 5 * B), slice(f.original, B, 4 * B));
        EXPECT_EQ(f.o0->hs(), 0u);
        // The header start stays, while its length and the data start rise with the new block.
        EXPECT_EQ(f.o0->hb(), 2u);
        EXPECT_EQ(f.o0->ds(), 2 * B);
        EXPECT_EQ(f.o1->hs(), 3 * B);
        EXPECT_EQ(f.o1->hb(), 1u);
        EXPECT_EQ(f.o1->ds(), 4 * B);
        EXPECT_FALSE(common::is_tainted(f.files.taint));
        results[disk] = raw;
    }
    // Memory and disk storage must leave identical files.
    EXPECT_EQ(results[0], results[1]);
}

TEST(HeaderRewrite, ShorterListKeepsReservedBlocks) {
    TwoHdus f;
    Cards grown = f.cards0;
    grown.insert(grown.end() - 1, "NEW     =                    1");
    f.rewrite(grown);
    Cards shorter = with_end(keyed(5));
    Cards written = f.rewrite(shorter);
    // Five keyed cards, 31 blanks and END: the blanks push END into the second block so that the
    // reserved length still matches the header.
    EXPECT_EQ(written.size(), 37u);
    EXPECT_EQ(written.back(), "END");
    EXPECT_EQ(f.o0->hb(), 2u);
    auto raw = f.bytes();
    // The file does not shrink after the shorter list is written.
    EXPECT_EQ(raw.size(), 5 * B);
    // END is the first card of the second block.
    EXPECT_EQ(std::string(raw.begin() + 36 * 80, raw.begin() + 36 * 80 + 3), "END");
}

TEST(HeaderRewrite, ClosedFileFailsWithoutTaint) {
    TwoHdus f;
    // An empty storage slot stands for a closed file. The error comes before a byte is written, so
    // there is nothing to taint.
    f.files.storage->guarded.lock()->reset();
    EXPECT_EQ(os_error_of([&] { f.rewrite(f.cards0); }), "file is closed");
    EXPECT_FALSE(common::is_tainted(f.files.taint));
}

TEST(HeaderRewrite, FailedHeaderWriteTaintsWithMessage) {
    TwoHdus f(true);
    // The first write (one byte written back unchanged) passes; the header
    // write itself fails.
    f.fail_writes_after(1);
    // The list is the one already on disk, yet this call still writes the header and therefore
    // still meets the failure.
    EXPECT_EQ(os_error_of([&] { f.rewrite(f.cards0); }), kWriteFailed);
    EXPECT_TRUE(common::is_tainted(f.files.taint));
}

TEST(HeaderRewrite, FileRefusingEveryWriteFailsWithoutTaintOrChange) {
    TwoHdus f(true);
    Cards c = f.cards0;
    c[3] = "K0      =                    2";
    // Now the one-byte write-back is itself refused. The header has not been touched, so the plain
    // error comes out without the warning about an inconsistent file.
    f.fail_writes_after(0);
    EXPECT_EQ(os_error_of([&] { f.rewrite(c); }), "injected write failure");
    EXPECT_FALSE(common::is_tainted(f.files.taint));
    EXPECT_EQ(f.bytes(), f.original);
}

TEST(HeaderRewrite, ReadOnlyFileFailsWithTheSystemErrorWithoutTaint) {
    std::string path;
    const int fd = make_temp_file("skyloom_ro_", path);
    TwoHdus f;
    // A reference to the untouched expected bytes, used for filling the file and again for the
    // comparison at the end.
    const auto& raw = f.original;
    ASSERT_EQ(write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
    close(fd);
    // Writing to a descriptor opened only for reading gives EBADF, the error expected below.
    const int ro = open(path.c_str(), O_RDONLY);
    ASSERT_GE(ro, 0);
    *f.files.storage->guarded.lock() = common::Storage::from_fd(ro);
    Cards c = f.cards0;
    c[3] = "K0      =                    2";
    EXPECT_EQ(os_error_of([&] { f.rewrite(c); }), std::strerror(EBADF));
    EXPECT_FALSE(common::is_tainted(f.files.taint));
    EXPECT_EQ(f.bytes(), raw);
    unlink(path.c_str());
}

TEST(HeaderRewrite, FailureAfterTheTailMovedTaints) {
    TwoHdus f;
    Cards c = f.cards0;
    c.insert(c.end() - 1, "NEW     =                    1");
    // The move writes one chunk; the header write after it fails.
    f.fail_writes_after(1);
    EXPECT_EQ(os_error_of([&] { f.rewrite(c); }), kWriteFailed);
    EXPECT_TRUE(common::is_tainted(f.files.taint));
    // The offsets describe the file as it now is.
    EXPECT_EQ(f.o0->hb(), 2u);
    // The tail has already moved when the header write fails. Offsets left at their old values
    // would point into the wrong blocks.
    EXPECT_EQ(f.o1->hs(), 3 * B);
}

TEST(HeaderRewrite, FailedMoveTaintsWithItsOwnMessage) {
    TwoHdus f;
    Cards c = f.cards0;
    c.insert(c.end() - 1, "NEW     =                    1");
    // Growth starts with the move, so the first refused write falls inside it. Unlike the
    // same-size case, this taints the file even though no write succeeded.
    f.fail_writes_after(0);
    const std::string msg = os_error_of([&] { f.rewrite(c); });
    // A result of 0 from rfind means the message starts with this text; the rest is not checked.
    EXPECT_EQ(msg.rfind("write failed during file shift: injected write failure", 0), 0u) << msg;
    EXPECT_TRUE(common::is_tainted(f.files.taint));
    // The move did not complete, so the offsets keep their old values.
    EXPECT_EQ(f.o0->hb(), 1u);
}

// ---- transaction ----------------------------------------------------------

TEST(HeaderTransaction, CommitRaisesGenerationFailureChangesNothing) {
    TwoHdus f;
    auto h = f.hdu0();
    auto handles = header::HeaderHandles::of(*h);
    // The callback edits a list of 36 cards; the commit leaves 37 and raises the generation from 0
    // to 1.
    header::change_header(handles, [](Cards& c) { c.insert(c.end() - 1, "A       =                    1"); });
    EXPECT_EQ(h->generation(), 1u);
    EXPECT_EQ(h->header_snapshot().size(), 37u);
    // An exception thrown by the edit reaches the caller and discards the edit.
    EXPECT_THROW(header::change_header(handles, [](Cards&) { throw common::KeyError("x"); }), common::KeyError);
    f.files.storage->guarded.lock()->reset();
    EXPECT_EQ(os_error_of([&] {
                  header::change_header(handles, [](Cards& c) { c.insert(c.end() - 1, "B       =    1"); });
              }),
              "file is closed");
    // The second failure came from the file and not from the edit, and it too leaves the cards and
    // the generation in memory as they were.
    EXPECT_EQ(h->generation(), 1u);
    EXPECT_EQ(h->header_snapshot().size(), 37u);
}

TEST(HeaderTransaction, TaintedFileIsRefusedUnderTheLocks) {
    TwoHdus f;
    auto h = f.hdu0();
    common::set_taint(f.files.taint);
    auto handles = header::HeaderHandles::of(*h);
    // The edit changes nothing and is refused all the same, since the taint is checked regardless
    // of what the callback does.
    EXPECT_EQ(os_error_of([&] { header::change_header(handles, [](Cards&) {}); }), common::kTaintMessage);
}

TEST(HeaderBatchedEdit, ReplayKeepsChangesCommittedMeanwhile) {
    TwoHdus f;
    auto h = f.hdu0();
    header::FITSHeader view(header::HeaderHandles::of(*h));
    header::HeaderEdit edit(view);
    edit.enter();
    // Staged calls do not reach the HDU until exit.
    edit.set_item("MINE", header::HeaderValue(int64_t{7}), std::nullopt);
    edit.delete_item("K3");
    view.set_item("THEIRS", header::HeaderValue(std::string("x")), std::nullopt);
    view.delete_item("K3");
    // The two direct changes were committed one by one while the batch was open, and the batch has
    // added nothing to the count.
    ASSERT_EQ(h->generation(), 2u);
    // Leaving the batch replays its operations on the current cards. Writing back the staged list
    // would lose THEIRS, and deleting K3, already gone by now, must not fail the replay.
    edit.exit(true);
    const Cards now = h->header_snapshot();
    EXPECT_TRUE(header::contains_key(now, "MINE"));
    EXPECT_TRUE(header::contains_key(now, "THEIRS"));
    EXPECT_FALSE(header::contains_key(now, "K3"));
    // Both staged operations are committed as one change.
    EXPECT_EQ(h->generation(), 3u);
    // After the commit the staged list also contains what was changed from outside.
    EXPECT_EQ(edit.staged(), now);
    EXPECT_STREQ(edit.state_name(), "committed");
}

// ---- listing ----------------------------------------------------------------

TEST(HeaderListing, AgreesWithItemLookup) {
    // FOO appears first without a value and then in lower case with one; the pair tests that
    // listing and lookup choose the same card.
    const Cards cards = {"SIMPLE  =                    T", "FOO     no equals", "foo     =                    3",
                         "HIERARCH", "HIERARCH a b = 1", "hierarch x = 2", "comment lower", "COMMENT upper",
                         "", "        text", "NOVAL   =", "BAR     = 'x&'", "CONTINUE  'y'", "END"};
    auto items = header::listed_items(cards);
    auto keys = header::listed_keys(cards);
    ASSERT_EQ(items.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(items[i].first, keys[i]);
        auto item = header::lookup_item(cards, keys[i]);
        ASSERT_TRUE(item.has_value()) << keys[i];
        EXPECT_EQ(item->value, items[i].second.value) << keys[i];
        EXPECT_EQ(item->texts, items[i].second.texts) << keys[i];
        EXPECT_TRUE(header::contains_key(cards, keys[i]));
    }
    // The reverse check: a keyword that the listing leaves out must not be found by lookup or
    // membership either.
    for (const auto& k : header::unique_keys_in_order(cards)) {
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) {
            EXPECT_FALSE(header::contains_key(cards, k)) << k;
            EXPECT_FALSE(header::lookup_item(cards, k).has_value()) << k;
        }
    }
    // A key takes the spelling and place of its first card, so foo adds no entry and comment also
    // covers COMMENT. The lower-case hierarch card adds no key of its own, nor do CONTINUE and
    // END.
    EXPECT_EQ(keys, (std::vector<std::string>{"SIMPLE", "FOO", "HIERARCH", "a b", "comment", "", "NOVAL", "BAR"}));
}

// ---- per-HDU sums -------------------------------------------------------------

TEST(ChecksumPerHdu, DataUnitSize) {
    using checksum::data_unit_size;
    EXPECT_EQ(data_unit_size({"NAXIS   =                    0"}), 0u);
    EXPECT_EQ(data_unit_size({}), 0u);
    // An axis is announced, but neither BITPIX nor NAXIS1 is there to give its size.
    EXPECT_THROW(data_unit_size({"NAXIS   =                    1"}), common::ValueError);
    // The sign of BITPIX does not count: 8 bytes x 10 x 3 = 240 bytes, rounded up to one block.
    EXPECT_EQ(data_unit_size({"BITPIX  =                  -64", "NAXIS   =                    2",
                              "NAXIS1  =                   10", "NAXIS2  =                    3"}),
              B);
    // A negative axis gives an empty data unit, not an error or a huge unsigned size.
    EXPECT_EQ(data_unit_size({"BITPIX  =                    8", "NAXIS   =                    2",
                              "NAXIS1  =                   10", "NAXIS2  =                   -3"}),
              0u);
    // PCOUNT is added to the 4 x 5 elements: 3020 bytes need two blocks.
    EXPECT_EQ(data_unit_size({"BITPIX  =                    8", "NAXIS   =                    2",
                              "NAXIS1  =                    4", "NAXIS2  =                    5",
                              "PCOUNT  =                 3000", "GCOUNT  =                    1"}),
              2 * B);
    // With GROUPS set and NAXIS1 zero, the zero axis is left out of the product, which would
    // otherwise be zero.
    EXPECT_EQ(data_unit_size({"BITPIX  =                   16", "NAXIS   =                    2",
                              "NAXIS1  =                    0", "NAXIS2  =                    3",
                              "GROUPS  =                    T", "PCOUNT  =                    2",
                              "GCOUNT  =                   10"}),
              B);  // 2 x 10 x (2 + 3)
    // The product exceeds 64 bits and stays at the maximum; a wrapped result could look like a
    // small, valid size.
    EXPECT_EQ(data_unit_size({"BITPIX  =                   64", "NAXIS   =                    3",
                              "NAXIS1  = 9000000000000000000", "NAXIS2  = 9000000000000000000",
                              "NAXIS3  =                    2"}),
              UINT64_MAX);
    // A hostile NAXIS does not make the loop run past the cards.
    EXPECT_EQ(data_unit_size({"BITPIX  =                    8", "NAXIS   =  9000000000000000000",
                              "NAXIS1  =                    5"}),
              0u);
}

TEST(ChecksumPerHdu, AddChecksumMakesTheHduSumToAllOnes) {
    for (bool disk : {false, true}) {
        TwoHdus f(disk);
        auto h = f.hdu0();
        checksum::checksum_hdu_add_checksum(*h, "CHECKSUM", "DATASUM");
        EXPECT_EQ(f.o0->hb(), 2u);  // 35 cards + END + 2 new cards
        auto raw = f.bytes();
        // The range covers two header blocks and one data block. A FITS HDU with a correct
        // CHECKSUM card sums to all ones.
        EXPECT_EQ(checksum::sum_bytes(std::span<const uint8_t>(raw.data(), 3 * B)), 0xFFFFFFFFu);
        // The sum taken from the cards in memory must equal that of the bytes on disk, including
        // the padding.
        EXPECT_EQ(checksum::header_sum(h->header_snapshot()),
                  checksum::sum_bytes(std::span<const uint8_t>(raw.data(), 2 * B)));
        // Comparing with an optional that holds true also rejects an empty result.
        EXPECT_EQ(checksum::checksum_hdu_verify_checksum(*h, "CHECKSUM"), std::optional<bool>(true));
        EXPECT_EQ(checksum::checksum_hdu_verify_datasum(*h, "DATASUM"), std::optional<bool>(true));
        // The second HDU moved and still verifies nothing (no cards).
        EXPECT_EQ(f.o1->hs(), 3 * B);
    }
}
