/*
 * Tiles are numbered in C order over the tile grid, and the functions here convert between that
 * number, per-axis grid positions and pixel ranges. A reader builds the range of touched tiles
 * from a selection, turns each counter value into a tile index, gets that tile's box, and
 * intersects the box with the selection axis by axis. The range covers a bounding box, so a
 * stepped selection can still miss some of its tiles; the per-axis overlap finds that out.
 */
#include "hdu_image_compressed/geometry.h"

#include <algorithm>
#include <string>

#include "common/checked.h"
#include "common/errors.h"

namespace hdu_image_compressed {

uint64_t TileBox::pixel_count() const {
    uint64_t n = 1;
    for (size_t i = 0; i < naxis; ++i) n = common::checked_mul(n, extent[i], "ZIMAGE tile pixel count");
    return n;
}

TileBox tile_origin_and_shape(uint64_t index, std::span<const uint64_t> dims, std::span<const uint64_t> tile_shape) {
    if (dims.size() > MAX_NAXIS) {
        throw common::ValueError("tile_origin_and_shape: image NAXIS=" + std::to_string(dims.size()) +
                                 " exceeds MAX_NAXIS=" + std::to_string(MAX_NAXIS));
    }
    TileBox box;
    box.naxis = dims.size();
    // The last axis varies fastest, so its digit is taken off first. With dims {5, 7} and tiles
    // {2, 3} the grid is 3 by 3: index 5 gives column 2 and row 1, so origin {2, 6} and extent {2,
    // 1}, clipped at the image edge.
    for (size_t k = dims.size(); k-- > 0;) {
        const uint64_t tile = k < tile_shape.size() ? tile_shape[k] : dims[k];
        const uint64_t n = tiles_along(dims[k], tile);
        const uint64_t i = n == 0 ? 0 : index % n;
        if (n != 0) index /= n;
        box.origin[k] = i * tile;
        box.extent[k] = std::min(dims[k], box.origin[k] + tile) - box.origin[k];
    }
    return box;
}

OverlappingTileRange OverlappingTileRange::make(std::span<const uint64_t> dims, std::span<const uint64_t> tile_shape,
                                                std::span<const AxisSel> sel) {
    if (dims.size() > MAX_NAXIS) {
        throw common::ValueError("tile_origin_and_shape: image NAXIS=" + std::to_string(dims.size()) +
                                 " exceeds MAX_NAXIS=" + std::to_string(MAX_NAXIS));
    }
    OverlappingTileRange r;
    r.naxis = dims.size();
    r.total = 1;
    for (size_t k = 0; k < r.naxis; ++k) {
        const uint64_t tile = tile_shape[k];
        const AxisSel& s = sel[k];
        r.n_tiles[k] = tiles_along(dims[k], tile);
        // A count of zero would wrap around here, hence the precondition on the selection.
        const uint64_t last_pos = s.start + s.step * (s.count - 1);  // inside dims, so no overflow
        r.first[k] = s.start / tile;
        const uint64_t last = std::min(r.n_tiles[k] - 1, last_pos / tile);
        r.count[k] = last - r.first[k] + 1;
        r.total = common::sat_mul(r.total, r.count[k]);
    }
    return r;
}

uint64_t OverlappingTileRange::tile_index(uint64_t k) const {
    // With n_tiles {3, 4}, first {1, 2} and count {2, 2}, k = 3 splits into offsets {1, 1}, grid
    // position {2, 3} and index 2 * 4 + 3 = 11.
    std::array<uint64_t, MAX_NAXIS> off{};
    for (size_t a = naxis; a-- > 0;) {
        off[a] = k % count[a];
        k /= count[a];
    }
    uint64_t index = 0;
    for (size_t a = 0; a < naxis; ++a) index = index * n_tiles[a] + first[a] + off[a];
    return index;
}

std::optional<AxisOverlap> axis_overlap(uint64_t origin, uint64_t extent, const AxisSel& sel) {
    const uint64_t end = origin + extent;
    if (sel.is_int) {
        if (sel.start < origin || sel.start >= end) return std::nullopt;
        return AxisOverlap{sel.start - origin, 1, 1, 0, true};
    }
    if (sel.count == 0) return std::nullopt;
    const uint64_t c = sel.start, t = sel.step, f = sel.count;
    if (c >= end || c + t * (f - 1) < origin) return std::nullopt;
    // Rounds up to the first selected position at or after the tile's origin. For origin 10,
    // extent 5 and positions 1, 5, 9, 13, 17, 21, both g and k are 3: one pixel at tile offset 3,
    // output position 3.
    const uint64_t g = c < origin ? (origin - c + t - 1) / t : 0;
    if (g >= f) return std::nullopt;
    const uint64_t k = std::min(f - 1, (end - 1 - c) / t);
    // A step longer than the tile can jump over it: start 0, step 10 and tile [12, 15) give g = 2
    // but k = 1.
    if (k < g) return std::nullopt;
    return AxisOverlap{c + t * g - origin, t, k - g + 1, g, false};
}

}  // namespace hdu_image_compressed
