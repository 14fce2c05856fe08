// Assembling image pixels from decoded tiles: the whole image or any
// normalised selection, written straight into a C-contiguous output buffer.
//
// Only the tiles a selection takes pixels from are decoded (each through
// get_or_decode_tile, so through the tile cache). No Python: callers make
// the output array, acquire its buffer, and apply scaling afterwards.
// Locks: none held on entry; each tile takes the cache and storage locks
// briefly (tile_read.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "hdu_image_compressed/geometry.h"
#include "hdu_image_compressed/tile_read.h"

namespace hdu_image_compressed {

// Everything a tile read needs, fixed for one call. The HDU's offsets are
// read under the storage lock of each file read, since an earlier HDU's
// growth may move them between two reads of one call.
struct TileSource {
    TileCache& cache;
    common::SharedStorage storage;
    common::Taint taint;
    SharedMeta meta;
    common::SharedOffsets offsets;

    cache::SharedBytes tile(uint64_t index, const TileBox& box, bool offer = true) const;
    // The tile's own null value from the ZBLANK column (a short read under
    // the storage lock), or the ZBLANK keyword when there is no column.
    std::optional<int64_t> null_value(uint64_t index) const;
};

// Refuses (ValueError) the selection `sel` of `pixels` pixels when the HDU's
// tiles could not decode to it (tile count x max_tile_pixels of the heap
// bytes that lie in the file): called before the output is allocated, so
// that a damaged ZNAXISn / ZTILEn does not ask for memory no tile can fill.
// A tile the selection touches that was never written (every descriptor
// empty, as in a new image) explains a small heap: the refusal is then the
// read's own, tile_without_data_error of the first such tile in tile order.
// Takes the storage lock briefly for the file length, and for the
// descriptors of the touched tiles when the bound refuses.
void check_selection_decodable(const TileSource& src, std::span<const AxisSel> sel, uint64_t pixels);

// Output of a selection: the counts of the axes not given by an integer.
std::vector<uint64_t> selection_shape(std::span<const AxisSel> sel);

// Copies the selected pixels (one AxisSel per image axis, every position
// inside the image) into `out`, C-contiguous in the selection's shape, each
// of the output width. Every decoded tile is offered to the tile cache,
// except the leading ones of a selection whose decoded tiles together
// exceed the cache's capacity: those would be evicted by the later ones
// before the call ends. When `mask` is not empty (same element count) it
// receives, per pixel, whether the stored value equals its tile's null
// value (integer images only). A tile whose decoded length does not match
// its extent is refused (ValueError from the decoder) before anything of it
// is copied; errors end the call part-way.
void read_selection(const TileSource& src, std::span<const AxisSel> sel, std::span<uint8_t> out,
                    std::span<bool> mask = {});

// The whole image in tile order (a selection of every pixel).
void read_compressed_image_data(const TileSource& src, std::span<uint8_t> out, std::span<bool> mask = {});

// Copies the box `ov` of a C-contiguous tile of extent `box` into a
// C-contiguous output with element strides `out_stride` (0 on integer
// axes), run by run along the last axis. Every run is checked against both
// buffers (InternalError when one would overrun).
void strided_copy_c_contig_to_c_contig(std::span<const uint8_t> tile, const TileBox& box,
                                       std::span<const AxisOverlap> ov, std::span<uint8_t> out,
                                       std::span<const uint64_t> out_stride, size_t item);

// The reverse copy: the C-contiguous `src` (element strides `src_stride`, 0
// on integer axes) into the box `ov` of a C-contiguous tile of extent `box`.
// InternalError when a run would overrun either buffer.
void strided_copy_into_tile(std::span<uint8_t> tile, const TileBox& box, std::span<const AxisOverlap> ov,
                            std::span<const uint8_t> src, std::span<const uint64_t> src_stride, size_t item);

// Each axis' overlap of `sel` with the tile `box` into `ov`; false when
// some axis takes nothing of it.
bool tile_overlaps(const TileBox& box, std::span<const AxisSel> sel, std::array<AxisOverlap, MAX_NAXIS>& ov);

}  // namespace hdu_image_compressed
