#include "hdu_image_compressed/write.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/byteswap.h"
#include "common/checked.h"
#include "common/endian.h"
#include "common/errors.h"
#include "common/keywords.h"
#include "common/parallel_io.h"
#include "common/storage.h"
#include "hdu/data_size.h"
#include "header/builders.h"
#include "header/data_resize.h"
#include "hdu_image_compressed/geometry.h"
#include "hdu_table/columns.h"
#include "hdu_table/descriptor.h"
#include "zimage/gzip.h"
#include "zimage/tile_codec.h"

namespace hdu_image_compressed::write {

namespace {

using common::ValueError;
namespace dq = zimage::quantize;

void check_width(uint64_t tile, size_t len, uint64_t width) {
    if (width == 0 || len % width != 0) {
        throw ValueError("internal: encoded tile " + std::to_string(tile) + " bytes=" + std::to_string(len) +
                         " not a multiple of inner_byte_width=" + std::to_string(width));
    }
}

// HCOMPRESS_1 codes 2-D tiles; a tile of a cube whose leading axes have
// length 1 is one.
std::span<const uint64_t> codec_shape(zimage::CompressionAlgorithm a, std::span<const uint64_t> shape) {
    if (a == zimage::CompressionAlgorithm::HCOMPRESS_1) {
        while (shape.size() > 2 && shape.front() == 1) shape = shape.subspan(1);
    }
    return shape;
}

zimage::TileEncodeParams params_of(std::optional<uint32_t> level, std::span<const uint64_t> shape,
                                   uint32_t blocksize, int32_t scale) {
    zimage::TileEncodeParams p;
    p.level = level;
    p.tile_shape.assign(shape.begin(), shape.end());
    p.blocksize = blocksize;
    p.scale = scale;
    return p;
}

// Whether the signed value `v` is a two's-complement integer of `width`
// bytes (1 to 8).
bool fits_width(int64_t v, uint32_t width) {
    if (width >= 8) return true;
    const int64_t half = int64_t{1} << (8 * width - 1);
    return v >= -half && v < half;
}

[[noreturn]] void throw_sample_overflow(int64_t v, uint32_t width) {
    const int64_t half = int64_t{1} << (8 * width - 1);
    throw ValueError("RICE_1 encode: pixel value " + std::to_string(v) +
                     " does not fit the image's RICE_1 sample width (BYTEPIX = " + std::to_string(width) + ": " +
                     std::to_string(-half) + " to " + std::to_string(half - 1) +
                     "); nothing was written. Store such values in an image whose BYTEPIX holds them");
}

// Big-endian 32-bit integers as `bytepix`-wide big-endian samples (RICE_1
// of a header that declares another sample width), sign-extended; the
// sample-width ValueError for a value a narrower width cannot hold.
std::vector<uint8_t> resample_i32(const std::vector<int32_t>& values, uint32_t bytepix) {
    std::vector<uint8_t> out(values.size() * bytepix);
    for (size_t k = 0; k < values.size(); ++k) {
        if (!fits_width(values[k], bytepix)) throw_sample_overflow(values[k], bytepix);
        const uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(values[k]));
        for (uint32_t b = 0; b < bytepix; ++b) out[k * bytepix + b] = static_cast<uint8_t>(v >> (8 * (bytepix - 1 - b)));
    }
    return out;
}

// The tile's big-endian samples at the codec's width when the RICE_1
// sample width (BYTEPIX) differs from the pixel width: each value
// sign-extended (8-bit pixels are unsigned), or refused (ValueError
// "RICE_1 encode: pixel value {} does not fit ...") when the narrower
// width cannot hold it: cut, it would read back as another number.
std::vector<uint8_t> resample_be(std::span<const uint8_t> in, uint32_t from, uint32_t to, bool unsigned_8) {
    const size_t n = in.size() / from;
    std::vector<uint8_t> out(n * to);
    for (size_t k = 0; k < n; ++k) {
        uint64_t v = 0;
        for (uint32_t b = 0; b < from; ++b) v = (v << 8) | in[k * from + b];
        if (!(from == 1 && unsigned_8) && from < 8) {
            const unsigned shift = 64 - 8 * from;
            v = static_cast<uint64_t>(static_cast<int64_t>(v << shift) >> shift);
        }
        if (to < from && !fits_width(static_cast<int64_t>(v), to)) throw_sample_overflow(static_cast<int64_t>(v), to);
        for (uint32_t b = 0; b < to; ++b) out[k * to + b] = static_cast<uint8_t>(v >> (8 * (to - 1 - b)));
    }
    return out;
}

}  // namespace

