// Float quantization: the dither table and stream, the noise estimate, the
// quantizer's decisions, requantization and dequantization.
#include <cmath>
#include <cstring>
#include <limits>

#include "test_zimage_util.h"
#include "zimage/quantize.h"

using namespace zimage_test;
using common::ValueError;
namespace q = zimage::quantize;
using q::DitherMethod;

namespace {

std::vector<float> restore_f32(const std::vector<int32_t>& v, DitherMethod m, uint64_t row, int64_t seed, double s,
                               double z) {
    return native_values<float>(q::dequantize_to_f32(v, m, row, seed, s, z));
}

// The fixed seed makes runs repeatable, but the standard leaves the algorithm of
// normal_distribution to each library. Tests should therefore check these values with tolerances,
// not against stored numbers.
std::vector<float> gaussian_floats(size_t n, double mean, double sigma, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> d(mean, sigma);
    std::vector<float> out(n);
    for (auto& x : out) x = static_cast<float>(d(rng));
    return out;
}

TEST(ZimageDither, TableIsTheParkMillerSequenceFromSeedOne) {
    const auto& table = q::random_table();
    // The state is 64 bits wide because g * 16807 can reach about 3.6e13 before the modulo.
    int64_t g = 1;
    for (size_t i = 0; i < q::kDitherTableSize; ++i) {
        g = g * 16807 % 2147483647;
        // The comparison is exact: the division is done in double and rounded to float once.
        // Dividing in float could change last bits, and with them the restored pixels.
        ASSERT_EQ(table[i], static_cast<float>(static_cast<double>(g) / 2147483647.0)) << i;
    }
    // 1043618065 is the well-known check value of this generator after 10000 steps from seed 1, so
    // it also confirms the table's length.
    EXPECT_EQ(g, 1043618065);
    EXPECT_EQ(table[0], static_cast<float>(16807.0 / 2147483647.0));
    EXPECT_NEAR(table[0], 7.826369e-06, 1e-12);
}

TEST(ZimageDither, StartIndexIsSeedPlusTileMinusOneModuloTenThousand) {
    EXPECT_EQ(q::dither_start_index(1, 0), 0u);
    EXPECT_EQ(q::dither_start_index(0, 0), 0u);  // 0 and 1 both start at the first entry
    // A seed below 1 acts like seed 1, so the tile number alone sets the start.
    EXPECT_EQ(q::dither_start_index(-7, 3), 3u);
    EXPECT_EQ(q::dither_start_index(9379, 0), 9378u);
    // 9379 - 1 + 64 = 9442; the wrap appears two lines below, where 9999 + 1 becomes 0.
    EXPECT_EQ(q::dither_start_index(9379, 64), 9442u);
    EXPECT_EQ(q::dither_start_index(10000, 0), 9999u);
    EXPECT_EQ(q::dither_start_index(10000, 1), 0u);
    EXPECT_EQ(q::dither_start_index(2, 19999), 0u);
    // Each term is reduced modulo 10000 before the addition, since the plain sum of these two
    // limits does not fit in 64 bits.
    EXPECT_EQ(q::dither_start_index(std::numeric_limits<int64_t>::max(), std::numeric_limits<uint64_t>::max()),
              static_cast<uint32_t>(((std::numeric_limits<int64_t>::max() - 1) % 10000 +
                                     std::numeric_limits<uint64_t>::max() % 10000) % 10000));
}

// A stream has a seed index, which picks a table entry, and an offset index, trunc(entry * 500),
// from which values are read in order. When the offsets run off the table, the seed index advances
// and gives a new offset.
TEST(ZimageDither, StreamMovesToTheNextSeedIndexAfterTheLastOffset) {
    const auto& table = q::random_table();
    q::DitherStream first(0);
    EXPECT_EQ(first.offset_index(), 0u);  // trunc(table[0] * 500) = 0
    EXPECT_EQ(first.next(), table[0]);
    EXPECT_EQ(first.next(), table[1]);

    // Starting at the last seed index tests both wraps at once: after the last table entry the
    // seed index returns to 0, whose offset is again 0.
    q::DitherStream s(9999);
    const auto k0 = static_cast<uint32_t>(table[9999] * 500.0f);
    EXPECT_EQ(s.offset_index(), k0);
    for (uint32_t k = k0; k < q::kDitherTableSize; ++k) ASSERT_EQ(s.next(), table[k]);
    EXPECT_EQ(s.seed_index(), 0u);
    EXPECT_EQ(s.offset_index(), 0u);
    EXPECT_EQ(s.next(), table[0]);
}

TEST(ZimageQuantize, ParseDitherMethod) {
    // No method given at all means no dithering.
    EXPECT_EQ(q::parse_dither_method(std::nullopt), DitherMethod::NO_DITHER);
    EXPECT_EQ(q::parse_dither_method("  SUBTRACTIVE_DITHER_2 "), DitherMethod::SUBTRACTIVE_DITHER_2);
    EXPECT_EQ(q::parse_dither_method("SUBTRACTIVE_DITHER_1"), DitherMethod::SUBTRACTIVE_DITHER_1);
    EXPECT_EQ(q::parse_dither_method("NONE"), DitherMethod::NONE);
    EXPECT_EQ(q::parse_dither_method("NO_DITHER"), DitherMethod::NO_DITHER);
    // Names are case-sensitive. The message quotes the name without its leading blank, so trimming
    // happens before the comparison.
    expect_error<ValueError>([] { q::parse_dither_method(" subtractive_dither_1"); },
                             "unsupported ZQUANTIZ 'subtractive_dither_1'");
}

TEST(ZimageQuantize, SelectionAndMedians) {
    std::vector<float> f = {4, 1, 3, 2};
    // For an even count the selection returns the upper of the two middle values, 3 out of 1, 2,
    // 3, 4, while median_pair_f64 below averages them to 2.5.
    EXPECT_EQ(q::quick_select_f32(f, 4), 3.0f);
    std::vector<double> d = {4, 1, 3, 2};
    EXPECT_EQ(q::median_pair_f64(d), 2.5);
    std::vector<double> one = {7};
    EXPECT_EQ(q::median_pair_f64(one), 7.0);
    std::vector<double> odd = {5, 1, 9};
    EXPECT_EQ(q::quick_select_f64(odd, 3), 5.0);
    std::vector<float> with_nan = {std::nanf(""), 2, 1};
    // The result 2 is the middle value when the NaN is ranked after the numbers.
    EXPECT_EQ(q::quick_select_f32(with_nan, 3), 2.0f);
    // Asking for five values from a vector of four is a caller's mistake, so it raises
    // InternalError and not the ValueError used for bad data.
    EXPECT_THROW(q::quick_select_f32(f, 5), common::InternalError);
}

// The tolerance of 1.2 is a tenth of the sigma, as these are estimates from a random sample. A
// mean of 500 must not affect them.
TEST(ZimageQuantize, NoiseOfGaussianRowsIsItsSigma) {
    const auto v = gaussian_floats(100 * 100, 500, 12, 1);
    const auto e = q::noise5_f32(v, 100, 100);
    EXPECT_EQ(e.ngood, v.size());
    EXPECT_NEAR(e.noise3, 12, 1.2);
    EXPECT_NEAR(e.noise2, 12, 1.2);
    EXPECT_NEAR(e.noise5, 12, 1.2);
}

// An empty result tells the caller that the tile cannot be quantized; nothing is thrown. A
// positive level sets the step to noise / level, so zero noise leaves no usable step, while a
// negative level gives the step directly. In the range case 1e10 / 1e-3 is 1e13 steps, far more
// than allowed.
TEST(ZimageQuantize, TilesThatCannotBeQuantized) {
    // a constant tile: no differences, noise 0
    EXPECT_FALSE(q::quantize_float(std::vector<float>(100, 3.5f), 10, 10, 4, DitherMethod::SUBTRACTIVE_DITHER_1, 1, 1));
    // fewer than 9 values: noise 0 at a positive level
    EXPECT_FALSE(q::quantize_float(std::vector<float>{1, 2, 3, 4}, 4, 1, 4, DitherMethod::NO_DITHER, 1, 0));
    // fewer than 2 pixels
    EXPECT_FALSE(q::quantize_float(std::vector<float>{1}, 1, 1, -1, DitherMethod::NO_DITHER, 1, 0));
    // a range wider than 4294967284 steps
    EXPECT_FALSE(q::quantize_double(std::vector<double>{0, 1e10}, 2, 1, -1e-3, DitherMethod::NO_DITHER, 1, 0));
    // a step so coarse that the restored values would be infinite
    const auto noisy = gaussian_floats(64 * 64, 100, 7, 3);
    // With noise near 7 the step would be about 7e40, beyond the float maximum of about 3.4e38.
    EXPECT_FALSE(q::quantize_float(noisy, 64, 64, 1e-40, DitherMethod::SUBTRACTIVE_DITHER_1, 1, 1));
    EXPECT_FALSE(q::quantize_float(noisy, 64, 64, -1e39, DitherMethod::NO_DITHER, 1, 0));
    // Doubles reach about 1.8e308, so the same refusal needs a step close to that limit.
    EXPECT_FALSE(q::quantize_double(std::vector<double>{1, 2}, 2, 1, -1.5e308, DitherMethod::NO_DITHER, 1, 0));
}

TEST(ZimageQuantize, CoarseStepsThatRestoreFiniteValuesStillQuantize) {
    const auto noisy = gaussian_floats(64 * 64, 100, 7, 3);
    // A step of 1e37 is far larger than the noise but still within float range, so a coarse step
    // alone is no ground for refusal.
    const auto t = q::quantize_float(noisy, 64, 64, -1e37, DitherMethod::SUBTRACTIVE_DITHER_1, 1, 1);
    ASSERT_TRUE(t);
    for (float f : restore_f32(t->values, DitherMethod::SUBTRACTIVE_DITHER_1, 1, 1, t->zscale, t->zzero))
        EXPECT_TRUE(std::isfinite(f));
    // With a null the zero point sits 2^31 steps below the minimum; the
    // values themselves restore within a step.
    std::vector<float> big(noisy.begin(), noisy.end());
    // The noise becomes about 7e34 and the step about 1.75e34, so a zero point 2^31 steps down
    // lies near -3.8e43. No float can hold that, so a finiteness check on the zero point as a
    // float would wrongly refuse this tile.
    for (float& f : big) f *= 1e34f;
    big[5] = std::nanf("");
    const auto u = q::quantize_float(big, 64, 64, 4, DitherMethod::SUBTRACTIVE_DITHER_1, 1, 1);
    ASSERT_TRUE(u);
    const auto back = restore_f32(u->values, DitherMethod::SUBTRACTIVE_DITHER_1, 1, 1, u->zscale, u->zzero);
    for (size_t i = 0; i < back.size(); ++i)
        if (i != 5) EXPECT_NEAR(back[i], big[i], u->zscale);
}

TEST(ZimageQuantize, NegativeLevelFixesTheStep) {
    const auto t = q::quantize_float(std::vector<float>{1, 2, 3, 4}, 4, 1, -0.5, DitherMethod::NO_DITHER, 1, 0);
    ASSERT_TRUE(t);
    // Level -0.5 is taken as the step itself, so the noise estimate that four values cannot supply
    // is not needed.
    EXPECT_EQ(t->zscale, 0.5);
    EXPECT_EQ(t->zzero, 1.0);  // a whole number of steps at the minimum
    // Each value is (x - 1) / 0.5, so 4 becomes 6.
    EXPECT_EQ(t->values, (std::vector<int32_t>{0, 2, 4, 6}));
}

TEST(ZimageQuantize, AllNonFiniteTileIsStoredAsNulls) {
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    // No finite pixel is left to estimate noise from, and the step becomes 1 / level, as if the
    // noise were 1. The last two arguments are the seed and then the tile number, here 5 and 3;
    // dequantization takes them the other way round.
    const auto t = q::quantize_float(std::vector<float>{nan, inf, -inf, nan}, 4, 1, 8, DitherMethod::SUBTRACTIVE_DITHER_1,
                                     5, 3);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->zscale, 1.0 / 8);
    EXPECT_EQ(t->zzero, 2147483637.0 / 8);
    EXPECT_EQ(t->values, std::vector<int32_t>(4, q::kNullValue));
    const auto back = restore_f32(t->values, DitherMethod::SUBTRACTIVE_DITHER_1, 3, 5, t->zscale, t->zzero);
    // Infinities share the null value with NaN, so they come back as NaN.
    for (float f : back) EXPECT_TRUE(std::isnan(f));
}

