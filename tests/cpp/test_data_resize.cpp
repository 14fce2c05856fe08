// Kernel tests for the data-unit resize transaction: a table of growths and
// shrinks (inner and last HDU, in memory and on disk, with and without a
// growing header) checked against bytes built independently, and the
// failure rules (nothing changes before the first byte, taint after it).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/checked.h"
#include "common/file_growth.h"
#include "common/storage.h"
#include "hdu/hdu.h"
#include "header/data_resize.h"
#include "header/rewrite.h"
#include "test_expect.h"
#include "test_temp.h"

using header::Cards;

namespace {

// Runs header::resize_data_unit on small files built byte by byte and compares the whole result
// with a separately built model. The File fixture holds the storage, layout, taint flag and
// mutation lock that its HDU shares, and its resize() takes the mutation lock before it passes the
// plan on. A plan carries the old and new sizes, a callback that edits the cards and one that
// writes data. The table test uses these callbacks to make normal changes, while the later tests
// have them throw or look at the file midway.
constexpr uint64_t B = common::kBlockSize;

// Builds the first 30 characters of a card: key padded to 8, "= ", then the value right-aligned in
// 20. The largest uint64_t has exactly 20 digits, so the subtraction cannot go below zero.
std::string card(const std::string& key, uint64_t value) {
    std::string k = key;
    k.resize(8, ' ');
    std::string v = std::to_string(value);
    return k + "= " + std::string(20 - v.size(), ' ') + v;
}

// 36 cards: exactly one header block.
Cards cards_for(uint64_t naxis1) {
    // NAXIS1 has to stay at index 2, because the card edits below replace it by position. With 3 +
    // 32 + 1 cards of 80 bytes the block of 2880 is full, so a single added card needs a second
    // block.
    Cards c = {card("BITPIX", 8), card("NAXIS", 1), card("NAXIS1", naxis1)};
    for (int i = 0; i < 32; ++i) c.push_back(card("K" + std::to_string(i), 1));
    c.push_back("END");
    return c;
}

// Each card starts at a multiple of 80 and the blank fill supplies the rest of it. The caller must
// pass enough blocks for the cards, since the copy does not check.
std::vector<uint8_t> area(const Cards& cards, uint64_t blocks) {
    std::vector<uint8_t> out(blocks * B, ' ');
    for (size_t i = 0; i < cards.size(); ++i) std::copy(cards[i].begin(), cards[i].end(), out.begin() + 80 * i);
    return out;
}

// Values run from 1 to 251, so data is never mistaken for zero padding. The pattern repeats every
// 251 bytes, which does not divide 2880, so data misplaced by one block also differs.
std::vector<uint8_t> pattern(uint64_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed) % 251 + 1);
    return v;
}

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& what) { to.insert(to.end(), what.begin(), what.end()); }

// HDU0: one header block, a BITPIX 8 data unit of `size` bytes whose
// padding holds junk (as files written elsewhere may); then, optionally,
// HDU1: one header block and one data block.
struct File {
    hdu::FileHandles files{std::make_shared<common::StorageSlot>(), std::make_shared<common::FileLayout>(),
                           common::new_taint(), std::make_shared<common::MutationLock>()};
    common::SharedOffsets o0 = common::new_offsets(0, 1, B);
    // Stays null when there is no second HDU, and the checks on the next HDU's position are
    // skipped on that basis.
    common::SharedOffsets o1;
    Cards cards0;
    std::vector<uint8_t> original, data0, next_hdu;
    std::unique_ptr<hdu::HDU> hdu0;

