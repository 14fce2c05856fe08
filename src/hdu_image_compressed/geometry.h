// Tile geometry of a compressed image: where a tile lies, which tiles a
// selection touches, and what part of a tile an axis selection takes.
//
// Pure functions on numbers (numpy axis order throughout); no lock, no
// Python. Errors are common::ValueError.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "hdu_image/selection.h"
#include "hdu_image_compressed/meta.h"

namespace hdu_image_compressed {

// One axis of a normalised selection (start, step, count, is_int).
using AxisSel = hdu_image::AxisSlice;

struct TileBox {
    std::array<uint64_t, MAX_NAXIS> origin{};
    std::array<uint64_t, MAX_NAXIS> extent{};
    size_t naxis = 0;
    uint64_t pixel_count() const;
};

// Number of tiles along one axis: ceil(dim / tile) (0 when tile is 0).
inline uint64_t tiles_along(uint64_t dim, uint64_t tile) {
    return tile == 0 ? 0 : dim / tile + (dim % tile != 0);
}

// Origin and clipped extent of tile `index`. ValueError "tile_origin_and_shape:
// image NAXIS={} exceeds MAX_NAXIS={}" beyond 8 axes (the metadata parse
// refuses such images first).
TileBox tile_origin_and_shape(uint64_t index, std::span<const uint64_t> dims, std::span<const uint64_t> tile_shape);

// The tiles touched by a selection's bounding box, per axis (first tile,
// number of tiles); integer axes touch one tile. Callers walk the counter
// 0 .. total-1 mixed-radix over `count`, last axis fastest.
struct OverlappingTileRange {
    std::array<uint64_t, MAX_NAXIS> n_tiles{};  // tiles along the axis
    std::array<uint64_t, MAX_NAXIS> first{};
    std::array<uint64_t, MAX_NAXIS> count{};
    size_t naxis = 0;
    uint64_t total = 0;

    // Precondition: every axis selects at least one position inside dims.
    static OverlappingTileRange make(std::span<const uint64_t> dims, std::span<const uint64_t> tile_shape,
                                     std::span<const AxisSel> sel);
    // Tile index of the k-th touched tile (k < total), tile order.
    uint64_t tile_index(uint64_t k) const;
};

// What one axis selection takes from a tile covering [origin, origin +
// extent): positions tile_start, tile_start + step, ... (count of them)
// inside the tile, landing at out_start, out_start + 1, ... of the output
// axis (an integer axis has no output axis).
struct AxisOverlap {
    uint64_t tile_start = 0;
    uint64_t step = 1;
    uint64_t count = 0;
    uint64_t out_start = 0;
    bool integer = false;
};

// Nothing when the selection takes no position of the tile on this axis.
std::optional<AxisOverlap> axis_overlap(uint64_t origin, uint64_t extent, const AxisSel& sel);

}  // namespace hdu_image_compressed