class ZimageQuantizeMethods : public ::testing::TestWithParam<DitherMethod> {};

TEST_P(ZimageQuantizeMethods, RestoredValuesLieWithinHalfAStepAndRequantizeExactly) {
    const DitherMethod m = GetParam();
    auto v = gaussian_floats(64 * 50, 100, 5, 3);
    // The planted pixels cover the special cases: one null and zeros of both signs, which compare
    // equal and so take the same branch below.
    v[7] = std::nanf("");
    v[100] = 0.0f;
    v[101] = -0.0f;
    const int64_t seed = 4321;
    // This index counts from 0. Quantizing and dequantizing take tile_index + 1, while the
    // requantize functions take the index itself; mixing them shifts the dither start by one and
    // breaks the exact match at the end.
    const uint64_t tile_index = 17;
    const auto t = q::quantize_float(v, 64, 50, 4, m, seed, tile_index + 1);
    ASSERT_TRUE(t);
    // The step is noise / level, 5 / 4 = 1.25, with room for the error of the estimate.
    EXPECT_NEAR(t->zscale, 5.0 / 4, 0.2);
    const auto back = restore_f32(t->values, m, tile_index + 1, seed, t->zscale, t->zzero);
    for (size_t i = 0; i < v.size(); ++i) {
        if (std::isnan(v[i])) {
            EXPECT_EQ(t->values[i], q::kNullValue);
            EXPECT_TRUE(std::isnan(back[i]));
        } else if (m == DitherMethod::SUBTRACTIVE_DITHER_2 && v[i] == 0.0f) {
            EXPECT_EQ(t->values[i], q::kZeroValue);
            EXPECT_EQ(back[i], 0.0f);
        } else {
            // Rounding to the nearest step costs at most half a step. The extra 1e-4 covers
            // rounding in the float result, whose spacing near 100 is about 7.6e-6.
            EXPECT_LE(std::abs(static_cast<double>(back[i]) - v[i]), t->zscale / 2 + 1e-4) << i;
        }
    }
    // Restored values must map back to the very same integers, nulls and zeros included; otherwise
    // rewriting a tile would alter pixels that nobody changed.
    EXPECT_EQ(q::requantize_float_fixed_scale(back, t->zscale, t->zzero, m, seed, tile_index), t->values);
    std::vector<double> dv(back.begin(), back.end());
    // The double path restores from the stored integers again, and not from the float result, so
    // no float rounding enters this check.
    const auto back64 = native_values<double>(q::dequantize_to_f64(t->values, m, tile_index + 1, seed, t->zscale, t->zzero));
    EXPECT_EQ(q::requantize_double_fixed_scale(back64, t->zscale, t->zzero, m, seed, tile_index), t->values);
}

