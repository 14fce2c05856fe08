// FITS.create_image_hdu(compress=...) and FITS.write_image(compress=...):
// a new tile-compressed image. Python work first (the configuration
// objects, numpy conversion of the data) and every check first; then the
// empty primary (when the file has none) and the new HDU are appended, for
// write_image with its tiles encoded and written in chunks, a few at a
// time, in the same change, so a refusal or a failure part-way leaves the file
// byte-identical with no new HDU.
#include "fits/create_hdu_py.h"

#include "common/checked.h"
#include "common/raw_buffer_py.h"
#include "fits/compressed_image_cards.h"
#include "fits/create_hdu.h"
#include "hdu_image_compressed/compressed_image_hdu.h"
#include "hdu_image_compressed/write.h"
#include "hdu_image_compressed/write_py.h"
#include "zimage/compression_config_py.h"

namespace nb = nanobind;

namespace fits {

namespace {

namespace cc = zimage::compression_config;

CompressedImageHeader compressed_header(const std::string& dtype_str, const std::vector<int64_t>& dims,
                                        const std::optional<std::string>& extname, std::optional<int64_t> extver,
                                        nb::handle compress, nb::handle quantize, std::optional<int64_t> blank) {
    check_numpy_axes("create_image_hdu", dims.size());
    CompressedImageRequest req{dtype_str, dims, extname, extver, cc::CompressionConfigKind::from_pyany(compress),
                               std::nullopt, blank};
    if (quantize.is_valid() && !quantize.is_none()) {
        // On an integer image the header builder refuses quantize= with its
        // own message; the object is converted only for float images.
        req.quantize = is_float_dtype(dtype_str) ? cc::Quantize::extract(quantize) : cc::Quantize{};
    }
    return build_compressed_image_header(req);
}

hdu::NewHduKind compressed_kind(const CompressedImageHeader& h) {
    hdu::NewHduKind kind{hdu::HduKind::CompressedImage, {}};
    kind.build = [quantize = h.quantize, config = h.resolved](hdu::Cards cards, uint64_t index,
                                                              const std::string& filename,
                                                              common::SharedOffsets offsets,
                                                              const hdu::FileHandles& files) {
        return nb::cast(new hdu_image_compressed::CompressedImageHDU(std::move(cards), index, filename,
                                                                      std::move(offsets), files, quantize, config),
                        nb::rv_policy::take_ownership);
    };
    return kind;
}

}  // namespace

void create_compressed_image_hdu(FITS& f, const std::string& dtype_str, const std::vector<int64_t>& dims,
                                 const std::optional<std::string>& extname, std::optional<int64_t> extver,
                                 nb::handle compress, nb::handle quantize, std::optional<int64_t> blank) {
    CompressedImageHeader h = compressed_header(dtype_str, dims, extname, extver, compress, quantize, blank);
    hdu::NewHduKind kind = compressed_kind(h);
    run_creation(f, [&](HduAppender& app) {
        app.ensure_primary();
        app.append(std::move(h.cards), h.data_size, std::move(kind));
    });
}

void write_compressed_image_hdu(FITS& f, nb::handle array, const std::string& dtype_str,
                                const std::vector<int64_t>& dims, const std::optional<std::string>& extname,
                                std::optional<int64_t> extver, nb::handle compress, nb::handle quantize,
                                std::optional<int64_t> blank, const std::vector<header::UpdateAction>* header_steps) {
    namespace w = hdu_image_compressed::write;
    CompressedImageHeader h = compressed_header(dtype_str, dims, extname, extver, compress, quantize, blank);
    const hdu::Cards cards = trimmed_cards(h.cards);
    const hdu_image_compressed::CompressedImageMeta meta = hdu_image_compressed::parse_compressed_image_meta(cards);
    w::KeptSettings kept;
    kept.gzip_level = h.resolved.gzip_level();
    if (h.quantize) kept.quantize_level = h.quantize->level;
    const w::WritePlan plan = w::plan_write(meta, cards, kept);
    nb::object pixels = hdu_image_compressed::prepare_compressed_input(array, cards, meta);
    // The header= steps never touch PCOUNT (a structural keyword), set
    // once the heap is written.
    if (header_steps) {
        hdu::Cards with_steps = trimmed_cards(h.cards);
        header::apply_update_actions(with_steps, *header_steps);
        h.cards = std::move(with_steps);
    }
    const uint64_t table_bytes = common::checked_mul(plan.row_width, plan.n_tiles, "compressed write: table size");
    hdu::NewHduKind kind = compressed_kind(h);
    const common::RawBuffer buf = common::RawBuffer::acquire_readonly(pixels.ptr());
    const std::span<const uint8_t> image(buf.data(), buf.size());
    // The tiles are encoded and written a few chunks at a time inside the
    // creation, so the encoded image is never held whole; the interpreter
    // lock is released for the encode and the writes together.
    const StreamedDataWriter write_tiles = [&](const common::SharedStorage& storage, uint64_t data_start,
                                               std::vector<std::string>& new_cards) {
        const w::StreamedImage s =
            w::stream_encoded_image(plan, image, w::PixelOrder::Native,
                                    [&](uint64_t offset, std::span<const uint8_t> bytes) {
                                        auto a = common::lock_file(storage);
                                        common::open_storage(a).write_all_at(data_start + offset, bytes);
                                    },
                                    w::stream_chunk_bytes(image.size()));
        w::update_int_card(new_cards, "PCOUNT", static_cast<int64_t>(s.pcount));
        return s.table_bytes + s.pcount;
    };
    run_creation(
        f,
        [&](HduAppender& app) {
            app.ensure_primary();
            app.append_streamed(std::move(h.cards), std::move(kind), table_bytes, write_tiles);
        },
        image.size());
}

}  // namespace fits