TileRow encode_tile_int(const IntTileCtx& ctx, std::span<const uint8_t> tile_be, uint64_t tile,
                        std::span<const uint64_t> tile_shape, uint64_t pixels, std::vector<uint8_t>& heap) {
    const uint32_t pixel_width = static_cast<uint32_t>(ctx.zbitpix < 0 ? -ctx.zbitpix / 8 : ctx.zbitpix / 8);
    std::vector<uint8_t> scratch;
    std::span<const uint8_t> input = tile_be;
    uint32_t bytepix = pixel_width;
    int32_t zbitpix = ctx.zbitpix;
    if (ctx.plio_unsigned) {
        // The unsigned values (stored + 32768) go to the line list as 32-bit
        // samples, since 16-bit samples read as signed.
        scratch.resize(tile_be.size() * 2);
        for (size_t k = 0; 2 * k + 1 < tile_be.size(); ++k) {
            const uint32_t u = static_cast<uint32_t>((tile_be[2 * k] ^ 0x80) << 8 | tile_be[2 * k + 1]);
            common::store_be32(scratch.data() + 4 * k, u);
        }
        input = scratch;
        bytepix = 4;
        zbitpix = 32;
    } else if (ctx.algorithm == zimage::CompressionAlgorithm::RICE_1 && ctx.zbitpix == 64) {
        // 64-bit pixels go to the codec whole, whatever BYTEPIX says: it
        // refuses them (NotImplementedError) rather than any narrower
        // sample width cutting them.
    } else if (ctx.algorithm == zimage::CompressionAlgorithm::RICE_1 && ctx.bytepix != pixel_width &&
               ctx.zbitpix > 0) {
        // The header's BYTEPIX decides the RICE_1 sample width.
        scratch = resample_be(tile_be, pixel_width, ctx.bytepix, ctx.zbitpix == 8);
        input = scratch;
        bytepix = ctx.bytepix;
        zbitpix = static_cast<int32_t>(8 * bytepix);
    }
    const auto shape = codec_shape(ctx.algorithm, tile_shape);
    std::vector<uint8_t> blob = zimage::encode_tile_from_bytes(
        ctx.algorithm, input, bytepix, pixels, zbitpix,
        params_of(ctx.gzip_level, shape, ctx.blocksize, ctx.hcompress_scale));
    check_width(tile, blob.size(), ctx.inner_width);
    TileRow row;
    row.primary_offset = heap.size();
    row.primary_count = blob.size() / ctx.inner_width;
    heap.insert(heap.end(), blob.begin(), blob.end());
    return row;
}

TileRow encode_tile_float(const FloatTileCtx& ctx, std::span<const uint8_t> tile_be, uint64_t tile,
                          std::span<const uint64_t> tile_shape, uint64_t pixels, std::vector<uint8_t>& heap,
                          std::vector<uint8_t>& fallback) {
    const size_t nx = tile_shape.empty() ? 0 : static_cast<size_t>(tile_shape.back());
    const size_t ny = nx == 0 ? 0 : static_cast<size_t>(pixels) / nx;
    const bool dither = ctx.method == dq::DitherMethod::SUBTRACTIVE_DITHER_1 ||
                        ctx.method == dq::DitherMethod::SUBTRACTIVE_DITHER_2;
    const uint64_t tile_number = dither ? tile + 1 : 0;
    std::optional<dq::QuantizedTile> q;
    if (pixels >= 2) {
        if (ctx.zbitpix == -32) {
            std::vector<float> v(static_cast<size_t>(pixels));
            for (size_t k = 0; k < v.size(); ++k) {
                const uint32_t bits = common::load_be32(tile_be.data() + 4 * k);
                std::memcpy(&v[k], &bits, 4);
            }
            q = dq::quantize_float(v, nx, ny, ctx.level, ctx.method, ctx.seed, tile_number);
        } else {
            std::vector<double> v(static_cast<size_t>(pixels));
            for (size_t k = 0; k < v.size(); ++k) {
                const uint64_t bits = common::load_be64(tile_be.data() + 8 * k);
                std::memcpy(&v[k], &bits, 8);
            }
            q = dq::quantize_double(v, nx, ny, ctx.level, ctx.method, ctx.seed, tile_number);
        }
    }
    TileRow row;
    // RICE_1 codes the integers at the header's BYTEPIX. Narrower than 4
    // bytes it cannot hold the null value, nor, in general, the integers;
    // and other readers take the null value cut to that width as a null,
    // so such tiles are stored losslessly instead.
    const uint32_t bytepix = ctx.algorithm == zimage::CompressionAlgorithm::RICE_1 ? ctx.bytepix : 4;
    if (q && bytepix >= 4) {
        const std::vector<uint8_t> be = resample_i32(q->values, bytepix);
        const auto shape = codec_shape(ctx.algorithm, tile_shape);
        std::vector<uint8_t> blob = zimage::encode_tile_from_bytes(
            ctx.algorithm, be, bytepix, pixels, 8 * static_cast<int32_t>(bytepix),
            params_of(ctx.gzip_level, shape, ctx.blocksize, ctx.hcompress_scale));
        check_width(tile, blob.size(), ctx.inner_width);
        row.primary_offset = heap.size();
        row.primary_count = blob.size() / ctx.inner_width;
        row.zscale = q->zscale;
        row.zzero = q->zzero;
        heap.insert(heap.end(), blob.begin(), blob.end());
        return row;
    }
    if (!ctx.has_fallback_column) {
        throw ValueError("compressed write: tile " + std::to_string(tile) +
                         " cannot be quantized (fewer than 2 pixels, all values equal, or too wide a range) and "
                         "the table has no GZIP_COMPRESSED_DATA column to hold it losslessly; nothing was written");
    }
    return encode_tile_lossless(ctx, tile_be, fallback);
}

