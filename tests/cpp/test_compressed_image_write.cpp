// Tile encoding and the descriptor table of compressed-image writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "fits/compressed_image_cards.h"
#include "hdu_image_compressed/meta.h"
#include "hdu_image_compressed/write.h"
#include "test_expect.h"

namespace w = hdu_image_compressed::write;

// Tests the write side of compressed images in steps: descriptor and card edits in a buffer, the
// encoding of one float tile, then whole images. For whole images, new_image_plan builds a plan
// from a freshly made header and pixels supplies repeatable data. encode_image then produces the
// reference bytes that stream_encoded_image must reproduce at several chunk sizes. The last test
// breaks the stream from the sink and from the codec, and checks what had been handed out by then.
TEST(CompressedWrite, PDescriptorsStopBelowTwoGiB) {
    std::vector<uint8_t> buf(16);
    w::write_descriptor(buf, 0, 'P', 2147483647, 2147483647, "compressed write:");
    EXPECT_EQ(w::read_descriptor_from_buf(buf, 0, 'P'), std::make_pair(uint64_t{2147483647}, uint64_t{2147483647}));
    // 2147483648 is one past the largest signed 32-bit value. Each pair puts just one of the two
    // fields over the limit, so the count and the offset are both shown to be checked.
    for (auto [count, offset] : {std::pair<uint64_t, uint64_t>{2147483648u, 0}, {1, 2147483648u}}) {
        expect_error<common::ValueError>(
            [&] { w::write_descriptor(buf, 0, 'P', count, offset, "compressed write:"); },
            "compressed write: P-descriptor overflow (nelem=" + std::to_string(count) + ", offset=" +
                std::to_string(offset) + "); use heap_format='Q' for heaps of 2 GiB or more");
    }
    // The 16-byte buffer is exactly one Q descriptor, two 64-bit fields. An offset of 2^40 would
    // lose its high bits if either the write or the read went through 32 bits.
    w::write_descriptor(buf, 0, 'Q', 1, uint64_t{1} << 40, "compressed write:");
    EXPECT_EQ(w::read_descriptor_from_buf(buf, 0, 'Q'), std::make_pair(uint64_t{1}, uint64_t{1} << 40));
}

TEST(CompressedWrite, UpdateIntCardKeepsTheComment) {
    common::Cards cards = {"NAXIS2  =                   10 / number of rows", "END"};
    // The key is passed in lower case and must still find the NAXIS2 card. The five digits then
    // end at column 30, where the old value ended, which leaves the comment in place.
    w::update_int_card(cards, "naxis2", 12345);
    EXPECT_EQ(cards[0].substr(0, 30), "NAXIS2  =                12345");
    EXPECT_NE(cards[0].find("/ number of rows"), std::string::npos);
    const common::Cards before = cards;
    // An absent keyword is neither an error nor a reason to add a card: the list must stay as it
    // was.
    w::update_int_card(cards, "THEAP", 1);
    EXPECT_EQ(cards, before);
}

TEST(CompressedWrite, UnquantizableTileWithoutFallbackColumnIsRefused) {
    w::FloatTileCtx ctx;
    ctx.has_fallback_column = false;
    std::vector<uint8_t> tile(4 * 6);
    // Six equal pixels have no noise to derive a quantization step from, so the quantizer declines
    // the tile.
    const float v = 2.5f;
    for (size_t k = 0; k < 6; ++k) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        // Tile bytes are big-endian: b = 0 takes the top byte by a shift of 24. 2.5f is 0x40200000
        // and so is stored as 40 20 00 00.
        for (int b = 0; b < 4; ++b) tile[4 * k + b] = static_cast<uint8_t>(bits >> (24 - 8 * b));
    }
    std::vector<uint8_t> heap, fallback;
    const std::vector<uint64_t> shape = {1, 6};
    expect_error_prefix<common::ValueError>(
        [&] { w::encode_tile_float(ctx, tile, 3, shape, 6, heap, fallback); },
        "compressed write: tile 3 cannot be quantized");
    // With a fallback column the same tile is accepted: the primary count is 0, nothing reaches
    // the primary heap, and the blob's length is counted in the fallback buffer instead.
    ctx.has_fallback_column = true;
    const w::TileRow row = w::encode_tile_float(ctx, tile, 3, shape, 6, heap, fallback);
    EXPECT_EQ(row.primary_count, 0u);
    EXPECT_EQ(row.zscale, 1.0);
    EXPECT_EQ(row.fallback_count, fallback.size());
    EXPECT_TRUE(heap.empty());
}

