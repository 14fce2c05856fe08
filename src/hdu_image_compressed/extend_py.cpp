#include "hdu_image_compressed/extend_py.h"

#include <string>
#include <vector>

#include "common/checked.h"
#include "common/errors.h"
#include "common/raw_buffer_py.h"
#include "hdu/header_pin.h"
#include "hdu/resize_unlock_py.h"
#include "hdu_image/input_py.h"
#include "hdu_image_compressed/extend.h"
#include "hdu_image_compressed/extending.h"
#include "hdu_image_compressed/write_py.h"
#include "hdu_image_compressed/write_settings.h"
#include "lib/interpreter_lock_py.h"

namespace nb = nanobind;

namespace hdu_image_compressed {

namespace {

// The rows converted against the header of generation `generation` (read
// before that header).
PendingBuffer prepare_rows(const CompressedImageHDU& hdu, nb::handle data, bool buffered, uint64_t& generation) {
    generation = hdu.generation();
    const common::Cards cards = hdu.header_snapshot();
    const CompressedImageMeta meta = parse_compressed_image_meta(cards);
    if (meta.dims.empty()) throw common::ValueError("compressed HDU has ZNAXIS=0 (no image data)");
    nb::module_ np = nb::module_::import_("numpy");
    const hdu_image::UnwrappedInput in = hdu_image::unwrap_masked_input(data, cards, true);
    nb::object a = np.attr("ascontiguousarray")(in.array);
    std::vector<uint64_t> shape;
    for (nb::handle d : nb::tuple(a.attr("shape"))) shape.push_back(nb::cast<uint64_t>(d));
    if (buffered && shape.empty()) throw common::ValueError("compressed extending(): input must have at least 1 axis");
    if (buffered && shape[0] == 0) throw common::ValueError("compressed extending(): data.shape[0] must be > 0");
    if (shape.size() != meta.dims.size())
        throw common::ValueError("compressed extend: input has " + std::to_string(shape.size()) + " axes, HDU has " +
                                 std::to_string(meta.dims.size()));
    if (shape[0] == 0) throw common::ValueError("compressed extend: data.shape[0] must be > 0");
    for (size_t i = 1; i < shape.size(); ++i) {
        if (shape[i] != meta.dims[i])
            throw common::ValueError("compressed extend: data shape[" + std::to_string(i) + "]=" +
                                     std::to_string(shape[i]) + " != image shape[" + std::to_string(i) + "]=" +
                                     std::to_string(meta.dims[i]) + " (only the slow axis (numpy axis 0) can grow)");
    }
    if (meta.zbitpix > 0) a = normalize_compressed_input_dtype(a, meta);
    a = np.attr("ascontiguousarray")(a, be_type(meta.zbitpix));
    PendingBuffer rows;
    rows.inner.assign(meta.dims.begin() + 1, meta.dims.end());
    rows.zbitpix = meta.zbitpix;
    rows.rows = shape[0];
    const common::RawBuffer buf = common::RawBuffer::acquire_readonly(a.ptr());
    rows.bytes.assign(buf.data(), buf.data() + buf.size());
    return rows;
}

// The encode and write of `bytes` new rows, with the boundary tiles merged,
// and the move of the rest of the file behind the longer table and heap:
// worth letting go of the interpreter lock for when large.
bool releases_for(const CompressedImageHDU& hdu, uint64_t bytes) {
    const SharedMeta meta = hdu.meta();
    uint64_t tile_pixels = 1;
    for (uint64_t t : meta->tile_shape) tile_pixels = common::sat_mul(tile_pixels, t);
    const uint64_t tile_bytes = common::sat_mul(tile_pixels, output_item_size(meta->zbitpix));
    return hdu::resize_worth_unlocking(hdu, common::sat_add(bytes, tile_bytes));
}

// One attempt of a direct extend (no context open): false, with nothing
// written, when a header change was committed after the header the rows
// were converted against (the call then starts again).
bool try_extend(const CompressedImageHDU& hdu, nb::handle data) {
    common::check_not_tainted(hdu.files().taint);
    uint64_t generation = 0;
    const PendingBuffer rows = prepare_rows(hdu, data, false, generation);
    const write::KeptSettings kept = kept_settings_of(hdu);
    lib::ByteWorkUnlocked unlocked(releases_for(hdu, rows.bytes.size()));
    return extend::extend_rows(hdu, rows.inner, rows.zbitpix, rows.bytes, rows.rows, kept, generation);
}

}  // namespace

void extend_compressed_image(const CompressedImageHDU& hdu, nb::handle data) {
    if (extending::is_in_context(hdu)) {
        uint64_t generation = 0;
        PendingBuffer rows = prepare_rows(hdu, data, true, generation);
        // Buffering is a copy; a drain (the buffer past its cap) encodes and
        // writes, with the interpreter lock released when it is large.
        const uint64_t after = common::sat_add(extending::buffered_bytes(hdu), rows.bytes.size());
        lib::ByteWorkUnlocked unlocked(after > hdu.pending_cap().load(std::memory_order_acquire) &&
                                       releases_for(hdu, after));
        extending::append_to_buffer(hdu, std::move(rows));
        return;
    }
    hdu::until_current("CompressedImageHDU.extend", [&] { return try_extend(hdu, data); });
}

}  // namespace hdu_image_compressed