    File(uint64_t size, bool with_next, bool on_disk, bool read_only = false) : cards0(cards_for(size)) {
        data0 = pattern(size, 1);
        original = area(cards0, 1);
        append(original, data0);
        // The old padding is 0xEE instead of zero. Stale padding left in a grown or shrunk data
        // unit therefore shows up against the model, which expects zeros there. A size of 0 gets
        // no data block at all.
        original.resize(B + common::padded_to_block(size, "x"), 0xEE);
        if (with_next) {
            // Two blocks of pattern bytes, not a real header: the resize only has to carry them
            // along unchanged and correct the offsets in o1.
            next_hdu = pattern(2 * B, 2);
            o1 = common::new_offsets(original.size(), 1, original.size() + B);
            append(original, next_hdu);
        }
        if (on_disk) {
            std::string path;
            int fd = make_temp_file("skyloom-resize-", path);
            EXPECT_EQ(write(fd, original.data(), original.size()), static_cast<ssize_t>(original.size()));
            close(fd);
            // Opened again so that the access mode can be chosen; a read-only descriptor is what
            // makes the refusal test fail on writing. The unlink that follows removes only the
            // name, and the data lasts as long as the descriptor is open.
            fd = open(path.c_str(), read_only ? O_RDONLY : O_RDWR);
            unlink(path.c_str());
            *files.storage->guarded.lock() = common::Storage::from_fd(fd);
        } else {
            *files.storage->guarded.lock() = common::Storage::from_memory(original);
        }
        // The layout and the fixture share the same offset objects, in file order, so a move made
        // by the resize can be read directly from o0 and o1.
        files.layout->hdus.lock()->push_back(o0);
        if (o1) files.layout->hdus.lock()->push_back(o1);
        hdu0 = std::make_unique<hdu::HDU>(cards0, 0, "x", o0, files);
    }
    std::vector<uint8_t> bytes() {
        auto a = common::lock_file(files.storage);
        return common::open_storage(a).read_all();
    }
    // The mutation lock is held until the call returns or throws, so the plan's callbacks run
    // under it. The return value is the cards as committed.
    Cards resize(const header::DataResize& plan) {
        auto mutation = header::lock_mutation(files);
        return header::resize_data_unit(header::HeaderHandles::of(*hdu0), mutation, plan);
    }
};

// One change of size, run both in memory and on disk. `write_new` makes sense only for growth; a
// growth without it must leave the new range reading as zeros.
struct ResizeCase {
    const char* name;
    uint64_t old_size, new_size;
    bool with_next;
    bool write_new;     // the writes fill [old_size, new_size)
    int extra_cards;    // cards added in the same transaction
};

class DataResizeTable : public ::testing::TestWithParam<std::tuple<ResizeCase, bool>> {};

