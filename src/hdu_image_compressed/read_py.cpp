#include "hdu_image_compressed/read_py.h"

#include <optional>
#include <string>

#include "common/checked.h"
#include "common/errors.h"
#include "common/prefault.h"
#include "common/raw_buffer_py.h"
#include "hdu/header_pin.h"
#include "hdu_image/scaling_py.h"
#include "hdu_image/slice_key_py.h"
#include "hdu_image/types.h"
#include "lib/interpreter_lock_py.h"

namespace nb = nanobind;

namespace hdu_image_compressed {

namespace {

nb::tuple shape_tuple(const std::vector<uint64_t>& shape) {
    nb::list l;
    for (uint64_t d : shape) l.append(nb::int_(d));
    return nb::tuple(l);
}

uint64_t pixel_count(const std::vector<uint64_t>& shape) {
    uint64_t n = 1;
    for (uint64_t d : shape) n = common::checked_mul(n, d, "compressed image size");
    return n;
}

nb::object scaled(nb::object array, const CompressedImageMeta& meta) {
    const auto kind = hdu_image::image_scaling_kind(meta.zbitpix, meta.bscale, meta.bzero);
    return hdu_image::apply_image_scaling(std::move(array), meta.zbitpix, kind, meta.bscale, meta.bzero);
}

// Fills `out` (a fresh C-contiguous array) with the selected pixels, and
// `mask` (a fresh bool array of the same shape) with the null flags when
// given. The tiles are fetched and decoded with the interpreter lock
// released, under a shared hold of the file's mutation lock, so no rewrite
// of the image interleaves (hdu/header_pin.h). False, with nothing read,
// when the header changed since `pin` was taken: the caller starts again.
bool fill_from_tiles(const CompressedImageHDU& hdu, const hdu::HeaderPin& pin, const SharedMeta& meta,
                     std::span<const AxisSel> sel, nb::handle out, nb::handle mask) {
    common::RawBuffer out_view = common::RawBuffer::acquire_writable(out.ptr());
    std::optional<common::RawBuffer> mask_view;
    std::span<bool> mask_span;
    if (mask.is_valid()) {
        mask_view.emplace(common::RawBuffer::acquire_writable(mask.ptr()));
        mask_span = std::span<bool>(reinterpret_cast<bool*>(mask_view->data()), mask_view->size());
    }
    const TileSource src = hdu.tile_source(meta);
    // Fetching and decoding tiles is byte work whatever the output's size.
    lib::ByteWorkUnlocked unlocked;
    hdu::PinnedRead hold(pin);
    if (!hold.current()) return false;
    common::prefault_for_write(std::span<uint8_t>(out_view.data(), out_view.size()));
    read_selection(src, sel, std::span<uint8_t>(out_view.data(), out_view.size()), mask_span);
    return true;
}

// One attempt of a read: nothing when the header changed before the tiles
// were read (see fill_from_tiles).
std::optional<nb::object> try_read_compressed_image(const CompressedImageHDU& hdu, bool scale, bool mask_blank) {
    const hdu::HeaderPin pin = hdu::pin_header(hdu);
    const SharedMeta meta = hdu.meta();
    common::check_not_tainted(hdu.files().taint);
    if (mask_blank && meta->zbitpix < 0) {
        throw common::ValueError(
            "mask_blank=True is not valid on float ZBITPIX (" + std::to_string(meta->zbitpix) +
            "); the FITS standard forbids BLANK on floating-point arrays (NaN serves that role).  Use "
            "mask_blank=False, or post-process with numpy.isnan.");
    }
    if (meta->dims.empty()) throw common::ValueError("compressed HDU has ZNAXIS=0 (no image data)");
    const char* code = zbitpix_to_native_dtype(meta->zbitpix);
    std::vector<AxisSel> all;
    for (uint64_t d : meta->dims) all.push_back(AxisSel{0, 1, d, false});
    check_selection_decodable(hdu.tile_source(meta), all, pixel_count(meta->dims));
    nb::module_ np = nb::module_::import_("numpy");
    const nb::tuple shape = shape_tuple(meta->dims);
    nb::object out = np.attr("empty")(shape, code);

    // A ZBLANK column gives each tile its own null value: the mask is made
    // tile by tile. A ZBLANK keyword alone is one comparison afterwards.
    const bool per_tile_mask = mask_blank && meta->columns.zblank.has_value();
    nb::object mask;
    if (per_tile_mask) mask = np.attr("zeros")(shape, "?");

    if (!fill_from_tiles(hdu, pin, meta, all, out, mask)) return std::nullopt;

    std::optional<nb::object> mask_obj;
    if (per_tile_mask) {
        mask_obj = mask;
    } else if (mask_blank) {
        mask_obj = hdu_image::compute_blank_mask_from_value(meta->zblank, out);
    }
    if (scale) out = scaled(std::move(out), *meta);
    if (mask_blank) return hdu_image::wrap_in_masked_array(std::move(out), mask_obj);
    return out;
}

std::optional<nb::object> try_slice_compressed_image(const CompressedImageHDU& hdu, nb::handle key) {
    const hdu::HeaderPin pin = hdu::pin_header(hdu);
    const SharedMeta meta = hdu.meta();
    common::check_not_tainted(hdu.files().taint);
    const std::vector<AxisSel> sel = hdu_image::normalize_slice_key(key, meta->dims);
    const char* code = zbitpix_to_native_dtype(meta->zbitpix);
    const std::vector<uint64_t> out_shape = selection_shape(sel);
    check_selection_decodable(hdu.tile_source(meta), sel, pixel_count(out_shape));
    nb::module_ np = nb::module_::import_("numpy");
    nb::object out = np.attr("empty")(shape_tuple(out_shape), code);
    bool empty = meta->n_tiles() == 0;
    bool all_int = true;
    for (const auto& s : sel) {
        empty = empty || s.count == 0;
        all_int = all_int && s.is_int;
    }
    if (!empty && !fill_from_tiles(hdu, pin, meta, sel, out, nb::handle())) return std::nullopt;
    out = scaled(std::move(out), *meta);
    if (all_int) return out.attr("__getitem__")(nb::tuple());
    return out;
}

}  // namespace

nb::object read_compressed_image(const CompressedImageHDU& hdu, bool scale, bool mask_blank) {
    return *hdu::until_current("CompressedImageHDU.read",
                               [&] { return try_read_compressed_image(hdu, scale, mask_blank); });
}

nb::object slice_compressed_image(const CompressedImageHDU& hdu, nb::handle key) {
    return *hdu::until_current("CompressedImageHDU.__getitem__", [&] { return try_slice_compressed_image(hdu, key); });
}

}  // namespace hdu_image_compressed
