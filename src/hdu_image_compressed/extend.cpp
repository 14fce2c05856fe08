/*
 * Appends image rows along the first, slowest axis without rewriting tiles that are already full.
 * A partly filled last tile row is decoded, completed with the first new rows and encoded again;
 * the remaining rows become new tiles after the old ones. Encoding happens under a shared hold and
 * the commit under the exclusive lock, with the header generation compared in both phases, so work
 * based on an outdated header is dropped and extend_rows decides whether to try again.
 */
#include "hdu_image_compressed/extend.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "common/checked.h"
#include "common/errors.h"
#include "common/keywords.h"
#include "hdu/header_pin.h"
#include "hdu_image_compressed/edit_commit.h"
#include "hdu_image_compressed/edit_state.h"
#include "hdu_image_compressed/geometry.h"
#include "hdu_table/row_writer.h"

namespace hdu_image_compressed::extend {

namespace {

const std::string kPrefix = "compressed extend:";

}  // namespace

// Gives how many of c buffered rows can be written so that the image ends on a tile boundary. With
// tile length f = 10, g = 25 rows present and c = 18, 5 rows fill the open tile and 10 more make a
// full one, so 15 are drained and 3 wait. With c = 3 the open tile cannot be filled and the result
// is 0.
uint64_t aligned_drain_rows(uint64_t f, uint64_t g, uint64_t c) {
    if (f == 0 || c == 0) return 0;
    const uint64_t need = g % f ? f - g % f : 0;
    if (c < need) return 0;
    return c - (c - need) % f;
}

namespace {

// One attempt: false, with nothing written, when the header generation is
// not `seen` when the tiles are encoded or when they are committed. The
// encode runs under a shared hold of the file's mutation lock (reads, and
// the encodes of other edits, run meanwhile), the commit under the lock
// itself.
bool extend_at(const CompressedImageHDU& hdu, std::span<const uint64_t> inner, int32_t zbitpix,
               std::span<const uint8_t> rows_be, uint64_t nrows, const write::KeptSettings& kept, uint64_t seen) {
    const header::HeaderHandles handles = header::HeaderHandles::of(hdu);
    common::PoisonMutex::Guard hold = hdu::hold_for_reading(handles.files);
    if (hdu.generation() != seen) return false;
    edit::EditState st = edit::read_edit_state(hdu, handles, kept, kPrefix);
    const CompressedImageMeta& meta = st.meta;
    const size_t naxis = meta.dims.size();
    // The caller laid out rows_be for this shape and pixel type, so a header that now differs
    // would make the offsets below pick the wrong pixels.
    if (meta.zbitpix != zbitpix || naxis != inner.size() + 1 ||
        !std::equal(inner.begin(), inner.end(), meta.dims.begin() + 1))
        throw common::ValueError(kPrefix +
                                 " the image changed while the rows were being prepared; nothing was written");
    // An empty batch still goes through the checks above, but writes nothing and leaves the header
    // alone.
    if (nrows == 0) return true;
    // The code below treats all st.pcount bytes after the table as heap and uses that count as the
    // heap offset of the new blobs; a gap would make both wrong.
    if (st.heap_start != st.table_bytes)
        throw common::ValueError(kPrefix + " the heap does not follow the descriptor table (THEAP=" +
                                 std::to_string(meta.heap_offset) + "); rows cannot be added");
    for (uint64_t t : meta.tile_shape)
        if (t == 0) throw common::ValueError(kPrefix + " the image has a tile length of 0 (ZTILEn)");
    const size_t item = output_item_size(meta.zbitpix);
    uint64_t row_pixels = 1;
    for (uint64_t d : inner) row_pixels = common::checked_mul(row_pixels, d, "compressed extend: row size");
    const uint64_t row_bytes = common::checked_mul(row_pixels, item, "compressed extend: row size");
    if (common::checked_mul(row_bytes, nrows, "compressed extend: input size") != rows_be.size())
        throw common::InternalError("internal: extend rows do not match their shape");

    const uint64_t f = meta.tile_shape[0];
    const uint64_t g = meta.dims[0];
    std::vector<uint64_t> new_dims = meta.dims;
    new_dims[0] = common::checked_add(g, nrows, "compressed extend: image length");
    const uint64_t old_tiles = meta.n_tiles();
    const uint64_t new_tiles = compute_n_tiles(new_dims, meta.tile_shape);
    // The first axis varies slowest in tile numbering, so added rows only append tile numbers and
    // existing tiles keep theirs.
    uint64_t per_row = 1;  // tiles in one tile row
    for (size_t i = 1; i < naxis; ++i) per_row *= tiles_along(meta.dims[i], meta.tile_shape[i]);
    const uint64_t r = g % f;

    // Boundary tiles: the old partial tile row with the first new rows.
    edit::ReencodedTiles boundary;
    // With f = 10, g = 25 and nrows = 18, r is 5 and 5 rows are merged, leaving 13 for new tiles.
    // A small batch may leave the tile row still partial.
    const uint64_t merged = r ? std::min(nrows, f - r) : 0;
    if (r) {
        const uint64_t first = (g / f) * per_row;
        for (uint64_t t = first; t < first + per_row; ++t) {
            const TileBox old_box = tile_origin_and_shape(t, meta.dims, meta.tile_shape);
            const TileBox new_box = tile_origin_and_shape(t, new_dims, meta.tile_shape);
            std::vector<uint8_t> tile = edit::decoded_tile_be(hdu, handles, meta, t, old_box);
            // The new rows' part of this tile: rows 0..merged, the tile's span on every other axis.
            const uint64_t old_size = tile.size();
            // Growth is along the slowest axis, so the old pixels keep their positions and the new
            // ones go after them.
            tile.resize(static_cast<size_t>(common::checked_mul(new_box.pixel_count(), item, "compressed extend: tile size")));
            // Pixels are contiguous only along the last axis, so each new row is copied as one run
            // per combination of the middle axes.
            uint64_t lines = 1;
            for (size_t i = 1; i + 1 < naxis; ++i) lines *= new_box.extent[i];
            const uint64_t run = (naxis > 1 ? new_box.extent[naxis - 1] : 1) * item;
            uint64_t out = old_size;
            for (uint64_t row = 0; row < merged; ++row) {
                std::array<uint64_t, MAX_NAXIS> pos{};
                for (uint64_t l = 0; l < lines; ++l) {
                    uint64_t off = row;  // element offset in the input
                    for (size_t i = 1; i < naxis; ++i) {
                        const uint64_t coord = new_box.origin[i] + (i + 1 < naxis ? pos[i] : 0);
                        // Folds the coordinates into a C-order offset: for inner dimensions 50 x
                        // 60, row 2 at (10, 20) gives (2 x 50 + 10) x 60 + 20 = 6620.
                        off = off * meta.dims[i] + coord;
                    }
                    std::memcpy(tile.data() + out, rows_be.data() + off * item, static_cast<size_t>(run));
                    out += run;
                    // Steps the middle axes like an odometer, from naxis - 2 down to 1; with one
                    // or two axes the body never runs.
                    for (size_t i = naxis - 1; i-- > 1;) {
                        if (++pos[i] < new_box.extent[i]) break;
                        pos[i] = 0;
                    }
                }
            }
            if (out != tile.size()) throw common::InternalError("internal: merged tile size");
            const std::span<const uint64_t> extent(new_box.extent.data(), new_box.naxis);
            boundary.add(st, t, tile, extent, new_box.pixel_count(), kPrefix);
        }
    }

    // Tiles of new rows only: the rest of the input starts on a tile row.
    write::WritePlan sub = st.plan;
    sub.dims = meta.dims;
    // Zero when the boundary tiles took the whole batch; then no tiles are encoded and fresh stays
    // empty.
    sub.dims[0] = nrows - merged;
    sub.n_tiles = compute_n_tiles(sub.dims, meta.tile_shape);
    const uint64_t first_new = old_tiles;
    // In the example of 25 + 18 rows, 3 old and 2 new tile rows must equal the 5 that 43 rows
    // need.
    if (first_new + sub.n_tiles != new_tiles) throw common::InternalError("internal: extend tile count");
    edit::ReencodedTiles fresh;
    if (sub.n_tiles)
        fresh = edit::ReencodedTiles::encoded(
            first_new, write::encode_tiles(sub, rows_be.subspan(static_cast<size_t>(merged * row_bytes)), first_new));

    // Offsets: the old heap keeps its own; the new blobs follow it, the
    // boundary tiles' first.
    const uint64_t new_table = common::checked_mul(st.plan.row_width, new_tiles, "compressed extend: table size");
    std::vector<uint8_t> table(static_cast<size_t>(new_table), 0);
    if (!st.rows.empty()) std::memcpy(table.data(), st.rows.data(), st.rows.size());  // an image with no tiles yet
    // Has to follow the copy of the old table, since it replaces the boundary tiles' rows. Their
    // former blobs stay in the heap with no descriptor pointing at them.
    const uint64_t n_base = boundary.put_rows(table, st.plan, st.pcount, kPrefix);
    fresh.put_rows(table, st.plan, n_base, kPrefix);
    // The order of joining must match the bases used above: boundary primary, boundary fallback,
    // fresh primary, fresh fallback.
    std::vector<uint8_t> added = boundary.take_blobs();
    const std::vector<uint8_t> fresh_blobs = fresh.take_blobs();
    added.insert(added.end(), fresh_blobs.begin(), fresh_blobs.end());

    // The shared hold is released before the exclusive lock is requested, as this thread would
    // otherwise wait on itself.
    hold.unlock();
    header::MutationGuard mutation = header::lock_mutation(handles.files);
    // Another edit may have committed between the two locks, which would make st and the new table
    // outdated; nothing has been written yet, so giving up is harmless.
    if (hdu.generation() != seen) return false;

    edit::EditCommit commit;
    commit.pcount = common::checked_add(st.pcount, added.size(), "compressed extend: heap size");
    commit.new_size = common::checked_add(new_table, commit.pcount, "compressed extend: data size");
    commit.table = table;
    commit.heap_at = new_table + st.pcount;
    commit.heap_bytes = added;
    std::vector<write::TileRow> new_rows = fresh.rows;
    // Only the largest counts are taken from this list, so the order of the two groups does not
    // matter.
    new_rows.insert(new_rows.end(), boundary.rows.begin(), boundary.rows.end());
    commit.new_rows = new_rows;
    const bool has_theap = common::parse_keyword(st.snapshot->cards(), "THEAP").has_value();
    commit.more_cards = [&](common::Cards& cs) {
        write::update_int_card(cs, "NAXIS2", static_cast<int64_t>(new_tiles));
        // The dimensions are in C order and FITS numbers axes from the fastest, so the first of
        // three axes is ZNAXIS3.
        write::update_int_card(cs, "ZNAXIS" + std::to_string(naxis), static_cast<int64_t>(new_dims[0]));
        if (has_theap) write::update_int_card(cs, "THEAP", static_cast<int64_t>(new_table));
    };
    commit.before_writes = [&](const common::SharedStorage& storage, uint64_t data_start) {
        // The old heap moves up behind the longer descriptor table.
        if (new_table > st.table_bytes && st.pcount)
            hdu_table::write_fixed::move_bytes_up(storage, data_start + st.table_bytes, data_start + new_table,
                                                  st.pcount, "compressed extend: old heap move");
    };
    edit::commit_edit(hdu, handles, mutation, st, commit);
    return true;
}

}  // namespace

bool extend_rows(const CompressedImageHDU& hdu, std::span<const uint64_t> inner, int32_t zbitpix,
                 std::span<const uint8_t> rows_be, uint64_t nrows, const write::KeptSettings& kept,
                 std::optional<uint64_t> generation) {
    // Without a given generation, each pass reads the current one and encodes again from the new
    // header, until a commit succeeds or an error is thrown. With one given there is a single
    // attempt, and false tells the caller that the header has moved on from it.
    for (;;) {
        if (extend_at(hdu, inner, zbitpix, rows_be, nrows, kept, generation.value_or(hdu.generation()))) return true;
        if (generation) return false;
    }
}

}  // namespace hdu_image_compressed::extend
