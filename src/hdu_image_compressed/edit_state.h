// What every in-place editor of a compressed image (region update, extend,
// repack) reads under the file's mutation lock before it encodes anything:
// the header, its metadata and write plan, and the descriptor table, after
// the checks that the data unit is laid out as these editors assume.
// Pure C++; takes the card and storage locks briefly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "header/transaction.h"
#include "hdu_image_compressed/compressed_image_hdu.h"
#include "hdu_image_compressed/geometry.h"
#include "hdu_image_compressed/write.h"

namespace hdu_image_compressed::edit {

struct EditState {
    hdu::SharedSnapshot snapshot;
    CompressedImageMeta meta;
    write::WritePlan plan;
    uint64_t table_bytes = 0;  // NAXIS1 x NAXIS2
    uint64_t heap_start = 0;   // relative to the data unit
    uint64_t pcount = 0;       // heap_end - table_bytes
    std::vector<uint8_t> rows;  // the descriptor table as read
};

// The caller holds the file's mutation lock, shared or exclusive (the
// header and the data unit stay as read while it does). ValueErrors prefixed with `prefix` (e.g.
// "compressed __setitem__:"): "the header declares a data unit of {} bytes,
// not the {} bytes of its descriptor table and heap", "NAXIS2={} rows do not
// hold the {} tiles of the image", "the heap start (THEAP={}) lies outside
// the data unit", "the data unit ends at byte {}, past the end of the file
// ({} bytes)", "the descriptor table ends past the end of the file";
// the taint error, the metadata parse and write plan refusals.
EditState read_edit_state(const CompressedImageHDU& hdu, const header::HeaderHandles& handles,
                          const write::KeptSettings& kept, const std::string& prefix);

// The byte offset of tile `t`'s row in the descriptor table (the table's
// size was checked when it was read or sized).
inline size_t tile_row_at(const write::WritePlan& plan, uint64_t t) { return static_cast<size_t>(t * plan.row_width); }

// Writes a tile's new descriptors (and, for a quantized image, its ZSCALE,
// ZZERO and null cells) into the row at `row` of `table`: primary offsets
// from `primary_base`, fallback ones from `fallback_base` (heap-relative).
// The P-descriptor overflow ValueError with `prefix`.
void put_tile_row(std::span<uint8_t> table, size_t row, const write::WritePlan& plan, const write::TileRow& tr,
                  uint64_t primary_base, uint64_t fallback_base, std::string_view prefix);

// Tile `t` (box `box` of the image `st.meta` describes) decoded through the
// tile cache (not offered to it), as big-endian stored pixels.
std::vector<uint8_t> decoded_tile_be(const CompressedImageHDU& hdu, const header::HeaderHandles& handles,
                                     const CompressedImageMeta& meta, uint64_t t, const TileBox& box);

// Encodes an existing tile `t` again from its big-endian pixels: integer and
// lossless images through the integer encoder; a quantized tile with the
// ZSCALE and ZZERO stored in its row of `st.rows` (so unchanged pixels keep
// their integers), or losslessly again when it was stored so. ValueError
// "{prefix} tile {} of a quantized image is stored without compression and
// the table has no GZIP_COMPRESSED_DATA column"; the requantize errors.
write::TileRow reencode_tile(const EditState& st, uint64_t t, std::span<const uint8_t> tile_be,
                             std::span<const uint64_t> extent, uint64_t pixels, std::vector<uint8_t>& primary,
                             std::vector<uint8_t>& fallback, const std::string& prefix);

// The tiles an edit encodes again (or, for new rows, encodes afresh), in the
// order it encodes them, with their new blobs: every primary blob, then
// every fallback one, to be appended after the end of the heap.
struct ReencodedTiles {
    std::vector<uint64_t> tiles;
    std::vector<write::TileRow> rows;  // rows[i] describes tiles[i]
    std::vector<uint8_t> primary, fallback;

    // The tiles `first_tile`, `first_tile` + 1, ... that write::encode_tiles
    // encoded into `encoded`, kept as if added one by one.
    static ReencodedTiles encoded(uint64_t first_tile, write::EncodedTiles encoded);

    // Encodes tile `t` again (reencode_tile) and keeps its row.
    void add(const EditState& st, uint64_t t, std::span<const uint8_t> tile_be, std::span<const uint64_t> extent,
             uint64_t pixels, const std::string& prefix);

    // Writes every kept row into `table` (put_tile_row) with the blobs at
    // the heap offset `base`: the primary ones from it, the fallback ones
    // after them. Returns the heap offset past the last blob. ValueError
    // "{prefix} heap size" on overflow; the P-descriptor overflow.
    uint64_t put_rows(std::span<uint8_t> table, const write::WritePlan& plan, uint64_t base,
                      const std::string& prefix) const;

    // The new blobs, primary then fallback, as one run of heap bytes.
    std::vector<uint8_t> take_blobs();
};

}  // namespace hdu_image_compressed::edit