TileRow encode_tile_lossless(const FloatTileCtx& ctx, std::span<const uint8_t> tile_be, std::vector<uint8_t>& fallback) {
    std::vector<uint8_t> blob = zimage::gzip::gzip_compress(tile_be, "GZIP_1", ctx.gzip_level);
    TileRow row;
    row.zscale = 1.0;
    row.zzero = 0.0;
    row.fallback_offset = fallback.size();
    row.fallback_count = blob.size();
    fallback.insert(fallback.end(), blob.begin(), blob.end());
    return row;
}

TileRow encode_tile_fixed_scale(const FloatTileCtx& ctx, std::span<const uint8_t> tile_be, uint64_t tile,
                                std::span<const uint64_t> tile_shape, uint64_t pixels, double zscale, double zzero,
                                std::vector<uint8_t>& heap) {
    std::vector<int32_t> q;
    if (ctx.zbitpix == -32) {
        std::vector<float> v(static_cast<size_t>(pixels));
        for (size_t k = 0; k < v.size(); ++k) {
            const uint32_t bits = common::load_be32(tile_be.data() + 4 * k);
            std::memcpy(&v[k], &bits, 4);
        }
        q = dq::requantize_float_fixed_scale(v, zscale, zzero, ctx.method, ctx.seed, tile);
    } else {
        std::vector<double> v(static_cast<size_t>(pixels));
        for (size_t k = 0; k < v.size(); ++k) {
            const uint64_t bits = common::load_be64(tile_be.data() + 8 * k);
            std::memcpy(&v[k], &bits, 8);
        }
        q = dq::requantize_double_fixed_scale(v, zscale, zzero, ctx.method, ctx.seed, tile);
    }
    const uint32_t bytepix = ctx.algorithm == zimage::CompressionAlgorithm::RICE_1 ? ctx.bytepix : 4;
    const std::vector<uint8_t> be = resample_i32(q, bytepix);
    const auto shape = codec_shape(ctx.algorithm, tile_shape);
    std::vector<uint8_t> blob = zimage::encode_tile_from_bytes(
        ctx.algorithm, be, bytepix, pixels, 8 * static_cast<int32_t>(bytepix),
        params_of(ctx.gzip_level, shape, ctx.blocksize, ctx.hcompress_scale));
    check_width(tile, blob.size(), ctx.inner_width);
    TileRow row;
    row.primary_offset = heap.size();
    row.primary_count = blob.size() / ctx.inner_width;
    row.zscale = zscale;
    row.zzero = zzero;
    heap.insert(heap.end(), blob.begin(), blob.end());
    return row;
}

void write_descriptor(std::span<uint8_t> buf, size_t pos, char kind, uint64_t count, uint64_t offset,
                      std::string_view prefix) {
    if (kind != 'Q' && (count > hdu_table::descriptor::kMaxP || offset > hdu_table::descriptor::kMaxP)) {
        throw ValueError(std::string(prefix) + " P-descriptor overflow (nelem=" + std::to_string(count) +
                         ", offset=" + std::to_string(offset) +
                         "); use heap_format='Q' for heaps of 2 GiB or more");
    }
    hdu_table::descriptor::encode(kind, count, offset, buf.subspan(pos));
}

std::pair<uint64_t, uint64_t> read_descriptor_from_buf(std::span<const uint8_t> buf, size_t pos, char kind) {
    const auto d = hdu_table::descriptor::decode(kind, buf.subspan(pos));
    return {d.count, d.offset};
}