INSTANTIATE_TEST_SUITE_P(Zimage, ZimageQuantizeMethods,
                         ::testing::Values(DitherMethod::NO_DITHER, DitherMethod::SUBTRACTIVE_DITHER_1,
                                           DitherMethod::SUBTRACTIVE_DITHER_2),
                         [](const auto& info) { return std::string(q::dither_method_name(info.param)); });

TEST(ZimageQuantize, ExactZerosSurviveOnlyUnderDither2) {
    auto v = gaussian_floats(30 * 30, 0.5, 3, 4);
    // Every third pixel of 900 is zero, 300 in all, which is what (900 + 2) / 3 gives below.
    for (size_t i = 0; i < v.size(); i += 3) v[i] = 0.0f;
    for (DitherMethod m : {DitherMethod::SUBTRACTIVE_DITHER_1, DitherMethod::SUBTRACTIVE_DITHER_2}) {
        const auto t = q::quantize_float(v, 30, 30, 4, m, 1, 1);
        ASSERT_TRUE(t);
        const auto back = restore_f32(t->values, m, 1, 1, t->zscale, t->zzero);
        size_t exact = 0;
        for (size_t i = 0; i < v.size(); i += 3) exact += back[i] == 0.0f;
        if (m == DitherMethod::SUBTRACTIVE_DITHER_2) {
            EXPECT_EQ(exact, (v.size() + 2) / 3);
        } else {
            // Under the first method a zero is dithered like any other value, so fewer than 150 of
            // the 300 may come back as exactly zero.
            EXPECT_LT(exact, (v.size() + 2) / 3 / 2);
        }
    }
}

