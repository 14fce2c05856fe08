// Tile encoding and the descriptor table of compressed-image writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors.h"
#include "fits/compressed_image_cards.h"
#include "hdu_image_compressed/write.h"
#include "test_expect.h"

namespace w = hdu_image_compressed::write;

TEST(CompressedWrite, PDescriptorsStopBelowTwoGiB) {
    std::vector<uint8_t> buf(16);
    w::write_descriptor(buf, 0, 'P', 2147483647, 2147483647, "compressed write:");
    EXPECT_EQ(w::read_descriptor_from_buf(buf, 0, 'P'), std::make_pair(uint64_t{2147483647}, uint64_t{2147483647}));
    for (auto [count, offset] : {std::pair<uint64_t, uint64_t>{2147483648u, 0}, {1, 2147483648u}}) {
        expect_error<common::ValueError>(
            [&] { w::write_descriptor(buf, 0, 'P', count, offset, "compressed write:"); },
            "compressed write: P-descriptor overflow (nelem=" + std::to_string(count) + ", offset=" +
                std::to_string(offset) + "); use heap_format='Q' for heaps of 2 GiB or more");
    }
    w::write_descriptor(buf, 0, 'Q', 1, uint64_t{1} << 40, "compressed write:");
    EXPECT_EQ(w::read_descriptor_from_buf(buf, 0, 'Q'), std::make_pair(uint64_t{1}, uint64_t{1} << 40));
}

TEST(CompressedWrite, UpdateIntCardKeepsTheComment) {
    common::Cards cards = {"NAXIS2  =                   10 / number of rows", "END"};
    w::update_int_card(cards, "naxis2", 12345);
    EXPECT_EQ(cards[0].substr(0, 30), "NAXIS2  =                12345");
    EXPECT_NE(cards[0].find("/ number of rows"), std::string::npos);
    const common::Cards before = cards;
    w::update_int_card(cards, "THEAP", 1);
    EXPECT_EQ(cards, before);
}

TEST(CompressedWrite, UnquantizableTileWithoutFallbackColumnIsRefused) {
    w::FloatTileCtx ctx;
    ctx.has_fallback_column = false;
    std::vector<uint8_t> tile(4 * 6);
    const float v = 2.5f;
    for (size_t k = 0; k < 6; ++k) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        for (int b = 0; b < 4; ++b) tile[4 * k + b] = static_cast<uint8_t>(bits >> (24 - 8 * b));
    }
    std::vector<uint8_t> heap, fallback;
    const std::vector<uint64_t> shape = {1, 6};
    expect_error_prefix<common::ValueError>(
        [&] { w::encode_tile_float(ctx, tile, 3, shape, 6, heap, fallback); },
        "compressed write: tile 3 cannot be quantized");
    ctx.has_fallback_column = true;
    const w::TileRow row = w::encode_tile_float(ctx, tile, 3, shape, 6, heap, fallback);
    EXPECT_EQ(row.primary_count, 0u);
    EXPECT_EQ(row.zscale, 1.0);
    EXPECT_EQ(row.fallback_count, fallback.size());
    EXPECT_TRUE(heap.empty());
}

TEST(CompressedWrite, HcompressDefaultSlowTileNeverLeavesAShortLastTile) {
    struct Case { uint64_t n, tile; };
    for (const Case c : {Case{20, 20}, Case{100, 16}, Case{35, 24}, Case{166323, 17}, Case{1048323, 19}}) {
        EXPECT_EQ(fits::hcompress_default_slow_tile(c.n), c.tile) << c.n;
    }
    for (uint64_t n = 31; n < 20000; ++n) {
        const uint64_t t = fits::hcompress_default_slow_tile(n);
        EXPECT_TRUE(n % t == 0 || n % t >= 4) << n;
    }
}
