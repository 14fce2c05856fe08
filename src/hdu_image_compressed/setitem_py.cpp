#include "hdu_image_compressed/setitem_py.h"

#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "common/checked.h"
#include "common/errors.h"
#include "common/raw_buffer_py.h"
#include "common/text.h"
#include "hdu/header_pin.h"
#include "hdu_image/assign_py.h"
#include "hdu/resize_unlock_py.h"
#include "hdu_image/image_meta.h"
#include "hdu_image/input_py.h"
#include "hdu_image/slice_key_py.h"
#include "hdu_image_compressed/image_read.h"
#include "hdu_image_compressed/region_update.h"
#include "hdu_image_compressed/write_py.h"
#include "lib/interpreter_lock_py.h"

namespace nb = nanobind;

namespace hdu_image_compressed {

namespace {

std::vector<uint8_t> be_int(int64_t v, size_t width) {
    std::vector<uint8_t> out(width);
    const uint64_t u = static_cast<uint64_t>(v);
    for (size_t b = 0; b < width; ++b) out[b] = static_cast<uint8_t>(u >> (8 * (width - 1 - b)));
    return out;
}

// One attempt of the item assignment: false, with nothing written, when a
// header change was committed after the header the value was prepared from
// (the call then starts again). The decode, patch, encode and write of the
// touched tiles run with the interpreter lock released when they are large;
// the mutation lock is then taken without it.
bool try_setitem(const CompressedImageHDU& hdu, nb::handle key, nb::handle value) {
    common::check_not_tainted(hdu.files().taint);
    const uint64_t generation = hdu.generation();
    const common::Cards cards = hdu.header_snapshot();
    const CompressedImageMeta meta = parse_compressed_image_meta(cards);
    if (meta.dims.empty()) throw common::ValueError("compressed HDU has ZNAXIS=0 (no image data)");
    region::PreparedRegion r;
    r.dims = meta.dims;
    r.zbitpix = meta.zbitpix;
    r.sel = hdu_image::normalize_slice_key(key, meta.dims);
    for (const auto& s : r.sel)
        if (s.count == 0) return true;
    const std::vector<uint64_t> sel_shape = selection_shape(r.sel);
    const size_t item = output_item_size(meta.zbitpix);

    nb::module_ np = nb::module_::import_("numpy");
    const hdu_image::UnwrappedInput in = hdu_image::unwrap_masked_input(value, cards, true);
    nb::object a = np.attr("asarray")(in.array);
    if (nb::cast<int64_t>(a.attr("ndim")) == 0) {
        // A scalar is a physical value like every pixel of an array.
        r.scalar = true;
        // The plain image's conversion, told the image's own BITPIX.
        common::Cards as_image = cards;
        write::update_int_card(as_image, "BITPIX", meta.zbitpix);
        r.value_be = in.filled_blank ? be_int(in.blank, item) : hdu_image::scalar_to_be_bytes(a, as_image, meta.zbitpix);
    } else {
        std::vector<uint64_t> shape;
        for (nb::handle d : nb::tuple(a.attr("shape"))) shape.push_back(nb::cast<uint64_t>(d));
        if (shape != sel_shape)
            throw common::ValueError("compressed __setitem__: value shape " + common::list_text(shape) +
                                     " does not match selection shape " + common::list_text(sel_shape));
        if (meta.zbitpix > 0) a = normalize_compressed_input_dtype(a, meta);
        a = np.attr("ascontiguousarray")(a, be_type(meta.zbitpix));
        const common::RawBuffer buf = common::RawBuffer::acquire_readonly(a.ptr());
        r.value_be.assign(buf.data(), buf.data() + buf.size());
    }
    const write::KeptSettings kept = kept_settings(hdu);
    // At least the selection's pixels and one tile are decoded and encoded;
    // the heap grows, which may move the rest of the file.
    uint64_t tile_pixels = 1;
    for (uint64_t t : meta.tile_shape) tile_pixels = common::sat_mul(tile_pixels, t);
    const uint64_t work = common::sat_mul(common::sat_add(hdu_image::shape_product(sel_shape), tile_pixels), item);
    lib::ByteWorkUnlocked unlocked(hdu::resize_worth_unlocking(hdu, work));
    return region::update_region(hdu, r, kept, generation);
}

}  // namespace

void setitem_compressed_image(const CompressedImageHDU& hdu, nb::handle key, nb::handle value) {
    hdu::until_current("CompressedImageHDU.__setitem__", [&] { return try_setitem(hdu, key, value); });
}

}  // namespace hdu_image_compressed