TEST_P(DataResizeTable, BytesOffsetsAndCardsMatchTheModel) {
    const auto& [c, on_disk] = GetParam();
    File f(c.old_size, c.with_next, on_disk);
    // The seed differs from those of the old data and the next HDU, so bytes from the wrong source
    // are noticed. The condition keeps the unsigned subtraction from wrapping when the unit
    // shrinks.
    const std::vector<uint8_t> new_rows = pattern(c.new_size > c.old_size ? c.new_size - c.old_size : 0, 7);

    header::DataResize plan;
    plan.old_size = c.old_size;
    plan.new_size = c.new_size;
    plan.edit_cards = [&](Cards& cards) {
        cards[2] = card("NAXIS1", c.new_size);
        // Extra cards go in before END, which must stay last. Five of them make 41 cards, or 3280
        // bytes, and push the header into a second block.
        for (int i = 0; i < c.extra_cards; ++i) cards.insert(cards.end() - 1, card("X" + std::to_string(i), 2));
    };
    uint64_t seen_start = 0;
    plan.write = [&](const common::SharedStorage& storage, uint64_t data_start) {
        // Recorded before the early return, so the data start is checked for shrinks and unwritten
        // growths too.
        seen_start = data_start;
        if (!c.write_new || new_rows.empty()) return;
        auto a = common::lock_file(storage);
        common::open_storage(a).write_all_at(data_start + c.old_size, new_rows);
    };
    // Claimed only when the callback really fills the data up to the new size. Otherwise the field
    // keeps its default, and the model expects zeros.
    if (c.write_new) plan.writes_cover = c.new_size;
    const Cards committed = f.resize(plan);

    // The model: header, kept data, new rows (or zeros), zero padding, then
    // the next HDU's bytes unchanged.
    Cards want_cards = cards_for(c.new_size);
    for (int i = 0; i < c.extra_cards; ++i) want_cards.insert(want_cards.end() - 1, card("X" + std::to_string(i), 2));
    const uint64_t hblocks = common::blocks_for_cards(want_cards.size());
    std::vector<uint8_t> want = area(want_cards, hblocks);
    const uint64_t kept = std::min(c.old_size, c.new_size);
    want.insert(want.end(), f.data0.begin(), f.data0.begin() + static_cast<std::ptrdiff_t>(kept));
    if (c.write_new) append(want, new_rows);
    // One fill covers both the padding and any unwritten growth. Going from 100 to 2 * B + 1
    // without writes keeps 100 bytes and expects zeros up to 3 * B.
    want.resize(hblocks * B + common::padded_to_block(c.new_size, "x"), 0);
    const uint64_t next_at = want.size();
    append(want, f.next_hdu);

    EXPECT_EQ(f.bytes(), want);
    EXPECT_FALSE(common::is_tainted(f.files.taint));
    EXPECT_EQ(f.o0->hs(), 0u);
    EXPECT_EQ(f.o0->hb(), hblocks);
    EXPECT_EQ(f.o0->ds(), hblocks * B);
    EXPECT_EQ(seen_start, hblocks * B);
    if (f.o1) {
        // In the first case the data goes from one block to four, so the next HDU moves from 2 * B
        // to 5 * B, and its data start must move with it.
        EXPECT_EQ(f.o1->hs(), next_at);
        EXPECT_EQ(f.o1->ds(), next_at + B);
    }
    EXPECT_EQ(f.hdu0->header_snapshot(), committed);
    EXPECT_EQ(header::end_card_index(committed), committed.size() - 1);
}

// The sizes sit around block boundaries. From 100 to 2000 stays within one block, so the next HDU
// keeps its place. In the last row the header gains a block while the data loses one: the next HDU
// stays at 3 * B although the data before it moves.
const ResizeCase kCases[] = {
    {"inner_grows_by_blocks", 100, 3 * B + 5, true, true, 0},
    {"inner_grows_within_its_block", 100, 2000, true, true, 0},
    {"inner_grows_unwritten_reads_zeros", 100, 2 * B + 1, true, false, 0},
    {"inner_shrinks_by_blocks", 3 * B + 5, 100, true, false, 0},
    {"inner_shrinks_within_its_block", 2000, 100, true, false, 0},
    {"inner_grows_from_empty", 0, 10, true, true, 0},
    {"inner_shrinks_to_empty", 10, 0, true, false, 0},
    {"last_grows_with_padding", 100, 2 * B + 7, false, true, 0},
    {"last_grows_to_a_block_boundary", 100, 2 * B, false, true, 0},
    {"last_shrinks", 3 * B, B + 1, false, false, 0},
    {"header_and_data_grow_together", 100, B + 5, true, true, 5},
    {"header_grows_and_data_shrinks", 2 * B, 5, true, false, 5},
};

// Test names must be unique within the suite, so the storage kind is appended to the case name,
// which appears twice.
INSTANTIATE_TEST_SUITE_P(Cases, DataResizeTable, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_on_disk" : "_in_memory");
                         });

// Fits a File of size 100 only. The data goes from one block to two, which forces the next HDU
// from 2 * B to 3 * B, so the bytes really have to move.
header::DataResize growth_by_one_block() {
    header::DataResize plan;
    plan.old_size = 100;
    plan.new_size = B + 100;
    plan.edit_cards = [](Cards& cards) { cards[2] = card("NAXIS1", B + 100); };
    return plan;
}

