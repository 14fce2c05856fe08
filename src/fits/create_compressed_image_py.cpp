// FITS.create_image_hdu(compress=...) and FITS.write_image(compress=...):
// a new tile-compressed image. Python work first (the configuration
// objects, numpy conversion of the data), then every check and, for
// write_image, every tile encoded in memory; only then the empty primary
// (when the file has none) and the new HDU are appended, so a refusal
// leaves the file byte-identical with no new HDU.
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
    w::EncodedImage enc;
    {
        const common::RawBuffer buf = common::RawBuffer::acquire_readonly(pixels.ptr());
        enc = w::encode_image(plan, std::span<const uint8_t>(buf.data(), buf.size()), {}, w::PixelOrder::Native);
    }
    w::update_int_card(h.cards, "PCOUNT", static_cast<int64_t>(enc.pcount));
    if (header_steps) {
        hdu::Cards with_steps = trimmed_cards(h.cards);
        header::apply_update_actions(with_steps, *header_steps);
        h.cards = std::move(with_steps);
    }
    const uint64_t data_size =
        enc.bytes.empty() ? 0 : common::padded_to_block(enc.bytes.size(), "compressed image size");
    hdu::NewHduKind kind = compressed_kind(h);
    run_creation(
        f,
        [&](HduAppender& app) {
            app.ensure_primary();
            app.append(std::move(h.cards), data_size, std::move(kind), enc.bytes);
        },
        enc.bytes.size());
}

}  // namespace fits
