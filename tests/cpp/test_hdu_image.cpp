// Kernel tests of the image HDU: type tables, scaling classes, header
// parses, the metadata cache, and the run and strip geometry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/byteswap.h"
#include "common/errors.h"
#include "common/storage.h"
#include "hdu_image/image_hdu.h"
#include "hdu_image/image_meta.h"
#include "hdu_image/pixel_io.h"
#include "hdu_image/read_batches.h"
#include "hdu_image/selection.h"
#include "hdu_image/types.h"
#include "test_expect.h"
#include "test_storage.h"

using namespace hdu_image;

namespace {

// The value is right-justified to end in column 30 (8 for the key, 2 for "= ", 20 for the value).
// A value of 20 characters or more is kept as it is, and a key longer than 8 characters is cut.
// The card is not padded to 80 columns, so the parsers under test must accept short cards.
std::string card(const std::string& key, const std::string& value) {
    std::string k = key;
    k.resize(8, ' ');
    std::string v = value;
    if (v.size() < 20) v = std::string(20 - v.size(), ' ') + v;
    return k + "= " + v;
}

// Returns what() of the E that f throws. If f throws nothing, the marker text comes back and the
// caller's comparison fails with a readable message. An exception that is not an E passes through
// and fails the test.
template <class E, class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

// A fresh set of handles around an empty in-memory storage. This is enough for tests that work
// from header cards and never read pixels. Each call makes its own taint flag and locks, so one
// test cannot affect another.
hdu::FileHandles handles() {
    hdu::FileHandles h;
    h.storage = std::make_shared<common::StorageSlot>();
    *h.storage->guarded.lock() = common::Storage::from_memory({});
    h.layout = std::make_shared<common::FileLayout>();
    h.taint = common::new_taint();
    h.mutation = std::make_shared<common::MutationLock>();
    return h;
}

}  // namespace

// A BZERO counts as the unsigned trick when it matches the offset of that BITPIX exactly: 32768
// for 16, but not for 32, and -128 but not 128 for 8. Negative zero equals zero and so means no
// scaling. NaN equals nothing, so it falls through to General in either keyword.
TEST(HduImageTypes, ScalingKindUsesExactComparisons) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int32_t bitpix;
        double bscale, bzero;
        ImageScalingKind want;
    } cases[] = {
        {16, 1.0, 32768.0, ImageScalingKind::UnsignedTrick},
        {16, 1.0, 32768.5, ImageScalingKind::General},
        {16, 1.0000001, 0.0, ImageScalingKind::General},
        {16, 1.0, -0.0, ImageScalingKind::None},
        {-32, 1.0, 1.0, ImageScalingKind::General},
        {-64, 1.0, 0.0, ImageScalingKind::None},
        {16, nan, 0.0, ImageScalingKind::General},
        {16, 1.0, nan, ImageScalingKind::General},
        {8, 1.0, -128.0, ImageScalingKind::UnsignedTrick},
        {8, 1.0, 128.0, ImageScalingKind::General},
        {32, 1.0, 2147483648.0, ImageScalingKind::UnsignedTrick},
        {64, 1.0, 9223372036854775808.0, ImageScalingKind::UnsignedTrick},
        {32, 1.0, 32768.0, ImageScalingKind::General},
    };
    // The streamed triple names the failing row of the table, since the line number is the same
    // for all of them.
    for (const auto& c : cases)
        EXPECT_EQ(image_scaling_kind(c.bitpix, c.bscale, c.bzero), c.want)
            << c.bitpix << " " << c.bscale << " " << c.bzero;
}

