/*
 * Loads and checks what an in-place edit starts from, then turns changed tiles into new blobs and
 * descriptor cells. read_edit_state comes first, since the later steps trust its table size and
 * column plan. Tiles pass through decoded_tile_be and reencode_tile, and ReencodedTiles gathers
 * their rows and blobs. Blob offsets stay relative to their own buffer until put_rows adds the
 * heap bases, so encoding does not depend on where the blobs will land.
 */
#include "hdu_image_compressed/edit_state.h"

#include <algorithm>

#include "common/byteswap.h"
#include "common/checked.h"
#include "common/endian.h"
#include "common/errors.h"

namespace hdu_image_compressed::edit {

EditState read_edit_state(const CompressedImageHDU& hdu, const header::HeaderHandles& handles,
                          const write::KeptSettings& kept, const std::string& prefix) {
    auto refuse = [&](const std::string& text) { throw common::ValueError(prefix + " " + text); };
    common::check_not_tainted(handles.files.taint);
    EditState st;
    st.snapshot = handles.snapshot();
    // A reference into the snapshot, which st.snapshot keeps alive.
    const common::Cards& cards = st.snapshot->cards();
    st.meta = parse_compressed_image_meta(cards);
    st.plan = write::plan_write(st.meta, cards, kept);
    const CompressedImageMeta& meta = st.meta;
    // The data unit must be exactly the descriptor table and the heap, one
    // row per tile, or a resize and new descriptors would miss it.
    write::require_table_and_heap_only(cards, meta, prefix);
    // The tile count is derived from the geometry and compared with the row count, because tile t
    // is found at row t; a 100 x 100 image in 32 x 32 tiles needs 4 x 4 = 16 rows.
    const uint64_t n_tiles = compute_n_tiles(meta.dims, meta.tile_shape);
    if (n_tiles != meta.n_tiles())
        refuse("NAXIS2=" + std::to_string(meta.naxis2) + " rows do not hold the " + std::to_string(n_tiles) +
               " tiles of the image");
    // The checked product here is what lets tile_row_at multiply without a check for tiles below
    // n_tiles.
    st.table_bytes = common::checked_mul(st.plan.row_width, n_tiles, (prefix + " table size").c_str());
    // A negative heap offset is clamped to 0 before the unsigned cast, so with a non-empty table
    // it fails the next test instead of turning into a huge offset.
    st.heap_start = static_cast<uint64_t>(std::max<int64_t>(meta.heap_offset, 0));
    if (st.heap_start < st.table_bytes || st.heap_start > meta.heap_end)
        refuse("the heap start (THEAP=" + std::to_string(meta.heap_offset) + ") lies outside the data unit");
    // Counted from the end of the table, not from the heap start, so it includes any gap between
    // the two.
    st.pcount = meta.heap_end - st.table_bytes;
    {
        // The inner scope drops the storage lock before the descriptor table is read below.
        auto access = common::lock_file(handles.files.storage);
        const uint64_t len = common::open_storage(access).len();
        // The saturating sum cannot wrap to a small value, so an absurd size still compares as
        // past the end of the file.
        const uint64_t end = common::sat_add(hdu.offsets()->ds(), meta.heap_end);
        if (end > len) refuse("the data unit ends at byte " + std::to_string(end) + ", past the end of the file (" +
                              std::to_string(len) + " bytes)");
    }
    st.rows = write::read_current_rows(hdu, meta);
    // A short read shows up as a size mismatch; later code indexes st.rows by tile without
    // checking again.
    if (st.rows.size() != st.table_bytes) refuse("the descriptor table ends past the end of the file");
    return st;
}

void put_tile_row(std::span<uint8_t> table, size_t row, const write::WritePlan& plan, const write::TileRow& tr,
                  uint64_t primary_base, uint64_t fallback_base, std::string_view prefix) {
    const auto& c = plan.columns;
    // An empty blob gets offset 0 rather than the base, so a tile held only in the fallback column
    // leaves a 0, 0 descriptor here.
    write::write_descriptor(table, row + c.compressed->offset, c.compressed->kind, tr.primary_count,
                            tr.primary_count ? primary_base + tr.primary_offset : 0, prefix);
    if (c.gzip_compressed)
        write::write_descriptor(table, row + c.gzip_compressed->offset, c.gzip_compressed->kind, tr.fallback_count,
                                tr.fallback_count ? fallback_base + tr.fallback_offset : 0, prefix);
    // Neither encoder's output goes to this column, so it is zeroed to stop an old descriptor from
    // still pointing at the tile's former data.
    if (c.uncompressed) write::write_descriptor(table, row + c.uncompressed->offset, c.uncompressed->kind, 0, 0, prefix);
    // Only a quantized plan is sure to have the scale and zero columns dereferenced below.
    if (plan.mode != write::Mode::Quantized) return;
    common::store_be_f64(table.data() + row + *c.zscale, tr.zscale);
    common::store_be_f64(table.data() + row + *c.zzero, tr.zzero);
    if (c.zblank) {
        const uint64_t u = static_cast<uint64_t>(plan.zblank.value_or(zimage::quantize::kNullValue));
        const uint32_t w = c.zblank->width;
        // Stores the low w bytes, most significant first: -2147483647 in a 4-byte column becomes
        // 80 00 00 01.
        for (uint32_t b = 0; b < w; ++b) table[row + c.zblank->offset + b] = static_cast<uint8_t>(u >> (8 * (w - 1 - b)));
    }
}

std::vector<uint8_t> decoded_tile_be(const CompressedImageHDU& hdu, const header::HeaderHandles& handles,
                                     const CompressedImageMeta& meta, uint64_t t, const TileBox& box) {
    const std::span<const uint64_t> extent(box.extent.data(), box.naxis);
    const cache::SharedBytes decoded = get_or_decode_tile(*hdu.tile_cache(), handles.files.storage, handles.files.taint,
                                                          meta, *hdu.offsets(), t, extent, false);
    // Copied because the decoded bytes are shared with the cache, while the swap below and the
    // caller change theirs.
    std::vector<uint8_t> tile(decoded->begin(), decoded->end());
    const size_t item = output_item_size(meta.zbitpix);
    if (!common::kHostIsBigEndian && item > 1) common::byteswap_in_place(tile.data(), tile.size(), item);
    return tile;
}

write::TileRow reencode_tile(const EditState& st, uint64_t t, std::span<const uint8_t> tile_be,
                             std::span<const uint64_t> extent, uint64_t pixels, std::vector<uint8_t>& primary,
                             std::vector<uint8_t>& fallback, const std::string& prefix) {
    const write::WritePlan& plan = st.plan;
    if (plan.mode != write::Mode::Quantized) return write::encode_tile_int(plan.int_ctx, tile_be, t, extent, pixels, primary);
    const auto& c = plan.columns;
    const size_t at = tile_row_at(plan, t);
    // A zero count in the compressed column marks a tile that was not stored quantized, so its row
    // has no scale to reuse and it takes the lossless path.
    const uint64_t stored = write::read_descriptor_from_buf(st.rows, at + c.compressed->offset, c.compressed->kind).first;
    if (stored != 0) {
        const double zscale = common::load_be_f64(st.rows.data() + at + *c.zscale);
        const double zzero = common::load_be_f64(st.rows.data() + at + *c.zzero);
        return write::encode_tile_fixed_scale(plan.float_ctx, tile_be, t, extent, pixels, zscale, zzero, primary);
    }
    if (!c.gzip_compressed)
        throw common::ValueError(prefix + " tile " + std::to_string(t) +
                                 " of a quantized image is stored without compression and the table has no "
                                 "GZIP_COMPRESSED_DATA column");
    // These bytes go to the fallback buffer, which put_rows places after all the primary blobs.
    return write::encode_tile_lossless(plan.float_ctx, tile_be, fallback);
}

void ReencodedTiles::add(const EditState& st, uint64_t t, std::span<const uint8_t> tile_be,
                         std::span<const uint64_t> extent, uint64_t pixels, const std::string& prefix) {
    // The row is stored before the tile number, so an encoder that throws leaves both lists at
    // equal length.
    rows.push_back(reencode_tile(st, t, tile_be, extent, pixels, primary, fallback, prefix));
    tiles.push_back(t);
}

ReencodedTiles ReencodedTiles::encoded(uint64_t first_tile, write::EncodedTiles encoded) {
    ReencodedTiles out;
    out.tiles.resize(encoded.rows.size());
    // With first_tile 6 and three rows the tiles are 6, 7 and 8; the encoder's rows must therefore
    // be in tile order.
    for (size_t i = 0; i < out.tiles.size(); ++i) out.tiles[i] = first_tile + i;
    out.rows = std::move(encoded.rows);
    out.primary = std::move(encoded.heap);
    out.fallback = std::move(encoded.fallback);
    return out;
}

uint64_t ReencodedTiles::put_rows(std::span<uint8_t> table, const write::WritePlan& plan, uint64_t base,
                                  const std::string& prefix) const {
    // With base 1000, 300 primary and 50 fallback bytes, the fallback blobs start at 1300 and 1350
    // is returned as the base for the next group.
    const uint64_t fallback_base = common::checked_add(base, primary.size(), (prefix + " heap size").c_str());
    for (size_t i = 0; i < tiles.size(); ++i)
        put_tile_row(table, tile_row_at(plan, tiles[i]), plan, rows[i], base, fallback_base, prefix);
    return common::checked_add(fallback_base, fallback.size(), (prefix + " heap size").c_str());
}

std::vector<uint8_t> ReencodedTiles::take_blobs() {
    // Empties the primary buffer, whose size put_rows needs, so put_rows has to run first. The
    // rows stay usable afterwards.
    std::vector<uint8_t> blobs = std::move(primary);
    blobs.insert(blobs.end(), fallback.begin(), fallback.end());
    return blobs;
}

}  // namespace hdu_image_compressed::edit
