#include "hdu_image_compressed/write_py.h"

#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "common/raw_buffer_py.h"
#include "common/text.h"
#include "hdu/header_pin.h"
#include "hdu/resize_unlock_py.h"
#include "hdu_image/input_py.h"
#include "hdu_image/types.h"
#include "hdu_image_compressed/write_settings.h"
#include "lib/interpreter_lock_py.h"

namespace nb = nanobind;

namespace hdu_image_compressed {

const char* be_type(int32_t zbitpix) {
    switch (zbitpix) {
        case 8: return ">u1";
        case 16: return ">i2";
        case 32: return ">i4";
        case 64: return ">i8";
        case -32: return ">f4";
        default: return ">f8";
    }
}

namespace {

const char* unsigned_hint(int32_t zbitpix) {
    switch (zbitpix) {
        case 8: return " or scaled 'i1' (BZERO=-128)";
        case 16: return " or scaled 'u2' (BZERO=32768)";
        case 32: return " or scaled 'u4' (BZERO=2^31)";
        default: return " or scaled 'u8' (BZERO=2^63)";
    }
}

}  // namespace

// The integer image's stored type: the array itself, or the reverse of the
// unsigned convention for its scaled type; anything else is refused (there
// is no general reverse scaling for compressed writes).
nb::object normalize_compressed_input_dtype(nb::handle array, const CompressedImageMeta& meta) {
    nb::object dtype = array.attr("dtype");
    const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    const size_t size = nb::cast<size_t>(dtype.attr("itemsize"));
    const std::string expected = zbitpix_to_native_dtype(meta.zbitpix);
    const char ek = expected[0];
    const size_t es = static_cast<size_t>(expected[1] - '0');
    if (kind.size() == 1 && kind[0] == ek && size == es) return nb::borrow(array);
    const bool unsigned_convention =
        hdu_image::image_scaling_kind(meta.zbitpix, meta.bscale, meta.bzero) == hdu_image::ImageScalingKind::UnsignedTrick;
    if (unsigned_convention && kind.size() == 1 && size == es && kind[0] == (meta.zbitpix == 8 ? 'i' : 'u')) {
        return hdu_image::reverse_unsigned_trick(array, meta.zbitpix);
    }
    throw common::ValueError("compressed image write: input dtype '" + kind + std::to_string(size) +
                             "' does not match the HDU's ZBITPIX=" + std::to_string(meta.zbitpix) + " (expected '" +
                             expected + "'" + (unsigned_convention ? unsigned_hint(meta.zbitpix) : "") + ")");
}

nb::object prepare_compressed_input(nb::handle data, const common::Cards& cards, const CompressedImageMeta& meta) {
    nb::module_ np = nb::module_::import_("numpy");
    const hdu_image::UnwrappedInput in = hdu_image::unwrap_masked_input(data, cards, true);
    nb::object a = np.attr("ascontiguousarray")(in.array);
    std::vector<uint64_t> shape;
    for (nb::handle d : nb::tuple(a.attr("shape"))) shape.push_back(nb::cast<uint64_t>(d));
    if (shape != meta.dims) {
        throw common::ValueError("compressed image write: input shape " + common::list_text(shape) +
                                 " != image shape " + common::list_text(meta.dims));
    }
    if (meta.zbitpix > 0) a = normalize_compressed_input_dtype(a, meta);
    // Native order: the encoder puts each tile into file order as it cuts
    // it, so no big-endian copy of the whole image is made.
    return np.attr("ascontiguousarray")(a, std::string("=") + (be_type(meta.zbitpix) + 1));
}

write::KeptSettings kept_settings(const CompressedImageHDU& hdu) { return kept_settings_of(hdu); }

namespace {

// One attempt of write_compressed_image: false, with nothing written, when
// the header changed before the commit (the call starts again).
bool try_write_compressed_image(const CompressedImageHDU& hdu, nb::handle data) {
    const hdu::HeaderPin pin = hdu::pin_header(hdu);
    const common::Cards cards = hdu.header_snapshot();
    const CompressedImageMeta meta = parse_compressed_image_meta(cards);
    const write::WritePlan plan = write::plan_write(meta, cards, kept_settings(hdu));
    write::require_table_and_heap_only(cards, meta, "compressed write:");
    nb::object pixels = prepare_compressed_input(data, cards, meta);
    write::EncodedImage enc;
    {
        const common::RawBuffer buf = common::RawBuffer::acquire_readonly(pixels.ptr());
        // The encode is byte work: the interpreter lock is released for it,
        // and the mutation lock held shared so the rows it reads stay those
        // of the header it was planned from.
        lib::ByteWorkUnlocked unlocked;
        hdu::PinnedRead hold(pin);
        if (!hold.current()) return false;
        const std::vector<uint8_t> old_rows = write::read_current_rows(hdu, meta);
        // The kept columns of the descriptor table are copied into the new
        // one: it must be in the file (a damaged NAXIS1 or NAXIS2 says more).
        if (old_rows.size() != static_cast<uint64_t>(meta.naxis1) * static_cast<uint64_t>(meta.naxis2))
            throw common::ValueError("compressed write: the descriptor table ends past the end of the file");
        enc = write::encode_image(plan, std::span<const uint8_t>(buf.data(), buf.size()), old_rows,
                                  write::PixelOrder::Native);
    }
    // The commit (growth, table and heap, header) is byte work too.
    lib::ByteWorkUnlocked unlocked(hdu::resize_worth_unlocking(hdu, enc.bytes.size()));
    if (!write::commit_encoded_image(hdu, cards, pin.seen, enc)) return false;
    hdu.tile_cache()->clear();
    return true;
}

}  // namespace

void write_compressed_image(const CompressedImageHDU& hdu, nb::handle data) {
    hdu::until_current("CompressedImageHDU.write", [&] { return try_write_compressed_image(hdu, data); });
}

}  // namespace hdu_image_compressed