void update_int_card(common::Cards& cards, std::string_view keyword, int64_t value) {
    std::string key(keyword);
    for (auto& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (auto& c : cards) {
        if (c.size() < 8) continue;
        std::string k = c.substr(0, 8);
        while (!k.empty() && k.back() == ' ') k.pop_back();
        for (auto& ch : k) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (k != key) continue;
        std::string comment;
        const size_t slash = c.find('/');
        if (slash != std::string::npos) {
            comment = c.substr(slash + 1);
            while (!comment.empty() && comment.front() == ' ') comment.erase(comment.begin());
            while (!comment.empty() && comment.back() == ' ') comment.pop_back();
        }
        c = header::card_int(key, value, comment);
        return;
    }
}

WritePlan plan_write(const CompressedImageMeta& meta, const common::Cards& cards, const KeptSettings& kept) {
    WritePlan p;
    if (meta.dims.empty()) throw ValueError("compressed HDU has ZNAXIS=0 (no image data)");
    p.dims = meta.dims;
    p.tile_shape = meta.tile_shape;
    p.n_tiles = meta.n_tiles();
    p.zbitpix = meta.zbitpix;
    p.columns = meta.columns;
    p.zblank = meta.zblank;
    p.row_width = static_cast<uint64_t>(meta.naxis1);
    switch (meta.zbitpix) {
        case 8: case 16: case 32: case 64: case -32: case -64: break;
        default: throw ValueError("unsupported ZBITPIX " + std::to_string(meta.zbitpix) + " for compressed write");
    }
    p.mode = meta.zbitpix > 0 ? Mode::Integer : (meta.quant ? Mode::Quantized : Mode::LosslessFloat);
    p.raw_pixel_size = static_cast<uint32_t>((meta.zbitpix < 0 ? -meta.zbitpix : meta.zbitpix) / 8);

    // Every cell this writer fills must lie inside the row, and no other
    // column may point into the heap it replaces.
    const auto& c = meta.columns;
    auto inside = [&](uint64_t off, uint64_t size) {
        if (common::sat_add(off, size) > p.row_width) {
            throw ValueError("compressed write: the table's rows (" + std::to_string(p.row_width) +
                             " bytes, NAXIS1) are too short for its columns; nothing was written");
        }
    };
    for (const auto* d : {&c.compressed, &c.gzip_compressed, &c.uncompressed})
        if (*d) inside((*d)->offset, (*d)->descriptor_size());
    if (c.zscale) inside(*c.zscale, 8);
    if (c.zzero) inside(*c.zzero, 8);
    if (c.zblank) inside(c.zblank->offset, c.zblank->width);
    const common::KeywordIndex index(cards);
    const int64_t tfields = index.integer("TFIELDS").value_or(0);
    for (int64_t n = 1; n <= tfields; ++n) {
        const auto tform = index.string("TFORM" + std::to_string(n));
        if (!tform) continue;
        const auto f = hdu_table::columns::parse_tform_prefix(*tform, "ZIMAGE BINTABLE");
        if (f.letter != 'P' && f.letter != 'Q') continue;
        const std::string name = index.string("TTYPE" + std::to_string(n)).value_or("");
        std::string trimmed = name;
        while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
        if (trimmed == "COMPRESSED_DATA" || trimmed == "GZIP_COMPRESSED_DATA" || trimmed == "UNCOMPRESSED_DATA")
            continue;
        throw ValueError("compressed write: column " + std::to_string(n) + " '" + trimmed +
                         "' points into the heap, which a write replaces; writing would orphan its cells, so "
                         "nothing was written");
    }

    const auto tform1 = common::parse_string_keyword(cards, "TFORM1");
    if (!tform1) throw ValueError("compressed HDU missing TFORM1");
    const uint64_t inner = c.compressed->elem_width;
    const int32_t hscale = parse_hcompress_scale(cards);

    // RICE_1 codes samples of 1, 2, 4 or 8 bytes (BYTEPIX); the tiles are
    // resampled to that width before coding.
    if (meta.algorithm == zimage::CompressionAlgorithm::RICE_1 && meta.bytepix != 1 && meta.bytepix != 2 &&
        meta.bytepix != 4 && meta.bytepix != 8)
        throw ValueError("compressed write: RICE_1 BYTEPIX = " + std::to_string(meta.bytepix) +
                         " (must be 1, 2, 4 or 8)");

    IntTileCtx& ic = p.int_ctx;
    ic.gzip_level = kept.gzip_level;
    ic.inner_width = inner;
    ic.zbitpix = meta.zbitpix;
    ic.blocksize = meta.blocksize;
    ic.hcompress_scale = hscale;
    ic.algorithm = meta.algorithm;
    ic.bytepix = meta.zbitpix > 0 ? meta.bytepix : p.raw_pixel_size;
    ic.plio_unsigned = meta.algorithm == zimage::CompressionAlgorithm::PLIO_1 && meta.zbitpix == 16 &&
                       meta.bzero == 32768.0 && meta.bscale == 1.0;
    if (p.mode == Mode::LosslessFloat && meta.algorithm != zimage::CompressionAlgorithm::GZIP_1 &&
        meta.algorithm != zimage::CompressionAlgorithm::GZIP_2) {
        throw ValueError("compressed write: an unquantized float image can only be stored with GZIP_1 or GZIP_2, "
                         "not " + std::string(zimage::algorithm_name(meta.algorithm)));
    }

    FloatTileCtx& fc = p.float_ctx;
    fc.gzip_level = kept.gzip_level;
    fc.inner_width = inner;
    fc.level = kept.quantize_level.value_or(4.0);
    fc.zbitpix = meta.zbitpix;
    fc.bytepix = meta.bytepix;
    fc.blocksize = meta.blocksize;
    fc.hcompress_scale = hscale;
    fc.algorithm = meta.algorithm;
    fc.has_fallback_column = c.gzip_compressed.has_value();
    if (meta.quant) {
        fc.method = meta.quant->method;
        fc.seed = meta.quant->seed;
    }
    return p;
}

namespace {

// Copies tile `box` of the image into `out` (C order over the tile).
void cut_tile(const WritePlan& p, std::span<const uint8_t> image, const TileBox& box, std::vector<uint8_t>& out) {
    const size_t naxis = box.naxis;
    const uint64_t w = p.raw_pixel_size;
    const uint64_t run = box.extent[naxis - 1] * w;  // bytes along the fastest axis
    uint64_t lines = 1;
    for (size_t i = 0; i + 1 < naxis; ++i) lines *= box.extent[i];
    out.resize(static_cast<size_t>(lines * run));
    std::array<uint64_t, MAX_NAXIS> pos{};  // position inside the tile, slow axes
    for (uint64_t l = 0; l < lines; ++l) {
        uint64_t off = 0;
        for (size_t i = 0; i < naxis; ++i) {
            const uint64_t coord = box.origin[i] + (i + 1 < naxis ? pos[i] : 0);
            off = off * p.dims[i] + coord;
        }
        std::memcpy(out.data() + l * run, image.data() + off * w, static_cast<size_t>(run));
        for (size_t i = naxis - 1; i-- > 0;) {
            if (++pos[i] < box.extent[i]) break;
            pos[i] = 0;
        }
    }
}

struct TilePiece {
    std::vector<TileRow> rows;
    std::vector<uint8_t> heap;
    std::vector<uint8_t> fallback;
};

void encode_range(const WritePlan& p, std::span<const uint8_t> image, uint64_t first, uint64_t last,
                  TilePiece& piece, uint64_t number_base = 0, PixelOrder order = PixelOrder::BigEndian) {
    std::vector<uint8_t> scratch;
    piece.rows.reserve(static_cast<size_t>(last - first));
    for (uint64_t t = first; t < last; ++t) {
        const TileBox box = tile_origin_and_shape(t, p.dims, p.tile_shape);
        const uint64_t pixels = box.pixel_count();
        std::span<const uint8_t> tile_bytes;
        bool contiguous = true;  // a tile spanning whole rows of every faster axis
        for (size_t i = 1; i < box.naxis; ++i) {
            if (box.extent[i] != p.dims[i]) contiguous = false;
            if (!contiguous) break;
        }
        if (contiguous) {
            uint64_t off = 0;
            for (size_t i = 0; i < box.naxis; ++i) off = off * p.dims[i] + box.origin[i];
            tile_bytes = image.subspan(static_cast<size_t>(off * p.raw_pixel_size),
                                       static_cast<size_t>(pixels * p.raw_pixel_size));
        } else {
            cut_tile(p, image, box, scratch);
            tile_bytes = scratch;
        }
        if (order == PixelOrder::Native && p.raw_pixel_size > 1) {
            if (contiguous) scratch.assign(tile_bytes.begin(), tile_bytes.end());
            common::byteswap_in_place(scratch.data(), scratch.size(), p.raw_pixel_size);
            tile_bytes = scratch;
        }
        const std::span<const uint64_t> shape(box.extent.data(), box.naxis);
        const uint64_t number = number_base + t;
        piece.rows.push_back(p.mode == Mode::Quantized
                                 ? encode_tile_float(p.float_ctx, tile_bytes, number, shape, pixels, piece.heap,
                                                     piece.fallback)
                                 : encode_tile_int(p.int_ctx, tile_bytes, number, shape, pixels, piece.heap));
    }
}

void put_be_f64(uint8_t* at, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    common::store_be64(at, bits);
}

void put_be_int(uint8_t* at, uint32_t width, int64_t v) {
    const uint64_t u = static_cast<uint64_t>(v);
    for (uint32_t b = 0; b < width; ++b) at[b] = static_cast<uint8_t>(u >> (8 * (width - 1 - b)));
}

}  // namespace

EncodedTiles encode_tiles(const WritePlan& p, std::span<const uint8_t> image_be, uint64_t first_tile) {
    TilePiece piece;
    encode_range(p, image_be, 0, p.n_tiles, piece, first_tile);
    return EncodedTiles{std::move(piece.rows), std::move(piece.heap), std::move(piece.fallback)};
}

namespace {

// The image's size in bytes, checked against the plan.
uint64_t checked_image_bytes(const WritePlan& p, std::span<const uint8_t> image) {
    uint64_t pixels = 1;
    for (uint64_t d : p.dims) pixels = common::checked_mul(pixels, d, "compressed write: image size");
    const uint64_t expect = common::checked_mul(pixels, p.raw_pixel_size, "compressed write: image size");
    if (image.size() != expect) {
        throw common::InternalError("internal: image bytes=" + std::to_string(image.size()) + " expected " +
                                    std::to_string(expect));
    }
    return expect;
}

// Input bytes per tile, about (edge tiles are smaller): what the tile runs
// are measured in.
uint64_t bytes_per_tile(const WritePlan& p, uint64_t image_bytes) {
    return p.n_tiles == 0 ? 1 : std::max<uint64_t>(1, image_bytes / p.n_tiles);
}

// Tiles [first, last) encoded in a few contiguous runs at once, each run
// keeping its own heaps; the runs in tile order.
std::vector<TilePiece> encode_runs(const WritePlan& p, std::span<const uint8_t> image, uint64_t first, uint64_t last,
                                   uint64_t per_tile, PixelOrder order) {
    std::mutex mu;
    std::vector<std::pair<uint64_t, TilePiece>> done;
    common::for_each_piece(static_cast<size_t>((last - first) * per_tile), static_cast<size_t>(per_tile),
                           [&](size_t begin, size_t end) {
                               TilePiece piece;
                               encode_range(p, image, first + begin / per_tile, first + end / per_tile, piece, 0,
                                            order);
                               std::lock_guard<std::mutex> g(mu);
                               done.emplace_back(begin, std::move(piece));
                           });
    std::sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<TilePiece> runs;
    runs.reserve(done.size());
    for (auto& d : done) runs.push_back(std::move(d.second));
    return runs;
}

// The descriptor table's row of `tile`, its blobs at `primary_offset` and
// `fallback_offset` of the heap.
void put_row(const WritePlan& p, std::span<uint8_t> table, uint64_t tile, const TileRow& r, uint64_t primary_offset,
             uint64_t fallback_offset) {
    const auto& c = p.columns;
    const size_t row = static_cast<size_t>(tile * p.row_width);
    write_descriptor(table, row + c.compressed->offset, c.compressed->kind, r.primary_count,
                     r.primary_count ? primary_offset : 0, "compressed write:");
    if (c.gzip_compressed) {
        write_descriptor(table, row + c.gzip_compressed->offset, c.gzip_compressed->kind, r.fallback_count,
                         r.fallback_count ? fallback_offset : 0, "compressed write:");
    }
    if (c.uncompressed)
        write_descriptor(table, row + c.uncompressed->offset, c.uncompressed->kind, 0, 0, "compressed write:");
    if (p.mode == Mode::Quantized) {
        put_be_f64(table.data() + row + *c.zscale, r.zscale);
        put_be_f64(table.data() + row + *c.zzero, r.zzero);
        if (c.zblank)
            put_be_int(table.data() + row + c.zblank->offset, c.zblank->width, p.zblank.value_or(dq::kNullValue));
    }
}

// The table's row width comes from NAXIS1: a damaged one must not ask for
// more than the machine holds.
void check_fits_memory(uint64_t bytes) {
    static const uint64_t memory = common::physical_memory_bytes();
    if (bytes > SIZE_MAX || (memory != 0 && bytes > memory))
        throw ValueError("compressed write: the new data unit of " + std::to_string(bytes) +
                         " bytes is more than this machine's memory");
}

}  // namespace

EncodedImage encode_image(const WritePlan& p, std::span<const uint8_t> image_be, std::span<const uint8_t> old_rows,
                          PixelOrder order) {
    const uint64_t expect = checked_image_bytes(p, image_be);
    const uint64_t n = p.n_tiles;
    std::vector<TilePiece> done = encode_runs(p, image_be, 0, n, bytes_per_tile(p, expect), order);

    uint64_t primary_len = 0, fallback_len = 0;
    for (const auto& piece : done) {
        primary_len = common::checked_add(primary_len, piece.heap.size(), "compressed write: heap size");
        fallback_len = common::checked_add(fallback_len, piece.fallback.size(), "compressed write: heap size");
    }
    EncodedImage enc;
    enc.table_bytes = common::checked_mul(p.row_width, n, "compressed write: table size");
    enc.pcount = common::checked_add(primary_len, fallback_len, "compressed write: heap size");
    const uint64_t total = common::checked_add(enc.table_bytes, enc.pcount, "compressed write: data size");
    check_fits_memory(total);
    // The table first, then every run's blobs in turn, each run's released
    // once copied: the pages of the data unit are first touched by the
    // copy, so the encoded tiles and the data unit are never held twice.
    enc.bytes.reserve(static_cast<size_t>(total));
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(old_rows.size(), enc.table_bytes));
    enc.bytes.assign(old_rows.begin(), old_rows.begin() + static_cast<std::ptrdiff_t>(keep));
    enc.bytes.resize(static_cast<size_t>(enc.table_bytes), 0);

    const std::span<uint8_t> table(enc.bytes.data(), static_cast<size_t>(enc.table_bytes));
    uint64_t prim_base = 0, fb_base = primary_len;
    uint64_t tile = 0;
    for (const auto& piece : done) {
        for (const TileRow& r : piece.rows) {
            put_row(p, table, tile, r, prim_base + r.primary_offset, fb_base + r.fallback_offset);
            ++tile;
        }
        prim_base += piece.heap.size();
        fb_base += piece.fallback.size();
    }
    for (auto& piece : done) {
        enc.bytes.insert(enc.bytes.end(), piece.heap.begin(), piece.heap.end());
        std::vector<uint8_t>().swap(piece.heap);
    }
    for (auto& piece : done) enc.bytes.insert(enc.bytes.end(), piece.fallback.begin(), piece.fallback.end());
    return enc;
}