TEST(CompressedWrite, HcompressDefaultSlowTileNeverLeavesAShortLastTile) {
    struct Case { uint64_t n, tile; };
    // For 35 rows a tile of 16 would leave 35 % 16 = 3 rows over, while 24 leaves 11. For 100 rows
    // 16 is fine, since 100 % 16 = 4 is the smallest remainder allowed.
    for (const Case c : {Case{20, 20}, Case{100, 16}, Case{35, 24}, Case{166323, 17}, Case{1048323, 19}}) {
        EXPECT_EQ(fits::hcompress_default_slow_tile(c.n), c.tile) << c.n;
    }
    for (uint64_t n = 31; n < 20000; ++n) {
        const uint64_t t = fits::hcompress_default_slow_tile(n);
        EXPECT_TRUE(n % t == 0 || n % t >= 4) << n;
    }
}

namespace {

namespace cc = zimage::compression_config;

// The write plan of a new image as write_image(compress=...) makes it.
w::WritePlan new_image_plan(const std::string& dtype, std::vector<int64_t> dims, cc::CompressionConfigKind config,
                            std::optional<cc::Quantize> quantize = std::nullopt) {
    // The header is built and then parsed again, so the plan rests on the cards' text and a
    // disagreement between the builder and the parser would show up here.
    fits::CompressedImageRequest req{dtype, std::move(dims), std::nullopt, std::nullopt, std::move(config),
                                     quantize, std::nullopt};
    const fits::CompressedImageHeader h = fits::build_compressed_image_header(req);
    common::Cards cards;
    // Trailing blanks are cut from each card. For a card of blanks alone, find_last_not_of returns
    // npos, and npos + 1 wraps to 0, which gives an empty string.
    for (const auto& c : h.cards) cards.push_back(c.substr(0, c.find_last_not_of(' ') + 1));
    const auto meta = hdu_image_compressed::parse_compressed_image_meta(cards);
    w::KeptSettings kept;
    kept.gzip_level = h.resolved.gzip_level();
    if (h.quantize) kept.quantize_level = h.quantize->level;
    return w::plan_write(meta, cards, kept);
}

// Native-order pixels: noise of a few hundred counts, and for floats a NaN
// and rows of one value (tiles the quantizer declines: fallback blobs).
std::vector<uint8_t> pixels(const std::string& dtype, size_t rows, size_t cols) {
    std::vector<uint8_t> out;
    // The fixed seed makes each call with the same arguments return the same image, so separate
    // encodes can be compared byte for byte.
    uint64_t state = 12345;
    for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < cols; ++c) {
            // A linear congruential step; the unsigned overflow is a defined wrap modulo 2^64. The
            // next line drops the low 33 bits, which vary least in such a generator, and yields
            // values from 1000 to 1399.
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            const int64_t v = 1000 + static_cast<int64_t>((state >> 33) % 400);
            if (dtype == "<i2") {
                const int16_t x = static_cast<int16_t>(v);
                out.insert(out.end(), reinterpret_cast<const uint8_t*>(&x), reinterpret_cast<const uint8_t*>(&x) + 2);
            } else {
                // Rows 2, 7, 12 and so on are constant. The NaN goes into row 3, which is not one
                // of them, so it lands among noisy pixels. The noisy floats run from 250 to
                // 349.75.
                float x = (r % 5 == 2) ? 7.0f : static_cast<float>(v) * 0.25f;
                if (r == 3 && c == 4) x = std::nanf("");
                out.insert(out.end(), reinterpret_cast<const uint8_t*>(&x), reinterpret_cast<const uint8_t*>(&x) + 4);
            }
        }
    }
    return out;
}

