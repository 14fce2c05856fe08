#include "hdu_image/read_py.h"

#include <optional>
#include <span>
#include <string>

#include "common/byteswap.h"
#include "common/checked.h"
#include "common/errors.h"
#include "common/parallel_io.h"
#include "common/prefault.h"
#include "common/raw_buffer_py.h"
#include "hdu/data_extent.h"
#include "hdu/header_pin.h"
#include "hdu_image/pixel_io.h"
#include "hdu_image/scaling_py.h"
#include "hdu_image/slice_key_py.h"
#include "lib/interpreter_lock_py.h"

namespace nb = nanobind;

namespace hdu_image {

namespace {

constexpr const char* kNoData = "HDU has NAXIS=0 (no data section)";

nb::tuple to_py_shape(const std::vector<uint64_t>& shape) {
    nb::list l;
    for (uint64_t d : shape) l.append(nb::int_(d));
    return nb::tuple(l);
}

// OsError "file is closed" / the cut-short message of hdu::require_readable
// unless the file holds `bytes` from the data start on. The caller holds
// the storage lock (through `storage`) and reads the data start under it:
// a resize of an earlier HDU, running on another thread without the
// interpreter lock, moves this data unit and changes the file's length in
// one hold of that lock. With `seen_enough`, a length the storage has seen
// (Storage::seen_to_hold) answers without a system call: for bounding the
// output before it is allocated, the byte work then checking again.
void require_pixels_in(const common::Storage& storage, const ImageHDU& hdu, uint64_t bytes, bool seen_enough) {
    const uint64_t start = hdu.offsets()->ds();
    const uint64_t end = common::checked_add(start, bytes, "image data end");
    if (seen_enough && storage.seen_to_hold(end)) return;
    hdu::require_readable(storage, hdu.index(), start, end);
}

// require_pixels_in before the output is allocated: takes the storage lock
// briefly; asks the system only when the length seen does not cover the
// bytes (the byte work checks again, without the interpreter lock).
void require_pixels_seen_in_file(const ImageHDU& hdu, uint64_t bytes) {
    auto access = common::lock_file_shared(hdu.files().storage);
    require_pixels_in(common::open_storage(access), hdu, bytes, true);
}

common::RawBuffer writable_view(nb::handle array, uint64_t expected) {
    auto view = common::RawBuffer::acquire_writable(array.ptr());
    if (view.size() != expected)
        throw common::ValueError("allocated buffer length (" + std::to_string(view.size()) +
                                 ") does not match expected (" + std::to_string(expected) + ")");
    return view;
}

// One attempt of read_image: nothing when the header changed before the
// bytes were read (hdu/header_pin.h).
std::optional<nb::object> try_read_image(const ImageHDU& hdu, bool scale, bool mask_blank) {
    const hdu::HeaderPin pin = hdu::pin_header(hdu);
    SharedImageMeta meta = hdu.meta();
    if (meta->shape.empty()) throw common::ValueError(kNoData);
    if (mask_blank && meta->bitpix < 0)
        throw common::ValueError(
            "mask_blank=True is not valid on float BITPIX (" + std::to_string(meta->bitpix) +
            "); the FITS standard forbids BLANK on floating-point arrays (NaN serves that role).  Use "
            "mask_blank=False, or post-process with numpy.isnan.");
    const char* code = bitpix_to_native_dtype(meta->bitpix);
    const size_t elem = bitpix_element_size(meta->bitpix);
    const uint64_t nbytes = common::checked_mul(shape_product(meta->shape), elem, "image data size");
    if (nbytes > 0) require_pixels_seen_in_file(hdu, nbytes);

    nb::object array = nb::module_::import_("numpy").attr("empty")(to_py_shape(meta->shape), code);
    {
        auto view = writable_view(array, nbytes);
        if (nbytes > 0) {
            lib::ByteWorkUnlocked unlocked(nbytes >= lib::kUnlockMinBytes);
            hdu::PinnedRead hold(pin);
            if (!hold.current()) return std::nullopt;
            // Both paths read the data offset again under the lock: an
            // earlier HDU's growth may have moved it.
            std::span<uint8_t> out(view.data(), view.size());
            common::prefault_for_write(out);
            if (nbytes >= common::kParallelMinBytes) {
                // Large images: a few threads each read and swap their own
                // piece. The lock stays held over the swap too: swapping each
                // block while it is still in cache beats a second pass after
                // unlocking, and the whole call holds the lock for less time
                // than the single read alone would.
                auto access = common::lock_file_shared(hdu.files().storage);
                require_pixels_in(common::open_storage(access), hdu, nbytes, false);
                common::read_exact_at_parallel(common::open_storage(access), hdu.offsets()->ds(), out, elem);
            } else {
                {
                    auto access = common::lock_file_shared(hdu.files().storage);
                    require_pixels_in(common::open_storage(access), hdu, nbytes, false);
                    common::open_storage(access).read_exact_at(hdu.offsets()->ds(), out);
                }
                common::byteswap_in_place(view.data(), view.size(), elem);
            }
        }
    }
    std::optional<nb::object> mask;
    if (mask_blank) mask = compute_blank_mask_from_value(meta->blank, array);
    if (scale)
        array = apply_image_scaling(std::move(array), meta->bitpix,
                                    image_scaling_kind(meta->bitpix, meta->bscale, meta->bzero), meta->bscale,
                                    meta->bzero);
    if (mask_blank) return wrap_in_masked_array(std::move(array), mask);
    return array;
}

std::optional<nb::object> try_read_image_selection(const ImageHDU& hdu, nb::handle key) {
    const hdu::HeaderPin pin = hdu::pin_header(hdu);
    SharedImageMeta meta = hdu.meta();
    const auto& shape = meta->shape;
    if (shape.empty()) throw common::ValueError(kNoData);
    std::vector<AxisSlice> sel = normalize_slice_key(key, shape);
    if (sel.size() != shape.size())
        throw common::InternalError("internal error: " + std::to_string(sel.size()) + " slices for " +
                                    std::to_string(shape.size()) + " axes");
    const char* code = bitpix_to_native_dtype(meta->bitpix);
    const size_t elem = bitpix_element_size(meta->bitpix);
    // The selected indices lie inside the shape, so every offset below is
    // under the image size, which must itself fit.
    shape_product(shape);
    const uint64_t count = selection_element_count(sel);
    const uint64_t nbytes = common::checked_mul(count, elem, "selection size");
    bool all_int = true;
    for (const auto& s : sel) all_int = all_int && s.is_int;
    const uint64_t extent =
        count > 0 ? common::checked_mul(selection_end_element(sel, shape), elem, "selection extent") : 0;
    if (count > 0) require_pixels_seen_in_file(hdu, extent);

    nb::object array = nb::module_::import_("numpy").attr("empty")(to_py_shape(selection_output_shape(sel)), code);
    if (count == 0) return array;
    const SelectionRuns plan = plan_selection_runs(sel, shape);
    {
        auto view = writable_view(array, nbytes);
        {
            lib::ByteWorkUnlocked unlocked(nbytes >= lib::kUnlockMinBytes);
            hdu::PinnedRead hold(pin);
            if (!hold.current()) return std::nullopt;
            common::prefault_for_write(std::span<uint8_t>(view.data(), view.size()));
            auto access = common::lock_file_shared(hdu.files().storage);
            require_pixels_in(common::open_storage(access), hdu, extent, false);
            read_selection_runs(common::open_storage(access), hdu.offsets()->ds(), plan, sel, elem,
                                std::span<uint8_t>(view.data(), view.size()), elem);
        }
    }
    array = apply_image_scaling(std::move(array), meta->bitpix,
                                image_scaling_kind(meta->bitpix, meta->bscale, meta->bzero), meta->bscale,
                                meta->bzero);
    if (all_int) return array.attr("__getitem__")(nb::tuple());
    return array;
}

}  // namespace

nb::object read_image(const ImageHDU& hdu, bool scale, bool mask_blank) {
    return *hdu::until_current("ImageHDU.read", [&] { return try_read_image(hdu, scale, mask_blank); });
}

nb::object read_image_selection(const ImageHDU& hdu, nb::handle key) {
    return *hdu::until_current("ImageHDU.__getitem__", [&] { return try_read_image_selection(hdu, key); });
}

}  // namespace hdu_image