TEST(ZimageQuantize, DitherOffsetsFollowTheTileNumber) {
    const auto v = gaussian_floats(20 * 20, 10, 2, 5);
    const auto t1 = q::quantize_float(v, 20, 20, 4, DitherMethod::SUBTRACTIVE_DITHER_1, 100, 1);
    // The start index is seed + tile number - 2: 100 and 1 give 99, and so do 99 and 2. The next
    // tile with seed 100 starts at 100 and gets other offsets.
    const auto t2 = q::quantize_float(v, 20, 20, 4, DitherMethod::SUBTRACTIVE_DITHER_1, 99, 2);  // same start
    const auto t3 = q::quantize_float(v, 20, 20, 4, DitherMethod::SUBTRACTIVE_DITHER_1, 100, 2);
    const auto none = q::quantize_float(v, 20, 20, 4, DitherMethod::SUBTRACTIVE_DITHER_1, 100, 0);
    const auto plain = q::quantize_float(v, 20, 20, 4, DitherMethod::NO_DITHER, 100, 0);
    ASSERT_TRUE(t1 && t2 && t3 && none && plain);
    EXPECT_EQ(t1->values, t2->values);
    EXPECT_NE(t1->values, t3->values);
    EXPECT_EQ(none->values, plain->values);  // tile number 0: no offsets
}