namespace {

// The ordered hand-out of a streamed encode. Chunks of tiles are encoded
// on a few threads (claimed in increasing order); the calling thread hands
// each finished chunk out once every lower one has been, then frees it, so
// every write of the stream comes from the one thread that started it. A
// chunk may start only while fewer than kStreamWindowChunks chunks lie
// between it and the next one to hand out, so at most that many encoded
// chunks are held. The lowest chunk not handed out is always being encoded
// or ready, so the window never stalls the encode for good; a failure on
// either side wakes every waiting thread, which then gives up.
class OrderedHandOut {
public:
    OrderedHandOut(size_t chunks, std::function<void(TilePiece&)> hand_out)
        : ready_(chunks), hand_out_(std::move(hand_out)) {}

    // Encoding threads: waits for chunk `c`'s turn; false once a chunk or a
    // hand-out failed.
    bool may_start(size_t c) {
        std::unique_lock<std::mutex> l(mu_);
        changed_.wait(l, [&] { return failed_ || c < next_ + kStreamWindowChunks; });
        return !failed_;
    }

    // Encoding threads: chunk `c` is encoded.
    void finished(size_t c, TilePiece piece) {
        {
            std::lock_guard<std::mutex> g(mu_);
            ready_[c] = std::move(piece);
        }
        changed_.notify_all();
    }