TEST(HduImageTypes, BitpixTables) {
    EXPECT_STREQ(bitpix_to_native_dtype(8), "u1");
    EXPECT_STREQ(bitpix_to_native_dtype(-64), "f8");
    EXPECT_EQ(bitpix_to_numpy_kind(32), (NumpyKind{'i', 4}));
    EXPECT_STREQ(scaled_image_dtype(8), "i1");
    EXPECT_STREQ(scaled_image_dtype(64), "u8");
    EXPECT_EQ(scaled_dtype_kind_size(16), (NumpyKind{'u', 2}));
    // The bound is 2^63 - 1024, the largest double below 2^63. The true maximum 2^63 - 1 would
    // round up to 2^63 as a double, and a value compared against that could still overflow int64.
    // The exact integer is kept as text beside it.
    EXPECT_EQ(bitpix_int_bounds(64).high, 9223372036854774784.0);
    EXPECT_STREQ(bitpix_int_bounds(64).high_text, "9223372036854775807");
    // A BITPIX outside the table can come from input, so it is a ValueError. The two checks
    // further down are InternalError, because a float BITPIX there means the caller took the wrong
    // branch.
    EXPECT_EQ(message_of<common::ValueError>([] { bitpix_to_native_dtype(7); }), "unsupported BITPIX 7");
    EXPECT_EQ(message_of<common::ValueError>([] { bitpix_to_numpy_kind(-16); }), "unsupported BITPIX -16");
    EXPECT_EQ(message_of<common::InternalError>([] { scaled_image_dtype(-32); }),
              "internal error: entered unreachable code: unsigned-trick scaling on float BITPIX -32");
    EXPECT_EQ(message_of<common::InternalError>([] { bitpix_int_bounds(-64); }),
              "internal error: entered unreachable code: bitpix_int_bounds on non-integer BITPIX -64");
}

TEST(HduImageTypes, DtypeToBitpix) {
    EXPECT_EQ(dtype_to_bitpix("|u1").bitpix, 8);
    // BITPIX 8 is already unsigned, so u1 needs no offset. i1 is the 8-bit type that does, with
    // -128, while the wider types need an offset when they are unsigned.
    EXPECT_FALSE(dtype_to_bitpix("|u1").bzero);
    EXPECT_EQ(*dtype_to_bitpix("|i1").bzero, -128.0);
    EXPECT_EQ(*dtype_to_bitpix(">u8").bzero, 9223372036854775808.0);
    // The byte order mark and the case of the type letter do not affect the result: "<F4" gives
    // -32 as a plain f4 would.
    EXPECT_EQ(dtype_to_bitpix("<F4").bitpix, -32);
    EXPECT_EQ(message_of<common::ValueError>([] { dtype_to_bitpix("<c16"); }),
              "unsupported numpy dtype '<c16'. Supported: 'u1','i1','i2','u2','i4','u4','i8','u8','f4','f8'");
}

TEST(HduImageMeta, LenientReadSideParse) {
    auto m = parse_image_meta({card("BITPIX", "16"), card("NAXIS", "2"), card("NAXIS1", "100")});
    // The shape is in row-major order, so NAXIS1 comes last. NAXIS2 has no card here and reads as
    // 0 instead of raising an error, which gives {0, 100}.
    EXPECT_EQ(m.shape, (std::vector<uint64_t>{0, 100}));
    EXPECT_EQ(m.bscale, 1.0);
    EXPECT_EQ(m.bzero, 0.0);
    EXPECT_FALSE(m.blank);

    EXPECT_TRUE(parse_image_meta({card("BITPIX", "8"), card("NAXIS", "0")}).shape.empty());
    EXPECT_TRUE(parse_image_meta({card("BITPIX", "8")}).shape.empty());
    // A negative axis length is clamped to 0. NAXIS3 is the slowest axis, so its 0 comes first in
    // the shape.
    m = parse_image_meta({card("BITPIX", "8"), card("NAXIS", "3"), card("NAXIS1", "2"), card("NAXIS2", "3"),
                          card("NAXIS3", "-5")});
    EXPECT_EQ(m.shape, (std::vector<uint64_t>{0, 3, 2}));

    // BLANK is taken when it is an integer. A string or a fraction is dropped as if the card were
    // absent, without failing the parse.
    EXPECT_FALSE(parse_image_meta({card("BITPIX", "8"), card("BLANK", "'abc'")}).blank);
    EXPECT_FALSE(parse_image_meta({card("BITPIX", "8"), card("BLANK", "3.5")}).blank);
    EXPECT_EQ(*parse_image_meta({card("BITPIX", "8"), card("BLANK", "-7")}).blank, -7);
    // A BSCALE that is not a number falls back to its default of 1, while the FITS exponent letter
    // D is understood: 2.5D1 is 25.
    m = parse_image_meta({card("BITPIX", "16"), card("BSCALE", "'two'"), card("BZERO", "2.5D1")});
    EXPECT_EQ(m.bscale, 1.0);
    EXPECT_EQ(m.bzero, 25.0);

    EXPECT_EQ(message_of<common::ValueError>([] { parse_image_meta({card("NAXIS", "0")}); }),
              "HDU header missing BITPIX");
    // A BITPIX written as a float is not accepted as an integer, so it is reported in the same
    // words as a missing card.
    EXPECT_EQ(message_of<common::ValueError>([] { parse_image_meta({card("BITPIX", "-32.0")}); }),
              "HDU header missing BITPIX");
}