TEST(ZimageQuantize, DequantizeArithmetic) {
    const std::vector<int32_t> v = {0, 10, q::kNullValue, q::kZeroValue};
    const auto nod = native_values<double>(q::dequantize_to_f64(v, DitherMethod::NO_DITHER, 1, 1, 0.5, 100));
    EXPECT_EQ(nod[0], 100.0);
    EXPECT_EQ(nod[1], 105.0);
    EXPECT_TRUE(std::isnan(nod[2]));
    // Without the second dither method the zero marker has no special meaning and is scaled like
    // any other integer.
    EXPECT_EQ(nod[3], -2147483646.0 * 0.5 + 100);

    const auto& table = q::random_table();
    // row 3, seed 5: start index (3 + 5 - 2) = 6
    const auto k = static_cast<uint32_t>(table[6] * 500.0f);
    const auto d1 = native_values<double>(q::dequantize_to_f64(v, DitherMethod::SUBTRACTIVE_DITHER_1, 3, 5, 0.5, 100));
    // The offset is subtracted and half a step added before scaling: (value - offset + 0.5) * step
    // + zero point. The comparison is exact, so the order of the operations matters.
    EXPECT_EQ(d1[0], (0 - static_cast<double>(table[k]) + 0.5) * 0.5 + 100);
    // The second pixel uses the next table entry, as offsets are read in sequence.
    EXPECT_EQ(d1[1], (10 - static_cast<double>(table[k + 1]) + 0.5) * 0.5 + 100);
    EXPECT_TRUE(std::isnan(d1[2]));
    EXPECT_NE(d1[3], 0.0);
    const auto d2 = native_values<double>(q::dequantize_to_f64(v, DitherMethod::SUBTRACTIVE_DITHER_2, 3, 5, 0.5, 100));
    // Only here is the marker restored as exactly 0.0, bypassing both scale and zero point.
    EXPECT_EQ(d2[3], 0.0);
}

