// Pure kernels of the compressed-image editors: the tile-aligned drain of
// the extending() buffer and the strided copy of a region into a tile.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "hdu_image_compressed/extend.h"
#include "hdu_image_compressed/image_read.h"

using hdu_image_compressed::AxisOverlap;
using hdu_image_compressed::TileBox;
using hdu_image_compressed::extend::aligned_drain_rows;

struct DrainCase {
    uint64_t f, g, c, drain;
};

class AlignedDrain : public ::testing::TestWithParam<DrainCase> {};

TEST_P(AlignedDrain, CompletesThePartialTileRowThenWholeTileRows) {
    const DrainCase d = GetParam();
    EXPECT_EQ(aligned_drain_rows(d.f, d.g, d.c), d.drain);
}

INSTANTIATE_TEST_SUITE_P(Cases, AlignedDrain,
                         ::testing::Values(DrainCase{4, 10, 9, 6},    // need 2, keep 3
                                           DrainCase{4, 10, 1, 0},    // cannot complete the partial row
                                           DrainCase{4, 10, 2, 2},    // exactly completes it
                                           DrainCase{4, 8, 9, 8},     // aligned: whole tile rows only
                                           DrainCase{4, 8, 3, 0},     // fewer than one tile row
                                           DrainCase{1, 5, 7, 7},     // row tiles drain everything
                                           DrainCase{0, 5, 7, 0},     // no tile length
                                           DrainCase{16, 0, 40, 32}));

TEST(StridedCopyIntoTile, WritesOnlyTheSelectedPositions) {
    // A 4 x 5 tile of bytes; positions rows 1..3 step 2, columns 0..4 step 2
    // receive a 2 x 3 source.
    TileBox box;
    box.naxis = 2;
    box.extent[0] = 4;
    box.extent[1] = 5;
    std::vector<uint8_t> tile(20, 0);
    std::array<AxisOverlap, 2> ov{};
    ov[0] = AxisOverlap{1, 2, 2, 0, false};
    ov[1] = AxisOverlap{0, 2, 3, 0, false};
    const std::vector<uint8_t> src = {1, 2, 3, 4, 5, 6};
    const std::array<uint64_t, 2> stride = {3, 1};
    hdu_image_compressed::strided_copy_into_tile(tile, box, ov, src, stride, 1);
    const std::vector<uint8_t> want = {0, 0, 0, 0, 0,  //
                                       1, 0, 2, 0, 3,  //
                                       0, 0, 0, 0, 0,  //
                                       4, 0, 5, 0, 6};
    EXPECT_EQ(tile, want);
}

TEST(StridedCopyIntoTile, RefusesARunPastTheTile) {
    TileBox box;
    box.naxis = 1;
    box.extent[0] = 3;
    std::vector<uint8_t> tile(3, 0);
    std::array<AxisOverlap, 1> ov{};
    ov[0] = AxisOverlap{2, 1, 2, 0, false};
    const std::vector<uint8_t> src = {7, 8};
    const std::array<uint64_t, 1> stride = {1};
    EXPECT_ANY_THROW(hdu_image_compressed::strided_copy_into_tile(tile, box, ov, src, stride, 1));
}