TEST(HduImageMeta, StrictWriteSideParse) {
    // An axis of length 0 is valid on the write side too; it is a negative or missing length that
    // is refused below. The shape is reversed from the card order, as in the lenient parse.
    auto [bitpix, shape] = parse_image_hdu_shape(
        {card("BITPIX", "-32"), card("NAXIS", "3"), card("NAXIS1", "4"), card("NAXIS2", "0"), card("NAXIS3", "2")});
    EXPECT_EQ(bitpix, -32);
    EXPECT_EQ(shape, (std::vector<uint64_t>{2, 0, 4}));
    // Each header breaks one rule, and the message must name the card at fault. The last case has
    // no NAXISn cards at all, so getting the limit message and not "missing NAXIS1" shows that the
    // axis count is checked before the axes are walked.
    struct Case {
        Cards cards;
        const char* msg;
    } cases[] = {
        {{card("NAXIS", "1")}, "HDU header missing BITPIX"},
        {{card("BITPIX", "8")}, "HDU header missing NAXIS"},
        {{card("BITPIX", "8"), card("NAXIS", "0")}, "HDU has NAXIS=0 (no data section)"},
        {{card("BITPIX", "8"), card("NAXIS", "2"), card("NAXIS1", "3")}, "HDU header missing NAXIS2"},
        {{card("BITPIX", "8"), card("NAXIS", "1"), card("NAXIS1", "-3")}, "NAXIS1 is negative"},
        {{card("BITPIX", "8"), card("NAXIS", "100000000")}, "NAXIS 100000000 exceeds the FITS limit of 999 axes"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(message_of<common::ValueError>([&] { parse_image_hdu_shape(c.cards); }), c.msg);
}

TEST(HduImageMeta, CacheFollowsTheHeaderGeneration) {
    auto files = handles();
    ImageHDU h({card("BITPIX", "16"), card("NAXIS", "1"), card("NAXIS1", "5"), "END"}, 0, "mem://",
               common::new_offsets(0, 1, 2880), files);
    auto a = h.meta();
    EXPECT_EQ(a.get(), h.meta().get());  // unchanged header: the same object
    EXPECT_EQ(a->shape, (std::vector<uint64_t>{5}));

    {
        // The guard has a block of its own so that the header's write lock is released before
        // meta() is called again. The commit is what makes the cached parse out of date.
        auto guard = h.cards_write_lock();
        guard.commit({card("BITPIX", "16"), card("NAXIS", "1"), card("NAXIS1", "9"), "END"});
    }
    auto b = h.meta();
    // The pointers can be compared because a still holds the old object. Were it released, the new
    // one might be placed at the same address.
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(b->shape, (std::vector<uint64_t>{9}));

    // A hit does not test the taint flag; a miss does.
    common::set_taint(files.taint);
    EXPECT_EQ(h.meta().get(), b.get());
    {
        // A commit goes through on a tainted file. It makes the cached parse stale, so the next
        // meta() has to parse again and meets the flag.
        auto guard = h.cards_write_lock();
        guard.commit({card("BITPIX", "16"), card("NAXIS", "1"), card("NAXIS1", "3"), "END"});
    }
    EXPECT_EQ(message_of<common::OsError>([&] { h.meta(); }), common::kTaintMessage);
}

TEST(HduImageSelection, RunsMergeTrailingWholeAxes) {
    // Strides of this shape are 200 and 1, and every offset and length below counts elements, not
    // bytes. An AxisSlice holds start, step and count; the last flag is set where a single index
    // picks the axis.
    const std::vector<uint64_t> shape = {100, 200};
    auto all = [](uint64_t n) { return AxisSlice{0, 1, n, false}; };
    // (1:3, 10:20): two runs of 10 elements.
    auto p = plan_selection_runs({{1, 1, 2, false}, {10, 1, 10, false}}, shape);
    // The columns are not whole, so nothing merges across rows: each of the 2 rows gives its own
    // run of 10.
    EXPECT_EQ(p.n_runs, 2u);
    EXPECT_EQ(p.run_len, 10u);
    // 10:20 on the first axis: one run of 10 whole rows.
    p = plan_selection_runs({{10, 1, 10, false}, all(200)}, shape);
    // The whole last axis is taken, so neighbouring rows touch and merge: 10 * 200 = 2000 elements
    // in one run, starting at row 10, element 10 * 200 = 2000.
    EXPECT_EQ(p.n_runs, 1u);
    EXPECT_EQ(p.run_len, 2000u);
    EXPECT_EQ(p.base, 2000u);
    // (:, ::2): one run per element.
    p = plan_selection_runs({all(100), {0, 2, 100, false}}, shape);
    // A step on the last axis prevents merging, so both axes are left to the run walk: 100 * 100
    // runs of one element.
    EXPECT_EQ(p.split, 2u);
    EXPECT_EQ(p.n_runs, 10000u);
    EXPECT_EQ(p.run_len, 1u);
    // Everything: one run.
    p = plan_selection_runs({all(100), all(200)}, shape);
    EXPECT_EQ(p.n_runs, 1u);
    EXPECT_EQ(p.run_len, 20000u);

    std::vector<uint64_t> offs;
    // Rows 1 and 3 of column 3: 1 * 200 + 3 = 203 and 3 * 200 + 3 = 603. The end element is one
    // past the last one read, so 604, which is what a bounds check needs.
    std::vector<AxisSlice> key = {{1, 2, 2, false}, {3, 1, 1, true}};
    p = plan_selection_runs(key, shape);
    for_each_run(p, key, [&](uint64_t o) { offs.push_back(o); });
    EXPECT_EQ(offs, (std::vector<uint64_t>{203, 603}));
    EXPECT_EQ(selection_end_element(key, shape), 604u);
}

TEST(HduImageSelection, StripsOfABoxWrite) {
    // The box spans all 64 columns, so its 10 rows form one strip of 640 elements. In the third
    // case 50 of 200 columns are written, so axis 0 is walked and each row is a strip of 50.
    EXPECT_EQ(compute_strip_layout({100, 64}, {10, 64}, {5, 0}), (StripLayout{0, 640}));
    EXPECT_EQ(compute_strip_layout({100, 64}, {100, 64}, {0, 0}), (StripLayout{0, 6400}));
    EXPECT_EQ(compute_strip_layout({100, 200}, {10, 50}, {5, 20}), (StripLayout{1, 50}));
    std::vector<std::pair<uint64_t, uint64_t>> strips;
    for_each_strip(StripLayout{1, 50}, {100, 200}, {10, 50}, {5, 20},
                   [&](uint64_t h, uint64_t d) { strips.emplace_back(h, d); });
    ASSERT_EQ(strips.size(), 10u);
    // The first number is the offset in the image, the second the offset in the source, both in
    // elements. Row 5, column 20 is 5 * 200 + 20 = 1020. The tenth strip is row 14: 14 * 200 + 20
    // = 2820, with 9 * 50 = 450 source elements before it.
    EXPECT_EQ(strips[0], (std::pair<uint64_t, uint64_t>{1020, 0}));
    EXPECT_EQ(strips[9], (std::pair<uint64_t, uint64_t>{2820, 450}));
}

TEST(HduImagePixelIo, SwappedStripsGoOutBigEndianThroughASmallScratch) {
    // The 0xEE fill shows up any byte written outside the box. The image itself takes 3 * 4 * 2 =
    // 24 bytes from byte 8.
    auto st = common::Storage::from_memory(std::vector<uint8_t>(64, 0xEE));
    // A (2, 3) box of little-endian uint16 at start (1, 1) of a (3, 4) image at byte 8.
    std::vector<uint8_t> src = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0};
    // A strip of 3 elements therefore goes out in two parts, 4 bytes and then 2, which exercises
    // the partial last chunk.
    std::vector<uint8_t> scratch(4);  // two elements per chunk
    const std::vector<uint64_t> hdu = {3, 4}, data = {2, 3}, start = {1, 1};
    write_box_strips(st, 8, hdu, data, start, compute_strip_layout(hdu, data, start), 2, src, true, scratch);
    const auto& d = st.mem()->data;
    // An image row is 8 bytes, so row 1 starts at 8 + 8. The box starts at column 1, so the first
    // two bytes of each row must keep their fill.
    std::vector<uint8_t> row1(d.begin() + 8 + 8, d.begin() + 8 + 16), row2(d.begin() + 8 + 16, d.begin() + 8 + 24);
    EXPECT_EQ(row1, (std::vector<uint8_t>{0xEE, 0xEE, 0, 1, 0, 2, 0, 3}));
    EXPECT_EQ(row2, (std::vector<uint8_t>{0xEE, 0xEE, 0, 4, 0, 5, 0, 6}));
    EXPECT_EQ(src[0], 1);  // the source is never touched
}


// One input and expected grouping for batch_rows. A row is its first byte offset, its number of
// runs and the distance in bytes between their starts. A batch is its first row, its number of
// rows, its total number of runs and the way it is read.
struct BatchCase {
    const char* what;
    std::vector<RunRow> rows;
    uint64_t run_bytes;
    std::vector<ReadBatch> want;
};

class HduImageReadBatches : public ::testing::TestWithParam<BatchCase> {};

TEST_P(HduImageReadBatches, GroupsRowsWhoseGapsAreSmall) {
    const auto& c = GetParam();
    EXPECT_EQ(batch_rows(c.rows, c.run_bytes, kMaxReadThroughGap, kMaxStagedBytesPerRun), c.want);
}

// As the cases show, a batch of one run is Single, and a row whose own runs lie too far apart is
// Apart. Joined runs are Staged while their span is at most 512 bytes per run, and Scatter beyond
// that: 2 runs over 1024 bytes are staged, over 1025 scattered.
constexpr auto kOne = BatchRead::Single;
constexpr auto kApart = BatchRead::Apart;
constexpr auto kScatter = BatchRead::Scatter;
constexpr auto kStaged = BatchRead::Staged;

// The cases sit in pairs on either side of a limit. Gaps join up to 4096 bytes and split at 4097.
// Runs join up to 8192 per batch, as in 8000 + 192. Of three runs of 400000 bytes, two join over
// 800001 bytes and the third starts a new batch. Runs whose end would wrap past 2^64 are kept out
// of any sum.
INSTANTIATE_TEST_SUITE_P(
    Cases, HduImageReadBatches,
    ::testing::Values(
        BatchCase{"none", {}, 8, {}},
        BatchCase{"one run", {{100, 1, 8}}, 8, {{0, 1, 1, kOne}}},
        BatchCase{"gap of exactly the limit joins", {{0, 1, 8}, {8 + 4096, 1, 8}}, 8, {{0, 2, 2, kScatter}}},
        BatchCase{"gap one past the limit splits", {{0, 1, 8}, {8 + 4097, 1, 8}}, 8,
                  {{0, 1, 1, kOne}, {1, 1, 1, kOne}}},
        BatchCase{"touching runs join", {{0, 1, 8}, {8, 1, 8}, {16, 1, 8}}, 8, {{0, 3, 3, kStaged}}},
        BatchCase{"rows with small gaps are scattered", {{0, 1, 1400}, {1500, 1, 1400}, {3000, 1, 1400}}, 1400,
                  {{0, 3, 3, kScatter}}},
        BatchCase{"a span of exactly the staging limit is staged", {{0, 1, 2}, {1022, 1, 2}}, 2,
                  {{0, 2, 2, kStaged}}},
        BatchCase{"one byte more is scattered", {{0, 1, 2}, {1023, 1, 2}}, 2, {{0, 2, 2, kScatter}}},
        BatchCase{"a far run between near ones",
                  {{0, 1, 1024}, {2048, 1, 1024}, {100000, 1, 1024}, {101124, 1, 1024}, {1 << 20, 1, 1024}}, 1024,
                  {{0, 2, 2, kScatter}, {2, 2, 2, kScatter}, {4, 1, 1, kOne}}},
        BatchCase{"a run starting inside the one before stands alone", {{0, 1, 8}, {4, 1, 8}, {12, 1, 8}}, 8,
                  {{0, 1, 1, kOne}, {1, 2, 2, kStaged}}},
        BatchCase{"a run ending past 2^64 joins nothing", {{UINT64_MAX - 4, 1, 8}, {UINT64_MAX - 2, 1, 8}}, 8,
                  {{0, 1, 1, kOne}, {1, 1, 1, kOne}}},
        // Rows of elements stepped along the last axis.
        BatchCase{"stepped rows a few bytes apart are staged together",
                  {{0, 350, 4}, {1400, 350, 4}, {2800, 350, 4}}, 2, {{0, 3, 1050, kStaged}}},
        BatchCase{"elements far apart within a row are scattered", {{0, 4, 1000}, {3500, 4, 1000}}, 2,
                  {{0, 2, 8, kScatter}}},
        BatchCase{"elements more than the gap limit apart are read apart",
                  {{0, 3, 4096 + 3}, {9000, 1, 2}, {9010, 3, 4096 + 2}}, 2,
                  {{0, 1, 3, kApart}, {1, 2, 4, kScatter}}},
        BatchCase{"no batch holds more runs than the limit",
                  {{0, 8000, 2}, {16000, 192, 2}, {16384, 1, 2}, {16386, 8000, 2}}, 2,
                  {{0, 2, 8192, kStaged}, {2, 2, 8001, kStaged}}},
        BatchCase{"no joined span exceeds the limit", {{0, 1, 400000}, {400001, 1, 400000}, {800002, 1, 400000}},
                  400000, {{0, 2, 2, kScatter}, {2, 1, 1, kOne}}}),
    [](const ::testing::TestParamInfo<BatchCase>& info) {
        // GoogleTest accepts letters, digits and underscores in a test name, so other characters
        // become underscores; the texts must stay distinct after that. The cast is needed because
        // isalnum is undefined for a negative char.
        std::string name;
        for (const char* c = info.param.what; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

namespace {

// The bytes of the selection `key` of a row-major image of `shape` at
// `data_start` of `file`, element by element.
std::vector<uint8_t> selection_bytes_one_by_one(const std::vector<uint8_t>& file, uint64_t data_start,
                                                const std::vector<AxisSlice>& key,
                                                const std::vector<uint64_t>& shape, size_t elem) {
    std::vector<uint8_t> out;
    const auto strides = row_major_strides(shape);
    // One counter per axis, stepped like an odometer. The loop is bounded by the element count, so
    // an axis of count 0 gives an empty result.
    std::vector<uint64_t> idx(key.size(), 0);
    const uint64_t n = selection_element_count(key);
    for (uint64_t e = 0; e < n; ++e) {
        uint64_t off = 0;
        // For shape (3, 300, 700) the strides are 210000, 700 and 1, so index (1, 5, 0) is element
        // 213500. This plain sum is kept independent of the run planning it is used to check.
        for (size_t a = 0; a < key.size(); ++a) off += (key[a].start + idx[a] * key[a].step) * strides[a];
        const auto* p = file.data() + data_start + off * elem;
        out.insert(out.end(), p, p + elem);
        // The last axis moves fastest. An axis that reaches its count goes back to 0 and carries
        // into the one before it; otherwise the walk stops there.
        for (size_t a = key.size(); a-- > 0;) {
            if (++idx[a] < key[a].count) break;
            idx[a] = 0;
        }
    }
    return out;
}

}  // namespace

TEST(HduImagePixelIo, SelectionReadsEqualTheElementByElementWalk) {
    // A (3, 300, 700) image at byte 2880, of elements of 1, 2, 8 and 12
    // bytes (the last copied out of a staged span by the general copy):
    // rows of 2-byte elements are 1400 bytes long, so every other row is
    // read through its gap and rows further apart are not.
    const std::vector<uint64_t> shape = {3, 300, 700};
    const uint64_t data_start = 2880;
    // Sized for the widest element, 12 bytes. Narrower elements use the front of the same bytes.
    std::vector<uint8_t> file(data_start + 3 * 300 * 700 * 12);
    // i * 7 alone repeats every 256 bytes, so a read at a wrong offset could still match. The i /
    // 251 term shifts the pattern along the file and breaks that repetition.
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>((i * 7 + i / 251) % 256);
    const std::vector<std::vector<AxisSlice>> keys = {
        {{0, 1, 3, false}, {0, 1, 300, false}, {0, 1, 700, false}},  // everything: one read
        {{1, 1, 1, true}, {5, 1, 100, false}, {0, 1, 700, false}},   // contiguous rows
        {{0, 1, 3, false}, {0, 2, 150, false}, {0, 1, 700, false}},  // every other row: gaps of one row
        {{0, 1, 3, false}, {3, 7, 40, false}, {0, 1, 700, false}},   // gaps of six rows: one read each
        {{0, 1, 3, false}, {10, 1, 200, false}, {50, 1, 512, false}},  // a cut-out: gaps of 376 bytes
        {{0, 1, 3, false}, {0, 1, 300, false}, {1, 2, 349, false}},  // inner step: 314 100 single elements
        {{2, 1, 1, true}, {0, 1, 300, false}, {3, 3000, 1, false}},  // a column: gaps of 1398 bytes
        {{0, 2, 2, false}, {0, 150, 2, false}, {0, 1, 700, false}},  // two planes apart: far runs
        {{0, 1, 3, false}, {299, 1, 1, false}, {0, 5, 140, false}},  // last row, stepped
        {{0, 1, 3, false}, {0, 3, 100, false}, {0, 600, 2, false}},  // elements far apart (8 bytes: read apart)
    };
    // Rows of 10 000 stepped elements: longer than one batch holds.
    const std::vector<uint64_t> wide = {2, 20000};
    // The key is read from the same bytes, taken as a 2 x 20000 image: 480000 bytes at 12 bytes an
    // element, well inside the file.
    const std::vector<AxisSlice> wide_key = {{0, 1, 2, false}, {1, 2, 10000, false}};
    for (bool on_disk : {false, true}) {
        auto st = storage_holding(file, on_disk);
        for (size_t elem : {1, 2, 8, 12})
        for (size_t k = 0; k < keys.size(); ++k) {
            SCOPED_TRACE(std::string(on_disk ? "file" : "memory") + " element " + std::to_string(elem) + " key " +
                         std::to_string(k));
            const auto& key = keys[k];
            const auto want = selection_bytes_one_by_one(file, data_start, key, shape, elem);
            // The fill makes bytes that no read has written visible in the comparison.
            std::vector<uint8_t> out(want.size(), 0xEE);
            read_selection_runs(st, data_start, plan_selection_runs(key, shape), key, elem, out);
            EXPECT_EQ(out, want);
            // And turned into native order on the way.
            auto swapped = want;
            common::byteswap_in_place(swapped.data(), swapped.size(), elem);
            std::fill(out.begin(), out.end(), 0xEE);
            // The extra last argument is the width to swap by. Without it the bytes come out as
            // stored.
            read_selection_runs(st, data_start, plan_selection_runs(key, shape), key, elem, out, elem);
            EXPECT_EQ(out, swapped);
            // The wide image does not depend on the key, so it is read once for each element size
            // and storage.
            if (k == 0) {
                const auto wide_want = selection_bytes_one_by_one(file, data_start, wide_key, wide, elem);
                std::vector<uint8_t> wide_out(wide_want.size(), 0xEE);
                read_selection_runs(st, data_start, plan_selection_runs(wide_key, wide), wide_key, elem, wide_out);
                EXPECT_EQ(wide_out, wide_want);
            }
        }
    }
}

TEST(HduImagePixelIo, SelectionReadsPastTheEndFailShortAndMismatchedBuffersAreInternal) {
    const std::vector<uint64_t> shape = {64, 64};
    const std::vector<AxisSlice> key = {{0, 1, 64, false}, {0, 2, 32, false}};
    const auto plan = plan_selection_runs(key, shape);
    for (bool on_disk : {false, true}) {
        // The last rows are missing.
        auto st = storage_holding(std::vector<uint8_t>(100 + 60 * 64 * 4, 1), on_disk);
        // The storage holds 60 of the 64 rows, while the buffer has the right size, 64 * 32
        // elements of 4 bytes. The failure therefore comes from the read alone.
        std::vector<uint8_t> out(64 * 32 * 4);
        expect_error<common::OsError>([&] { read_selection_runs(st, 100, plan, key, 4, out); }, common::kShortRead);
        std::vector<uint8_t> small(out.size() - 4);
        // The storage is short here as well, so an InternalError shows that the buffer size is
        // checked before any missing bytes are noticed.
        EXPECT_THROW(read_selection_runs(st, 100, plan, key, 4, small), common::InternalError);
    }
}