TEST(ZimageQuantize, RequantizeRefusals) {
    const std::vector<float> v = {1.0f, 2.0f};
    // Negative zero compares equal to zero and is refused too, and the message keeps its sign.
    for (const auto& [scale, text] : std::vector<std::pair<double, std::string>>{
             {0.0, "0"}, {-0.0, "-0"}, {std::numeric_limits<double>::infinity(), "inf"}, {std::nan(""), "NaN"}}) {
        expect_error<ValueError>([&] { q::requantize_float_fixed_scale(v, scale, 0, DitherMethod::NO_DITHER, 1, 0); },
                                 "requantize: invalid bscale " + text + " (must be finite and non-zero)");
    }
    // (x - zzero) / zscale rounds to -2147483639, one below the stored range.
    const std::vector<double> low = {0.0, -2147483639.0};
    // With step 1 and zero point 0 the pixel equals its own quantized value, which shows the limit
    // directly. Pixel 0 fits, so the message has to name pixel 1.
    expect_error<ValueError>(
        [&] { q::requantize_double_fixed_scale(low, 1.0, 0.0, DitherMethod::NO_DITHER, 1, 0); },
        "requantize: pixel 1 value -2147483639.000000 doesn't fit the tile's existing per-tile quantization scale "
        "(bscale=1.000000, bzero=0.000000; would quantize to -2147483639 which is outside the legal stored range "
        "[-2147483638, 2147483647]).  The per-tile bscale was chosen when this tile was first written; modifying "
        "values outside that scale would require re-quantizing the entire tile, which would compound quantization "
        "noise on the unchanged pixels \xE2\x80\x94 so this is rejected.  To support wider value ranges you need to "
        "RECREATE the file (the schema can't be widened in place) with one of: (1) quantize=Quantize(level=N) for a "
        "smaller N (default level=4.0 ~ noise/4; try level=2.0 or 1.0 for coarser scales that admit wider ranges), "
        "(2) quantize=Quantize(level=-bscale_value) to pin bscale explicitly, or (3) quantize=None for lossless "
        "raw-float GZIP storage (larger files, no precision loss).");
    // The lowest legal integer is accepted, so the lower bound is inclusive; the values below it
    // are kept clear of pixel data and include the null and zero markers.
    EXPECT_EQ(q::requantize_double_fixed_scale(std::vector<double>{-2147483638.0}, 1.0, 0.0, DitherMethod::NO_DITHER, 1, 0),
              (std::vector<int32_t>{-2147483638}));
}

TEST(ZimageQuantize, Int32BytesToValues) {
    // The bytes 1, 0, 0, 0 stand for 1, so these integers are read low byte first, unlike the
    // pixels that be_bytes writes.
    const std::vector<uint8_t> b = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(q::i32_bytes_to_values(b), (std::vector<int32_t>{1, -1}));
    // Seven bytes would leave a partial integer, which is refused instead of dropped.
    expect_error<ValueError>([] { q::i32_bytes_to_values(std::vector<uint8_t>(7)); },
                             "quantized-int byte count 7 not divisible by 4");
}

}  // namespace