    // Encoding threads: the encode failed, or (all of them) ended.
    void fail() { set([&] { failed_ = true; }); }
    void encode_ended() { set([&] { ended_ = true; }); }

    // The calling thread: hands out every chunk in turn until the encode has
    // ended and none is left, or a failure; the sink's error propagates.
    void hand_out_all() {
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
            changed_.wait(l, [&] { return failed_ || ended_ || next_is_ready(); });
            if (failed_ || !next_is_ready()) return;
            std::optional<TilePiece> piece;
            piece.swap(ready_[next_]);
            l.unlock();
            try {
                hand_out_(*piece);
            } catch (...) {
                fail();
                throw;
            }
            piece.reset();
            l.lock();
            ++next_;
            changed_.notify_all();
        }
    }

    bool all_handed_out() const { return next_ == ready_.size(); }

private:
    bool next_is_ready() const { return next_ < ready_.size() && ready_[next_].has_value(); }
    template <class F>
    void set(F&& f) {
        {
            std::lock_guard<std::mutex> g(mu_);
            f();
        }
        changed_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::optional<TilePiece>> ready_;
    size_t next_ = 0;  // the next chunk to hand out
    bool failed_ = false;
    bool ended_ = false;
    std::function<void(TilePiece&)> hand_out_;
};

}  // namespace