// What the sink saw of one encode. `bytes` is put together by offset and so hides the order of the
// calls; `ranges` is what keeps that order.
struct Streamed {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // (offset, size) in the order handed out
    w::StreamedImage layout;
};

// Runs a streamed encode into memory. `fail_at_call` counts sink calls from 0, so the default of
// -1 matches none; the failing call throws before it records anything.
Streamed stream(const w::WritePlan& plan, const std::vector<uint8_t>& image, uint64_t chunk_bytes,
                int fail_at_call = -1) {
    Streamed s;
    int calls = 0;
    s.layout = w::stream_encoded_image(
        plan, image, w::PixelOrder::Native,
        [&](uint64_t offset, std::span<const uint8_t> bytes) {
            if (calls++ == fail_at_call) throw common::OsError("sink refused");
            s.ranges.emplace_back(offset, bytes.size());
            // The heap arrives before the table at offset 0, so the buffer grows to the highest
            // end seen and the table's place holds zeros until the last call fills it.
            if (s.bytes.size() < offset + bytes.size()) s.bytes.resize(offset + bytes.size());
            std::copy(bytes.begin(), bytes.end(), s.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
        },
        chunk_bytes);
    return s;
}

// One codec setup. `quantized` decides both whether the plan gets quantize settings and whether
// the test looks for a fallback blob, so it should be set only for float images that contain
// constant tiles.
struct StreamCase {
    const char* name;
    std::string dtype;
    size_t rows, cols;
    std::function<cc::CompressionConfigKind()> config;
    bool quantized;
};

class StreamedEncode : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamedEncode, HandsOutTheWholeEncodesBytesInOrderAChunkAtATime) {
    const StreamCase& c = GetParam();
    const w::WritePlan plan = new_image_plan(c.dtype, {static_cast<int64_t>(c.rows), static_cast<int64_t>(c.cols)},
                                             c.config(), c.quantized ? std::optional(cc::Quantize{}) : std::nullopt);
    const std::vector<uint8_t> image = pixels(c.dtype, c.rows, c.cols);
    const w::EncodedImage whole = w::encode_image(plan, image, {}, w::PixelOrder::Native);
    // This is an average. Where the tiles do not divide the image evenly, the cut edge tiles pull
    // it below the size of a full tile.
    const uint64_t tile_bytes = image.size() / plan.n_tiles;
    if (c.quantized) {  // the rows of one value are stored as fallback blobs, after every primary blob
        const auto& gz = *plan.columns.gzip_compressed;
        // The quantized case has tiles of one row each, so table row 2 describes image row 2,
        // which pixels fills with 7.0. Its fallback descriptor must therefore have a count above
        // 0.
        EXPECT_GT(w::read_descriptor_from_buf(whole.bytes, 2 * plan.row_width + gz.offset, gz.kind).first, 0u);
    }
    // The descriptor's count is in elements, so it is multiplied by the element width to get
    // bytes. The maximum bounds what a chunk of n tiles may hand out: n times this size.
    uint64_t largest_blob = 0;
    const auto& col = *plan.columns.compressed;
    for (uint64_t t = 0; t < plan.n_tiles; ++t) {
        const auto [count, offset] =
            w::read_descriptor_from_buf(whole.bytes, t * plan.row_width + col.offset, col.kind);
        largest_blob = std::max(largest_blob, count * col.elem_width);
    }
    for (const uint64_t chunk_tiles : {uint64_t{1}, uint64_t{3}, plan.n_tiles}) {
        const Streamed s = stream(plan, image, chunk_tiles * tile_bytes);
        EXPECT_EQ(s.bytes, whole.bytes) << chunk_tiles;
        EXPECT_EQ(s.layout.table_bytes, whole.table_bytes);
        EXPECT_EQ(s.layout.pcount, whole.pcount);
        // Every byte handed out once: the primary blobs in file order, one
        // chunk's at a time, then the fallback blobs, the table last.
        ASSERT_GE(s.ranges.size(), 2u);
        EXPECT_EQ(s.ranges.back(), std::make_pair(uint64_t{0}, whole.table_bytes));
        // The heap starts right after the table. Each range must begin where the one before it
        // ended, so a gap, an overlap or a swapped chunk fails at its own index k.
        uint64_t at = whole.table_bytes;
        for (size_t k = 0; k + 1 < s.ranges.size(); ++k) {
            EXPECT_EQ(s.ranges[k].first, at) << k;
            at += s.ranges[k].second;
            // The last range is the table and the one before it holds the fallback blobs of the
            // whole image, so the per-chunk bound applies only to the ranges before those two.
            if (k + 2 < s.ranges.size()) {
                EXPECT_LE(s.ranges[k].second, chunk_tiles * largest_blob);
            }
        }
        EXPECT_EQ(at, whole.bytes.size());
    }
}

