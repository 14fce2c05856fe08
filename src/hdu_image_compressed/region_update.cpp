#include "hdu_image_compressed/region_update.h"

#include <array>
#include <cstring>
#include <string>

#include "common/checked.h"
#include "common/errors.h"
#include "hdu/header_pin.h"
#include "hdu_image_compressed/edit_commit.h"
#include "hdu_image_compressed/edit_state.h"
#include "hdu_image_compressed/image_read.h"

namespace hdu_image_compressed::region {

namespace {

const std::string kPrefix = "compressed __setitem__:";

}  // namespace

bool update_region(const CompressedImageHDU& hdu, const PreparedRegion& r, const write::KeptSettings& kept,
                   uint64_t generation) {
    const header::HeaderHandles handles = header::HeaderHandles::of(hdu);
    // Decoded, patched and encoded under a shared hold of the file's
    // mutation lock: reads, and the encodes of other edits, run meanwhile;
    // no change is committed.
    common::PoisonMutex::Guard hold = hdu::hold_for_reading(handles.files);
    if (hdu.generation() != generation) return false;
    edit::EditState st = edit::read_edit_state(hdu, handles, kept, kPrefix);
    const CompressedImageMeta& meta = st.meta;
    if (meta.dims != r.dims || meta.zbitpix != r.zbitpix)
        throw common::ValueError(kPrefix + " the image changed while the value was being prepared; nothing was written");

    // The value's element strides per image axis; integer axes have none.
    const size_t naxis = meta.dims.size();
    const size_t item = output_item_size(meta.zbitpix);
    std::array<uint64_t, MAX_NAXIS> src_stride{};
    uint64_t sel_pixels = 1;
    for (size_t a = naxis; a-- > 0;) {
        if (r.sel[a].is_int) continue;
        src_stride[a] = sel_pixels;
        sel_pixels = common::checked_mul(sel_pixels, r.sel[a].count, "compressed __setitem__: selection size");
    }
    const uint64_t value_bytes = common::checked_mul(sel_pixels, item, "compressed __setitem__: selection size");
    std::vector<uint8_t> repeated;
    std::span<const uint8_t> value = r.value_be;
    if (r.scalar) {
        if (r.value_be.size() != item) throw common::InternalError("internal: scalar of the wrong width");
        repeated.resize(static_cast<size_t>(value_bytes));
        for (size_t k = 0; k < repeated.size(); k += item) std::memcpy(repeated.data() + k, r.value_be.data(), item);
        value = repeated;
    }
    if (value.size() != value_bytes) throw common::InternalError("internal: value does not match the selection");

    // Every touched tile: decoded, patched and encoded in memory.
    edit::ReencodedTiles touched;
    const auto range = OverlappingTileRange::make(meta.dims, meta.tile_shape, r.sel);
    std::array<AxisOverlap, MAX_NAXIS> ov{};
    for (uint64_t k = 0; k < range.total; ++k) {
        const uint64_t t = range.tile_index(k);
        const TileBox box = tile_origin_and_shape(t, meta.dims, meta.tile_shape);
        if (!tile_overlaps(box, r.sel, ov)) continue;
        std::vector<uint8_t> tile = edit::decoded_tile_be(hdu, handles, meta, t, box);
        strided_copy_into_tile(tile, box, std::span<const AxisOverlap>(ov.data(), naxis), value,
                               std::span<const uint64_t>(src_stride.data(), naxis), item);
        const std::span<const uint64_t> extent(box.extent.data(), box.naxis);
        touched.add(st, t, tile, extent, box.pixel_count(), kPrefix);
    }
    if (touched.tiles.empty()) return true;

    // The new blobs go right after the old end of the heap.
    touched.put_rows(st.rows, st.plan, meta.heap_end - st.heap_start, kPrefix);
    const std::vector<uint8_t> added = touched.take_blobs();

    // The commit: a change committed since the shared hold was let go (an
    // edit of this image that encoded beside this one) makes it start again.
    hold.unlock();
    header::MutationGuard mutation = header::lock_mutation(handles.files);
    if (hdu.generation() != generation) return false;

    edit::EditCommit commit;
    commit.new_size = common::checked_add(meta.heap_end, added.size(), "compressed __setitem__: heap size");
    commit.pcount = commit.new_size - st.table_bytes;
    commit.table = st.rows;
    commit.heap_at = meta.heap_end;
    commit.heap_bytes = added;
    commit.new_rows = touched.rows;
    edit::commit_edit(hdu, handles, mutation, st, commit);
    return true;
}

}  // namespace hdu_image_compressed::region
