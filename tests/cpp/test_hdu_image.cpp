// Kernel tests of the image HDU: type tables, scaling classes, header
// parses, the metadata cache, and the run and strip geometry.
#include <gtest/gtest.h>


#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/storage.h"
#include "hdu_image/image_hdu.h"
#include "hdu_image/image_meta.h"
#include "hdu_image/pixel_io.h"
#include "hdu_image/selection.h"
#include "hdu_image/types.h"

using namespace hdu_image;

namespace {

std::string card(const std::string& key, const std::string& value) {
    std::string k = key;
    k.resize(8, ' ');
    std::string v = value;
    if (v.size() < 20) v = std::string(20 - v.size(), ' ') + v;
    return k + "= " + v;
}

template <class E, class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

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
    EXPECT_EQ(bitpix_int_bounds(64).high, 9223372036854774784.0);
    EXPECT_STREQ(bitpix_int_bounds(64).high_text, "9223372036854775807");
    EXPECT_EQ(message_of<common::ValueError>([] { bitpix_to_native_dtype(7); }), "unsupported BITPIX 7");
    EXPECT_EQ(message_of<common::ValueError>([] { bitpix_to_numpy_kind(-16); }), "unsupported BITPIX -16");
    EXPECT_EQ(message_of<common::InternalError>([] { scaled_image_dtype(-32); }),
              "internal error: entered unreachable code: unsigned-trick scaling on float BITPIX -32");
    EXPECT_EQ(message_of<common::InternalError>([] { bitpix_int_bounds(-64); }),
              "internal error: entered unreachable code: bitpix_int_bounds on non-integer BITPIX -64");
}

TEST(HduImageTypes, DtypeToBitpix) {
    EXPECT_EQ(dtype_to_bitpix("|u1").bitpix, 8);
    EXPECT_FALSE(dtype_to_bitpix("|u1").bzero);
    EXPECT_EQ(*dtype_to_bitpix("|i1").bzero, -128.0);
    EXPECT_EQ(*dtype_to_bitpix(">u8").bzero, 9223372036854775808.0);
    EXPECT_EQ(dtype_to_bitpix("<F4").bitpix, -32);
    EXPECT_EQ(message_of<common::ValueError>([] { dtype_to_bitpix("<c16"); }),
              "unsupported numpy dtype '<c16'. Supported: 'u1','i1','i2','u2','i4','u4','i8','u8','f4','f8'");
}

TEST(HduImageMeta, LenientReadSideParse) {
    auto m = parse_image_meta({card("BITPIX", "16"), card("NAXIS", "2"), card("NAXIS1", "100")});
    EXPECT_EQ(m.shape, (std::vector<uint64_t>{0, 100}));
    EXPECT_EQ(m.bscale, 1.0);
    EXPECT_EQ(m.bzero, 0.0);
    EXPECT_FALSE(m.blank);

    EXPECT_TRUE(parse_image_meta({card("BITPIX", "8"), card("NAXIS", "0")}).shape.empty());
    EXPECT_TRUE(parse_image_meta({card("BITPIX", "8")}).shape.empty());
    m = parse_image_meta({card("BITPIX", "8"), card("NAXIS", "3"), card("NAXIS1", "2"), card("NAXIS2", "3"),
                          card("NAXIS3", "-5")});
    EXPECT_EQ(m.shape, (std::vector<uint64_t>{0, 3, 2}));

    EXPECT_FALSE(parse_image_meta({card("BITPIX", "8"), card("BLANK", "'abc'")}).blank);
    EXPECT_FALSE(parse_image_meta({card("BITPIX", "8"), card("BLANK", "3.5")}).blank);
    EXPECT_EQ(*parse_image_meta({card("BITPIX", "8"), card("BLANK", "-7")}).blank, -7);
    m = parse_image_meta({card("BITPIX", "16"), card("BSCALE", "'two'"), card("BZERO", "2.5D1")});
    EXPECT_EQ(m.bscale, 1.0);
    EXPECT_EQ(m.bzero, 25.0);

    EXPECT_EQ(message_of<common::ValueError>([] { parse_image_meta({card("NAXIS", "0")}); }),
              "HDU header missing BITPIX");
    EXPECT_EQ(message_of<common::ValueError>([] { parse_image_meta({card("BITPIX", "-32.0")}); }),
              "HDU header missing BITPIX");
}

