// Kernel tests for appending an HDU with its data as one change: a failure
// at any write (Storage's write countdown), or in the data writer, cuts the
// file back to its old length; an HDU appended at byte 0 carries the marker
// card in place of its first card until write_first_card.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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

// Runs `append` on `old` once with every write from the n-th on failing,
// for n = 0, 1, ... until a run succeeds, which must leave `done`; returns
// that n. Every failing run must leave `old`. On disk the primary's first
// card cannot be put back once it was marked (its restore fails too): the
// file is then refused at open and the session tainted. Either way the new
// HDU's bytes are gone.
int64_t fail_each_write(const std::vector<uint8_t>& old, bool on_disk, const std::vector<uint8_t>& done,
                        const std::function<void(File&)>& append) {
    for (int64_t n = 0;; ++n) {
        File f(old, on_disk);
        f.fail_writes_after(n);
        try {
            append(f);
        } catch (const OsError& e) {
            EXPECT_STREQ(e.what(), "injected write failure");
            std::vector<uint8_t> got = f.bytes();
            EXPECT_EQ(got.size(), old.size()) << "failing write " << n;
            const bool marked = n > 0 && on_disk;
            EXPECT_EQ(is_tainted(f.taint), marked) << "failing write " << n;
            if (marked) {
                EXPECT_TRUE(std::equal(incomplete_card().begin(), incomplete_card().end(), got.begin()));
                std::copy(old.begin(), old.begin() + 80, got.begin());
            }
            EXPECT_EQ(got, old) << "failing write " << n;
            if (got.size() != old.size()) return n;
            continue;
        }
        EXPECT_EQ(f.bytes(), done);
        return n;
    }
}

TEST_P(AppendWithData, AFailureAtAnyWriteLeavesTheFileAsItWasUntainted) {
    const std::vector<uint8_t> old = primary_file();
    File whole(old, GetParam());
    fits::append_header_and_data_to_file(whole.slot, whole.layout, whole.taint, image_cards(), 2 * kBlockSize,
                                         kBlockSize, {}, 0, pixels());
    const std::vector<uint8_t> done = whole.bytes();
    ASSERT_EQ(done.size(), 4 * kBlockSize);
    EXPECT_EQ(std::vector<uint8_t>(done.begin(), done.begin() + kBlockSize), old);  // the primary's card is back
    EXPECT_EQ(done[2 * kBlockSize], 1);

    const int64_t writes = fail_each_write(old, GetParam(), done, [](File& f) {
        fits::append_header_and_data_to_file(f.slot, f.layout, f.taint, image_cards(), 2 * kBlockSize, kBlockSize, {},
                                             0, pixels());
    });
    EXPECT_GE(writes, GetParam() ? 4 : 2);  // the header and the data; on disk the mark and its restore too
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

// A data unit written in three pieces, the last first, whose size (1000
// bytes) the header learns at the end: PCOUNT 1000 over a table of none.
fits::StreamedDataWriter three_pieces(int throw_after_piece = -1) {
    return [=](const SharedStorage& s, uint64_t data_start, std::vector<std::string>& cards) {
        for (int k = 2; k >= 0; --k) {
            if (2 - k == throw_after_piece) throw ValueError("encoding refused");
            const std::vector<uint8_t> piece(k == 2 ? 200 : 400, static_cast<uint8_t>(k + 1));
            auto a = lock_file(s);
            open_storage(a).write_all_at(data_start + 400 * static_cast<uint64_t>(k), piece);
        }
        for (auto& c : cards)
            if (c.starts_with("PCOUNT")) c = "PCOUNT  =                 1000";
        return uint64_t{1000};
    };
}

std::vector<std::string> table_cards() {
    return {"XTENSION= 'BINTABLE'", "BITPIX  =                    8", "NAXIS   =                    2",
            "NAXIS1  =                    0", "NAXIS2  =                    0", "PCOUNT  =                    0",
            "GCOUNT  =                    1", "TFIELDS =                    0", "END"};
}

TEST_P(AppendWithData, AStreamedDataUnitIsPaddedAndItsHeaderRewrittenInTheSameChange) {
    const std::vector<uint8_t> old = primary_file();
    File whole(old, GetParam());
    std::vector<std::string> cards = table_cards();
    uint64_t size = 0;
    const auto offsets = fits::append_streamed_hdu_to_file(whole.slot, whole.layout, whole.taint, cards, kBlockSize,
                                                           0, three_pieces(), size);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(offsets->ds(), 2 * kBlockSize);
    EXPECT_EQ(cards[5], "PCOUNT  =                 1000");
    const std::vector<uint8_t> done = whole.bytes();
    ASSERT_EQ(done.size(), 3 * kBlockSize);
    EXPECT_EQ(std::vector<uint8_t>(done.begin(), done.begin() + kBlockSize), old);
    EXPECT_EQ(std::string(done.begin() + kBlockSize + 5 * 80, done.begin() + kBlockSize + 6 * 80),
              "PCOUNT  =                 1000" + std::string(50, ' '));
    for (size_t i = 0; i < kBlockSize; ++i)
        ASSERT_EQ(done[2 * kBlockSize + i], i < 400 ? 1 : i < 800 ? 2 : i < 1000 ? 3 : 0) << i;

    const int64_t writes = fail_each_write(old, GetParam(), done, [](File& f) {
        std::vector<std::string> c = table_cards();
        uint64_t n = 0;
        fits::append_streamed_hdu_to_file(f.slot, f.layout, f.taint, c, kBlockSize, 0, three_pieces(), n);
    });
    EXPECT_GE(writes, 5);  // the header, three pieces and the header again
    for (int piece = 0; piece < 3; ++piece) {
        File f(old, GetParam());
        std::vector<std::string> c = table_cards();
        EXPECT_THROW(fits::append_streamed_hdu_to_file(f.slot, f.layout, f.taint, c, kBlockSize, 0,
                                                       three_pieces(piece), size),
                     ValueError);
        EXPECT_EQ(f.bytes(), old) << piece;
        EXPECT_FALSE(is_tainted(f.taint));
    }
}

TEST_P(AppendWithData, AStreamedHeaderThatWouldChangeSizeIsRefusedAndUndone) {
    const std::vector<uint8_t> old = primary_file();
    File f(old, GetParam());
    std::vector<std::string> cards = table_cards();
    uint64_t size = 0;
    const fits::StreamedDataWriter grows = [](const SharedStorage&, uint64_t, std::vector<std::string>& c) {
        c.insert(c.end() - 1, 40, "COMMENT more");
        return uint64_t{0};
    };
    EXPECT_THROW(fits::append_streamed_hdu_to_file(f.slot, f.layout, f.taint, cards, kBlockSize, 0, grows, size),
                 InternalError);
    EXPECT_EQ(f.bytes(), old);
    EXPECT_FALSE(is_tainted(f.taint));
}

INSTANTIATE_TEST_SUITE_P(MemoryAndDisk, AppendWithData, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "disk" : "memory"; });

}  // namespace