uint64_t stream_chunk_bytes(uint64_t image_bytes) {
    return std::clamp<uint64_t>(image_bytes / 32, uint64_t{64} << 10, kStreamChunkBytes);
}

StreamedImage stream_encoded_image(const WritePlan& p, std::span<const uint8_t> image, PixelOrder order,
                                   const DataUnitSink& sink, uint64_t chunk_bytes) {
    const uint64_t expect = checked_image_bytes(p, image);
    const uint64_t n = p.n_tiles;
    const uint64_t per_tile = bytes_per_tile(p, expect);
    const uint64_t chunk_tiles = std::max<uint64_t>(1, chunk_bytes / per_tile);
    const uint64_t chunks = n == 0 ? 0 : (n - 1) / chunk_tiles + 1;
    StreamedImage out;
    out.table_bytes = common::checked_mul(p.row_width, n, "compressed write: table size");
    check_fits_memory(out.table_bytes);
    // Touched only by the calling thread as it hands the chunks out.
    std::vector<uint8_t> table(static_cast<size_t>(out.table_bytes), 0);
    // Fallback blobs go after every primary blob, whose total is known only
    // at the end: they are kept, and their descriptors hold offsets into
    // the fallback heap until then.
    std::vector<uint8_t> fallback;
    std::vector<uint64_t> fallback_tiles;
    uint64_t primary_len = 0;
    uint64_t tile = 0;
    OrderedHandOut hand_out(static_cast<size_t>(chunks), [&](TilePiece& piece) {
        for (const TileRow& r : piece.rows) {
            put_row(p, table, tile, r, primary_len + r.primary_offset, fallback.size() + r.fallback_offset);
            if (r.fallback_count) fallback_tiles.push_back(tile);
            ++tile;
        }
        sink(common::checked_add(out.table_bytes, primary_len, "compressed write: data size"), piece.heap);
        primary_len = common::checked_add(primary_len, piece.heap.size(), "compressed write: heap size");
        fallback.insert(fallback.end(), piece.fallback.begin(), piece.fallback.end());
    });
    const auto encode_chunk = [&](size_t c) {
        try {
            if (!hand_out.may_start(c)) return;
            TilePiece piece;
            const uint64_t first = c * chunk_tiles;
            const uint64_t last = std::min(n, first + chunk_tiles);
            // Room for the chunk's blobs at about its input size: they are
            // seldom larger, and the heap never moves (two copies at once)
            // while it grows; pages not written are never touched.
            piece.heap.reserve(static_cast<size_t>((last - first) * per_tile));
            encode_range(p, image, first, last, piece, 0, order);
            hand_out.finished(c, std::move(piece));
        } catch (...) {
            hand_out.fail();  // no thread waits for this chunk for good
            throw;
        }
    };
    // The chunks are encoded beside the calling thread, which writes; a
    // small image, or one when no thread can be started, is encoded and
    // written one chunk after the other here.
    const auto one_after_the_other = [&] {
        hand_out.encode_ended();
        for (size_t c = 0; c < chunks; ++c) {
            encode_chunk(c);
            hand_out.hand_out_all();
        }
    };
    std::exception_ptr encode_error;
    std::optional<std::thread> encoder;
    if (chunks > 1 && expect >= common::kParallelMinTaskBytes) {
        try {
            encoder.emplace([&]() noexcept {
                try {
                    common::for_each_task(static_cast<size_t>(chunks), encode_chunk);
                } catch (...) {
                    encode_error = std::current_exception();
                }
                hand_out.encode_ended();
            });
        } catch (const std::system_error&) {
        }
    }
    if (!encoder) {
        one_after_the_other();
    } else {
        // A failed write comes before any encode failure: the chunks are
        // written in order, and a chunk that failed to encode is never
        // written. The encoder, which uses this frame, ends first.
        try {
            hand_out.hand_out_all();
        } catch (...) {
            hand_out.fail();  // no chunk is waited for any more
            encoder->join();
            throw;
        }
        encoder->join();
        if (encode_error) std::rethrow_exception(encode_error);
    }
    if (!hand_out.all_handed_out()) throw common::InternalError("compressed write: a chunk of tiles was not written");
    const auto& gz = p.columns.gzip_compressed;
    for (uint64_t t : fallback_tiles) {
        const size_t at = static_cast<size_t>(t * p.row_width + gz->offset);
        const auto [count, offset] = read_descriptor_from_buf(table, at, gz->kind);
        write_descriptor(table, at, gz->kind, count,
                         common::checked_add(primary_len, offset, "compressed write: heap size"), "compressed write:");
    }
    out.pcount = common::checked_add(primary_len, fallback.size(), "compressed write: heap size");
    common::checked_add(out.table_bytes, out.pcount, "compressed write: data size");
    sink(out.table_bytes + primary_len, fallback);
    sink(0, table);
    return out;
}