TEST(HduImageMeta, StrictWriteSideParse) {
    auto [bitpix, shape] = parse_image_hdu_shape(
        {card("BITPIX", "-32"), card("NAXIS", "3"), card("NAXIS1", "4"), card("NAXIS2", "0"), card("NAXIS3", "2")});
    EXPECT_EQ(bitpix, -32);
    EXPECT_EQ(shape, (std::vector<uint64_t>{2, 0, 4}));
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
        auto guard = h.cards_write_lock();
        guard.commit({card("BITPIX", "16"), card("NAXIS", "1"), card("NAXIS1", "9"), "END"});
    }
    auto b = h.meta();
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(b->shape, (std::vector<uint64_t>{9}));

    // A hit does not test the taint flag; a miss does.
    common::set_taint(files.taint);
    EXPECT_EQ(h.meta().get(), b.get());
    {
        auto guard = h.cards_write_lock();
        guard.commit({card("BITPIX", "16"), card("NAXIS", "1"), card("NAXIS1", "3"), "END"});
    }
    EXPECT_EQ(message_of<common::OsError>([&] { h.meta(); }), common::kTaintMessage);
}

TEST(HduImageSelection, RunsMergeTrailingWholeAxes) {
    const std::vector<uint64_t> shape = {100, 200};
    auto all = [](uint64_t n) { return AxisSlice{0, 1, n, false}; };
    // (1:3, 10:20): two runs of 10 elements.
    auto p = plan_selection_runs({{1, 1, 2, false}, {10, 1, 10, false}}, shape);
    EXPECT_EQ(p.n_runs, 2u);
    EXPECT_EQ(p.run_len, 10u);
    // 10:20 on the first axis: one run of 10 whole rows.
    p = plan_selection_runs({{10, 1, 10, false}, all(200)}, shape);
    EXPECT_EQ(p.n_runs, 1u);
    EXPECT_EQ(p.run_len, 2000u);
    EXPECT_EQ(p.base, 2000u);
    // (:, ::2): one run per element.
    p = plan_selection_runs({all(100), {0, 2, 100, false}}, shape);
    EXPECT_EQ(p.split, 2u);
    EXPECT_EQ(p.n_runs, 10000u);
    EXPECT_EQ(p.run_len, 1u);
    // Everything: one run.
    p = plan_selection_runs({all(100), all(200)}, shape);
    EXPECT_EQ(p.n_runs, 1u);
    EXPECT_EQ(p.run_len, 20000u);

    std::vector<uint64_t> offs;
    std::vector<AxisSlice> key = {{1, 2, 2, false}, {3, 1, 1, true}};
    p = plan_selection_runs(key, shape);
    for_each_run(p, key, [&](uint64_t o) { offs.push_back(o); });
    EXPECT_EQ(offs, (std::vector<uint64_t>{203, 603}));
    EXPECT_EQ(selection_end_element(key, shape), 604u);
}

TEST(HduImageSelection, StripsOfABoxWrite) {
    EXPECT_EQ(compute_strip_layout({100, 64}, {10, 64}, {5, 0}), (StripLayout{0, 640}));
    EXPECT_EQ(compute_strip_layout({100, 64}, {100, 64}, {0, 0}), (StripLayout{0, 6400}));
    EXPECT_EQ(compute_strip_layout({100, 200}, {10, 50}, {5, 20}), (StripLayout{1, 50}));
    std::vector<std::pair<uint64_t, uint64_t>> strips;
    for_each_strip(StripLayout{1, 50}, {100, 200}, {10, 50}, {5, 20},
                   [&](uint64_t h, uint64_t d) { strips.emplace_back(h, d); });
    ASSERT_EQ(strips.size(), 10u);
    EXPECT_EQ(strips[0], (std::pair<uint64_t, uint64_t>{1020, 0}));
    EXPECT_EQ(strips[9], (std::pair<uint64_t, uint64_t>{2820, 450}));
}

TEST(HduImagePixelIo, SwappedStripsGoOutBigEndianThroughASmallScratch) {
    auto st = common::Storage::from_memory(std::vector<uint8_t>(64, 0xEE));
    // A (2, 3) box of little-endian uint16 at start (1, 1) of a (3, 4) image at byte 8.
    std::vector<uint8_t> src = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0};
    std::vector<uint8_t> scratch(4);  // two elements per chunk
    const std::vector<uint64_t> hdu = {3, 4}, data = {2, 3}, start = {1, 1};
    write_box_strips(st, 8, hdu, data, start, compute_strip_layout(hdu, data, start), 2, src, true, scratch);
    const auto& d = st.mem()->data;
    std::vector<uint8_t> row1(d.begin() + 8 + 8, d.begin() + 8 + 16), row2(d.begin() + 8 + 16, d.begin() + 8 + 24);
    EXPECT_EQ(row1, (std::vector<uint8_t>{0xEE, 0xEE, 0, 1, 0, 2, 0, 3}));
    EXPECT_EQ(row2, (std::vector<uint8_t>{0xEE, 0xEE, 0, 4, 0, 5, 0, 6}));
    EXPECT_EQ(src[0], 1);  // the source is never touched
}