// The first case uses tiles that do not divide 37 x 50, so edge tiles are cut. The threaded case
// is 700 x 800 x 2 = 1,120,000 bytes, just above 1 MiB (1,048,576).
INSTANTIATE_TEST_SUITE_P(
    Codecs, StreamedEncode,
    ::testing::Values(
        StreamCase{"rice_int16_tiles_cut_from_rows", "<i2", 37, 50,
                   [] { return cc::CompressionConfigKind(cc::Rice1{std::vector<uint64_t>{4, 16}}); }, false},
        StreamCase{"gzip2_int16", "<i2", 40, 33, [] { return cc::CompressionConfigKind::from_str("GZIP_2"); }, false},
        StreamCase{"rice_float32_quantized_with_fallback_tiles", "<f4", 23, 40,
                   [] { return cc::CompressionConfigKind(cc::Rice1{std::vector<uint64_t>{1, 40}}); }, true},
        StreamCase{"gzip1_float32_lossless", "<f4", 11, 20, [] { return cc::CompressionConfigKind::from_str("GZIP_1"); },
                   false},
        // Over 1 MiB: the chunks are encoded on several threads.
        StreamCase{"rice_int16_on_threads", "<i2", 700, 800, [] { return cc::CompressionConfigKind::from_str("RICE_1"); },
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CompressedWrite, AFailureStopsTheStreamedEncodeOnEveryThread) {
    const w::WritePlan plan = new_image_plan("<i2", {700, 800}, cc::CompressionConfigKind::from_str("RICE_1"));
    const std::vector<uint8_t> image = pixels("<i2", 700, 800);
    // A chunk of 1600 * 4 bytes is four rows of 800 two-byte pixels, so 700 rows make 175 chunks.
    // Calls 0 to 174 carry these, 175 the fallback blobs and 176 the table.
    for (const int call : {0, 5, 100, 175, 176}) {  // 175 chunks, then the fallback blobs and the table
        expect_error<common::OsError>([&] { stream(plan, image, 1600 * 4, call); }, "sink refused");
    }
    // A tile the codec refuses, late in the image: what was handed out
    // before stops short of it, and the table never comes.
    const w::WritePlan plio = new_image_plan("<i2", {700, 800}, cc::CompressionConfigKind::from_str("PLIO_1"));
    std::vector<uint8_t> small(image.size());
    // Only the low byte of each little-endian pixel is set, which keeps the values between 0 and
    // 96. The negative one is the very last pixel, so it falls in the last chunk.
    for (size_t k = 0; k < small.size(); k += 2) small[k] = static_cast<uint8_t>(k % 97);
    small[small.size() - 2] = 0xfb;
    small[small.size() - 1] = 0xff;  // -5
    // Declared outside the lambda so that the recorded ranges survive the exception; the helper
    // stream() would lose its local result.
    Streamed s;
    expect_error_prefix<common::ValueError>(
        [&] {
            w::stream_encoded_image(plio, small, w::PixelOrder::Native,
                                    [&](uint64_t offset, std::span<const uint8_t> bytes) {
                                        s.ranges.emplace_back(offset, bytes.size());
                                    },
                                    1600 * 4);
        },
        "PLIO_1 encode: pixel");
    // Offset 0 belongs to the table alone, so no range starting there means that no descriptor was
    // handed out for blobs that were never made.
    for (const auto& r : s.ranges) EXPECT_NE(r.first, 0u);
}

}  // namespace