std::vector<uint8_t> read_current_rows(const hdu::HDU& hdu, const CompressedImageMeta& meta) {
    const uint64_t want = common::checked_mul(static_cast<uint64_t>(meta.naxis1), static_cast<uint64_t>(meta.naxis2),
                                              "ZIMAGE BINTABLE size");
    auto access = common::lock_file_shared(hdu.files().storage);
    const common::Storage& s = common::open_storage(access);
    const uint64_t start = hdu.offsets()->ds();
    const uint64_t len = s.len();
    const uint64_t have = len > start ? std::min(want, len - start) : 0;
    std::vector<uint8_t> rows(static_cast<size_t>(have));
    if (have) s.read_exact_at(start, rows);
    return rows;
}

void require_table_and_heap_only(const common::Cards& cards, const CompressedImageMeta& meta, std::string_view prefix) {
    const uint64_t declared = hdu::calculate_data_size(cards);
    if (declared != meta.heap_end)
        throw ValueError(std::string(prefix) + " the header declares a data unit of " + std::to_string(declared) +
                         " bytes, not the " + std::to_string(meta.heap_end) + " bytes of its descriptor table and heap");
}

bool commit_encoded_image(const hdu::HDU& hdu, const common::Cards& expected, uint64_t generation,
                          const EncodedImage& enc) {
    const header::HeaderHandles handles = header::HeaderHandles::of(hdu);
    header::MutationGuard mutation = header::lock_mutation(handles.files);
    const auto now = handles.snapshot();
    if (hdu.generation() != generation || now->cards() != expected) return false;
    const int64_t naxis1 = common::parse_keyword(expected, "NAXIS1").value_or(0);
    const int64_t naxis2 = common::parse_keyword(expected, "NAXIS2").value_or(0);
    const int64_t pcount = common::parse_keyword(expected, "PCOUNT").value_or(0);
    header::DataResize plan;
    plan.old_size = common::sat_add(common::sat_mul(static_cast<uint64_t>(std::max<int64_t>(naxis1, 0)),
                                                    static_cast<uint64_t>(std::max<int64_t>(naxis2, 0))),
                                    static_cast<uint64_t>(std::max<int64_t>(pcount, 0)));
    plan.new_size = enc.bytes.size();
    plan.edit_cards = [&](common::Cards& cards) {
        update_int_card(cards, "PCOUNT", static_cast<int64_t>(enc.pcount));
        // The heap is written right after the rows.
        if (common::parse_keyword(cards, "THEAP")) update_int_card(cards, "THEAP", static_cast<int64_t>(enc.table_bytes));
    };
    plan.write = [&](const common::SharedStorage& storage, uint64_t data_start) {
        auto access = common::lock_file(storage);
        common::open_storage(access).write_all_at(data_start, enc.bytes);
    };
    plan.writes_cover = plan.new_size;
    header::resize_data_unit(handles, mutation, plan);
    return true;
}

}  // namespace hdu_image_compressed::write
