// Kernel tests for appending an HDU with its data as one change: a failure
// at any write (Storage's write countdown), or in the data writer, cuts the
// file back to its old length; an HDU appended at byte 0 carries the marker
// card in place of its first card until write_first_card.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/checked.h"
#include "common/file_growth.h"
#include "common/layout.h"
#include "common/storage.h"
#include "fits/create_hdu.h"
#include "test_storage.h"

using namespace common;

namespace {

struct File {
    SharedStorage slot = std::make_shared<StorageSlot>();
    SharedLayout layout = std::make_shared<FileLayout>();
    Taint taint = new_taint();

    File(const std::vector<uint8_t>& bytes, bool on_disk) { *slot->guarded.lock() = storage_holding(bytes, on_disk); }
    std::vector<uint8_t> bytes() { return slot_bytes(slot); }
    void fail_writes_after(int64_t n) { fail_slot_writes_after(slot, n); }
};

std::vector<std::string> image_cards() {
    return {"XTENSION= 'IMAGE   '", "BITPIX  =                    8", "NAXIS   =                    1",
            "NAXIS1  =                 3000", "PCOUNT  =                    0", "GCOUNT  =                    1", "END"};
}

std::vector<uint8_t> primary_file() {
    std::vector<uint8_t> raw;
    for (const auto& c : fits::empty_primary_cards()) {
        std::string card = c;
        card.resize(80, ' ');
        raw.insert(raw.end(), card.begin(), card.end());
    }
    raw.resize(kBlockSize, ' ');
    return raw;
}

// Writes the data unit's first 3000 bytes as 1, 2, 3, ...
fits::NewDataWriter pixels() {
    return [](const SharedStorage& s, const HduOffsets& at) {
        std::vector<uint8_t> px(3000);
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i + 1);
        auto a = lock_file(s);
        open_storage(a).write_all_at(at.ds(), px);
    };
}

class AppendWithData : public ::testing::TestWithParam<bool> {};

TEST_P(AppendWithData, AFailureAtAnyWriteLeavesTheFileAsItWasUntainted) {
    const std::vector<uint8_t> old = primary_file();
    File whole(old, GetParam());
    fits::append_header_and_data_to_file(whole.slot, whole.layout, whole.taint, image_cards(), 2 * kBlockSize,
                                         kBlockSize, {}, 0, pixels());
    const std::vector<uint8_t> done = whole.bytes();
    ASSERT_EQ(done.size(), 4 * kBlockSize);
    EXPECT_EQ(std::vector<uint8_t>(done.begin(), done.begin() + kBlockSize), old);  // the primary's card is back
    EXPECT_EQ(done[2 * kBlockSize], 1);

    for (int64_t n = 0;; ++n) {
        File f(old, GetParam());
        f.fail_writes_after(n);
        try {
            fits::append_header_and_data_to_file(f.slot, f.layout, f.taint, image_cards(), 2 * kBlockSize,
                                                 kBlockSize, {}, 0, pixels());
        } catch (const OsError& e) {
            // Every write from the n-th on fails, so on disk the primary's
            // first card cannot be put back once it was marked: the file is
            // then refused at open and the session tainted. Either way the
            // new HDU's bytes are gone.
            EXPECT_STREQ(e.what(), "injected write failure");
            std::vector<uint8_t> got = f.bytes();
            ASSERT_EQ(got.size(), old.size()) << "failing write " << n;
            const bool marked = n > 0 && GetParam();
            EXPECT_EQ(is_tainted(f.taint), marked) << "failing write " << n;
            if (marked) {
                EXPECT_TRUE(std::equal(incomplete_card().begin(), incomplete_card().end(), got.begin()));
                std::copy(old.begin(), old.begin() + 80, got.begin());
            }
            EXPECT_EQ(got, old) << "failing write " << n;
            continue;
        }
        EXPECT_EQ(f.bytes(), done);
        EXPECT_GE(n, GetParam() ? 4 : 2);  // the header and the data; on disk the mark and its restore too
        break;
    }
}

TEST_P(AppendWithData, AThrowingDataWriterLeavesTheFileAsItWas) {
    const std::vector<uint8_t> old = primary_file();
    File f(old, GetParam());
    const fits::NewDataWriter fails = [](const SharedStorage& s, const HduOffsets& at) {
        {
            auto a = lock_file(s);
            open_storage(a).write_all_at(at.ds(), std::vector<uint8_t>(10, 7));
        }
        throw ValueError("encoding refused");
    };
    EXPECT_THROW(fits::append_header_and_data_to_file(f.slot, f.layout, f.taint, image_cards(), kBlockSize * 2,
                                                      kBlockSize, {}, 0, fails),
                 ValueError);
    EXPECT_EQ(f.bytes(), old);
    EXPECT_FALSE(is_tainted(f.taint));
}

TEST_P(AppendWithData, ANewPrimaryReadsAsIncompleteUntilItsFirstCardIsWritten) {
    File f({}, GetParam());
    const auto cards = fits::empty_primary_cards();
    fits::append_header_and_data_to_file(f.slot, f.layout, f.taint, cards, 0, 0);
    std::vector<uint8_t> raw = f.bytes();
    ASSERT_EQ(raw.size(), kBlockSize);
    EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.begin() + 80),
              std::vector<uint8_t>(incomplete_card().begin(), incomplete_card().end()));
    // A second append leaves that marker alone: nothing to mark, nothing to put back.
    fits::append_header_and_data_to_file(f.slot, f.layout, f.taint, image_cards(), 2 * kBlockSize, kBlockSize, {},
                                         0, pixels());
    raw = f.bytes();
    EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.begin() + 80),
              std::vector<uint8_t>(incomplete_card().begin(), incomplete_card().end()));
    fits::write_first_card(f.slot, cards);
    raw = f.bytes();
    EXPECT_EQ(raw, [&] {
        std::vector<uint8_t> want = primary_file();
        want.resize(4 * kBlockSize, 0);
        const std::vector<uint8_t> ext = [&] {
            std::vector<uint8_t> h;
            for (auto c : image_cards()) {
                c.resize(80, ' ');
                h.insert(h.end(), c.begin(), c.end());
            }
            h.resize(kBlockSize, ' ');
            return h;
        }();
        std::copy(ext.begin(), ext.end(), want.begin() + kBlockSize);
        for (size_t i = 0; i < 3000; ++i) want[2 * kBlockSize + i] = static_cast<uint8_t>(i + 1);
        return want;
    }());
}

INSTANTIATE_TEST_SUITE_P(MemoryAndDisk, AppendWithData, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "disk" : "memory"; });

}  // namespace