TEST(DataResize, RefusalsBeforeTheFirstByteChangeNothing) {
    struct Refusal {
        const char* name;
        bool read_only;
        bool edit_throws;
    };
    // The two refusals come from different places: the caller's own card edit, and a file that
    // cannot be written. Both must surface before the write callback runs.
    for (const Refusal r : {Refusal{"edit throws", false, true}, Refusal{"read-only file", true, false}}) {
        SCOPED_TRACE(r.name);
        File f(100, true, true, r.read_only);
        header::DataResize plan = growth_by_one_block();
        if (r.edit_throws) plan.edit_cards = [](Cards&) { throw common::ValueError("bad input"); };
        bool wrote = false;
        plan.write = [&](const common::SharedStorage&, uint64_t) { wrote = true; };
        EXPECT_ANY_THROW(f.resize(plan));
        EXPECT_EQ(f.bytes(), f.original);
        EXPECT_FALSE(common::is_tainted(f.files.taint));
        EXPECT_FALSE(wrote);
        EXPECT_EQ(f.hdu0->header_snapshot(), f.cards0);
        // The next HDU began at 2 * B, after one header block and one data block. Offsets moved
        // ahead of a refused change would no longer match the file.
        EXPECT_EQ(f.o1->hs(), 2 * B);
    }
}

// The fixture's HDU is the primary: on disk its header is written last.
TEST(DataResize, FailureAfterTheMoveTaintsAndLeavesThePrimaryMarkedWithItsCards) {
    for (bool on_disk : {false, true}) {
        SCOPED_TRACE(on_disk ? "on disk" : "in memory");
        File f(100, true, on_disk);
        header::DataResize plan = growth_by_one_block();
        // By the time the write callback runs, the next HDU has been moved, so a throw here can no
        // longer be answered by leaving the file as it was.
        plan.write = [](const common::SharedStorage&, uint64_t) { throw common::OsError("disk gone"); };
        expect_error<common::OsError>([&] { f.resize(plan); }, "disk gone");
        EXPECT_TRUE(common::is_tainted(f.files.taint));
        if (on_disk) {
            auto access = f.hdu0->shared_cards()->guarded.lock();
            // The header had not been written when the callback threw, so the shared cards must
            // still be the old ones and not the edited NAXIS1.
            EXPECT_EQ((*access)->cards(), f.cards0);
        }
        // On disk the file stays refused at the next open; memory is never marked.
        const auto bytes = f.bytes();
        const auto& marker = common::incomplete_card();
        // One check for both kinds of storage: the marker must be at the start of the file on disk
        // and must be absent in memory.
        EXPECT_EQ(std::equal(marker.begin(), marker.end(), bytes.begin()), on_disk);
    }
}

TEST(DataResize, FileIsMarkedIncompleteWhileTheDataMovesAndRestoredAfter) {
    File f(100, true, true);
    header::DataResize plan = growth_by_one_block();
    std::vector<uint8_t> first_card_during;
    plan.write = [&](const common::SharedStorage& storage, uint64_t) {
        auto a = common::lock_file(storage);
        // Sized to one card first, because the read fills exactly the buffer it is given.
        first_card_during.resize(80);
        common::open_storage(a).read_exact_at(0, first_card_during);
    };
    f.resize(plan);
    const auto& marker = common::incomplete_card();
    EXPECT_EQ(first_card_during, std::vector<uint8_t>(marker.begin(), marker.end()));
    const auto bytes = f.bytes();
    // The edit changes only NAXIS1, the third card, so the first 80 bytes must be the original
    // BITPIX card again.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 80),
              std::vector<uint8_t>(f.original.begin(), f.original.begin() + 80));
}

TEST(DataResize, TaintedFileIsRefusedUntouched) {
    File f(100, true, false);
    // Set before the call, so the resize must stop at the flag itself, with the shared taint
    // message and not a byte changed.
    common::set_taint(f.files.taint);
    expect_error<common::OsError>([&] { f.resize(growth_by_one_block()); }, common::kTaintMessage);
    EXPECT_EQ(f.bytes(), f.original);
}

}  // namespace
