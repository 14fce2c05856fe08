// The header write that touches only the blocks that change: the file it
// leaves is byte for byte the one a write of the whole header area leaves,
// whatever the edit, and it writes no more than the blocks that differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/checked.h"
#include "common/storage.h"
#include "hdu/hdu.h"
#include "header/builders.h"
#include "header/rewrite.h"
#include "test_expect.h"
#include "test_storage.h"

using header::Cards;
using header::HeaderWrite;

namespace {

constexpr uint64_t B = common::kBlockSize;

std::string key_card(const std::string& key, int value) { return header::card_int(key, value, ""); }

// A 3-block header (100 keyed cards, END in block 2) whose END block holds
// bytes other software left after END, then one data block and a second
// HDU; in memory or in a temporary file.
struct File {
    hdu::FileHandles files{std::make_shared<common::StorageSlot>(), std::make_shared<common::FileLayout>(),
                           common::new_taint(), std::make_shared<common::MutationLock>()};
    common::SharedOffsets o0 = common::new_offsets(0, 3, 3 * B);
    common::SharedOffsets o1 = common::new_offsets(4 * B, 1, 5 * B);
    Cards cards;
    std::vector<uint8_t> original;

    explicit File(bool on_disk) {
        for (int i = 0; i < 100; ++i) cards.push_back(key_card("K" + std::to_string(i), i));
        cards.push_back("END");
        original.assign(6 * B, ' ');
        for (size_t i = 0; i < cards.size(); ++i) std::copy(cards[i].begin(), cards[i].end(), original.begin() + 80 * i);
        const char junk[] = "left behind after END";
        std::copy(junk, junk + sizeof junk - 1, original.begin() + 80 * 102);
        for (uint64_t i = 3 * B; i < 6 * B; ++i) original[i] = static_cast<uint8_t>(i * 7 % 251);
        *files.storage->guarded.lock() = storage_holding(original, on_disk);
        files.layout->hdus.lock()->push_back(o0);
        files.layout->hdus.lock()->push_back(o1);
    }
    std::vector<uint8_t> bytes() {
        auto a = common::lock_file(files.storage);
        return common::open_storage(a).read_all();
    }
    uint64_t write(const Cards& next, HeaderWrite scope) {
        Cards fitted = header::fit_cards_to_blocks(next, o0->hb());
        return header::write_fitted_header(files.storage, o0, files.layout, fitted, files.taint, scope);
    }
    void fail_writes_after(int64_t n) {
        auto a = common::lock_file(files.storage);
        common::open_storage(a).fail_writes_after_for_testing(n);
    }
};

struct EditCase {
    const char* name;
    std::function<void(Cards&)> edit;
    uint64_t blocks_written;  // by the changed-blocks write (the first write adds the END block's junk)
};

class HeaderPartialWrite : public ::testing::TestWithParam<std::tuple<EditCase, bool>> {};

TEST_P(HeaderPartialWrite, LeavesTheBytesOfAWholeWrite) {
    const auto& [c, on_disk] = GetParam();
    File partial(on_disk), whole(on_disk);
    Cards next = partial.cards;
    c.edit(next);
    const uint64_t written = partial.write(next, HeaderWrite::ChangedBlocks);
    whole.write(next, HeaderWrite::WholeArea);
    EXPECT_EQ(partial.bytes(), whole.bytes());
    EXPECT_EQ(written, c.blocks_written * B);
    EXPECT_FALSE(common::is_tainted(partial.files.taint));
    // A second edit on top: only what differs now is written.
    Cards again = header::fit_cards_to_blocks(next, 3);
    again[1] = key_card("K1", -1);
    EXPECT_EQ(partial.write(again, HeaderWrite::ChangedBlocks), B);
    whole.write(again, HeaderWrite::WholeArea);
    EXPECT_EQ(partial.bytes(), whole.bytes());
}

INSTANTIATE_TEST_SUITE_P(
    Edits, HeaderPartialWrite,
    ::testing::Combine(
        ::testing::Values(
            // The END block differs from the new area already (the junk after
            // END), so it is written by every first write.
            EditCase{"nothing", [](Cards&) {}, 1},
            EditCase{"one card in block 0", [](Cards& c) { c[5] = key_card("K5", 55); }, 2},
            EditCase{"one card in block 1", [](Cards& c) { c[40] = key_card("K40", 4); }, 2},
            EditCase{"cards in blocks 0 and 1", [](Cards& c) {
                         c[0] = key_card("K0", 9);
                         c[71] = key_card("K71", 9);
                     }, 3},
            EditCase{"insertion in block 0", [](Cards& c) { c.insert(c.begin() + 3, key_card("NEW", 1)); }, 3},
            EditCase{"insertion in block 1", [](Cards& c) { c.insert(c.begin() + 50, key_card("NEW", 1)); }, 2},
            EditCase{"deletion in block 1", [](Cards& c) { c.erase(c.begin() + 40); }, 2},
            EditCase{"new card before END", [](Cards& c) { c.insert(c.end() - 1, key_card("NEW", 1)); }, 1}),
        ::testing::Bool()),
    [](const auto& info) {
        std::string n = std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_disk" : "_memory");
        std::replace(n.begin(), n.end(), ' ', '_');
        return n;
    });

TEST(HeaderPartialWriteFailures, RefusingFileFailsCleanlyEvenWhenNothingChanges) {
    File f(true);
    f.fail_writes_after(0);
    expect_error<common::OsError>([&] { f.write(f.cards, HeaderWrite::ChangedBlocks); }, "injected write failure");
    EXPECT_FALSE(common::is_tainted(f.files.taint));
    EXPECT_EQ(f.bytes(), f.original);
}

TEST(HeaderPartialWriteFailures, FailedBlockWriteTaintsWithMessage) {
    File f(true);
    Cards next = f.cards;
    next[5] = key_card("K5", 55);
    f.fail_writes_after(1);  // the probe passes, the first block write fails
    expect_error<common::OsError>([&] { f.write(next, HeaderWrite::ChangedBlocks); },
                                  "header write failed mid-stream: injected write failure; the on-disk file may now "
                                  "be inconsistent \u2014 close this FITS object and reopen the file to recover");
    EXPECT_TRUE(common::is_tainted(f.files.taint));
}

TEST(HeaderPartialWriteFailures, GrowthWritesTheWholeArea) {
    File partial(false), whole(false);
    Cards next = partial.cards;
    for (int i = 0; i < 10; ++i) next.insert(next.end() - 1, key_card("G" + std::to_string(i), i));
    EXPECT_EQ(partial.write(next, HeaderWrite::ChangedBlocks), 4 * B);
    whole.write(next, HeaderWrite::WholeArea);
    EXPECT_EQ(partial.bytes(), whole.bytes());
    EXPECT_EQ(partial.o0->hb(), 4u);
    EXPECT_EQ(partial.o1->hs(), 5 * B);
}

}  // namespace
