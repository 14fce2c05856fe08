/*
 * Turns a tile number into pixel bytes: the tile's table row yields descriptors, the first
 * non-empty one leads to a blob in the heap, and the blob is decompressed and, for quantized
 * floats, scaled back to floating point. Fetching needs the open storage and gathers everything
 * the row says about the tile; decoding works on those fetched bytes alone, so the storage lock
 * covers only the first step. The tile cache sits in front of both. Descriptors are checked
 * against the heap and the file length before a blob's buffer is allocated.
 */
#include "hdu_image_compressed/tile_read.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/byteswap.h"
#include "common/checked.h"
#include "common/storage.h"
#include "common/endian.h"
#include "common/errors.h"
#include "hdu_image_compressed/dequantize.h"
#include "hdu_table/descriptor.h"
#include "zimage/gzip.h"

namespace hdu_image_compressed {

namespace {

using common::OsError;
using common::ValueError;

// A row's cells: read once as one span when the cells lie close together.
class RowCells {
public:
    // `lo` and `hi` are byte offsets within the row. A span over 4096 bytes is not buffered, so a
    // wide row with far-apart cells does not cost a large read; hi_ then stays 0 and get() reads
    // each cell separately.
    RowCells(const common::Storage& storage, uint64_t row_start, uint64_t lo, uint64_t hi)
        : storage_(storage), row_start_(row_start), lo_(lo) {
        if (hi > lo && hi - lo <= 4096) {
            buf_.resize(hi - lo);
            storage.read_exact_at(common::checked_add(row_start, lo, "ZIMAGE row offset"), buf_);
            hi_ = hi;
        }
    }
    void get(uint64_t offset, std::span<uint8_t> out) {
        // The whole cell must lie in the buffered span; one that is only partly inside is read
        // from storage.
        if (offset >= lo_ && offset + out.size() <= hi_) {
            std::memcpy(out.data(), buf_.data() + (offset - lo_), out.size());
        } else {
            storage_.read_exact_at(common::checked_add(row_start_, offset, "ZIMAGE row offset"), out);
        }
    }

private:
    // Held by reference, so a RowCells must not outlive the storage access it was built under.
    const common::Storage& storage_;
    uint64_t row_start_;
    uint64_t lo_;
    uint64_t hi_ = 0;
    std::vector<uint8_t> buf_;
};

const char* column_name(PayloadKind k) {
    switch (k) {
        case PayloadKind::Compressed: return "COMPRESSED_DATA";
        case PayloadKind::GzipFallback: return "GZIP_COMPRESSED_DATA";
        case PayloadKind::Uncompressed: return "UNCOMPRESSED_DATA";
    }
    return "?";
}

// A column's descriptor in the row: (element count, heap offset).
hdu_table::descriptor::Descriptor row_descriptor(RowCells& row, const ZimageColumnInfo& col) {
    // Sixteen bytes hold a 'Q' descriptor; a 'P' descriptor uses the first eight.
    uint8_t d[16];
    row.get(col.offset, std::span<uint8_t>(d, col.descriptor_size()));
    return hdu_table::descriptor::decode(col.kind, std::span<const uint8_t>(d, col.descriptor_size()));
}

// The blob a descriptor points to, after checking that it lies inside the
// heap and the file; nothing when the descriptor is empty.
std::optional<HeapBytes> read_blob(const common::Storage& storage, RowCells& row, const CompressedImageMeta& meta,
                                   uint64_t data_start, uint64_t tile, const ZimageColumnInfo& col, PayloadKind kind) {
    const auto [count, offset] = row_descriptor(row, col);
    if (count == 0) return std::nullopt;
    // The count is in elements, not bytes: 10 elements of a 2-byte column make 20 bytes. The sums
    // saturate, so a huge count or offset ends up at the maximum and fails the heap test instead
    // of wrapping to a small number.
    const uint64_t len = common::sat_mul(count, col.elem_width);
    const uint64_t end = common::sat_add(common::sat_add(static_cast<uint64_t>(meta.heap_offset), offset), len);
    if (end > meta.heap_end) {
        throw ValueError("ZIMAGE tile " + std::to_string(tile) + ": " + column_name(kind) + " descriptor (" +
                         std::to_string(count) + " elements at heap offset " + std::to_string(offset) +
                         ") ends past the heap (" + std::to_string(meta.heap_end) +
                         " bytes of table and heap per NAXIS1, NAXIS2 and PCOUNT); the file is damaged");
    }
    const uint64_t at = common::checked_add(data_start, static_cast<uint64_t>(meta.heap_offset) + offset,
                                            "ZIMAGE blob offset");
    // The header can declare a heap that a truncated file does not hold, so the file length is
    // tested as well, before `len` bytes are allocated.
    const uint64_t file_len = storage.len();
    if (common::sat_add(at, len) > file_len) {
        throw OsError("ZIMAGE tile " + std::to_string(tile) + ": " + column_name(kind) + " blob of " +
                      std::to_string(len) + " bytes at byte " + std::to_string(at) +
                      " ends past the end of the file (" + std::to_string(file_len) + " bytes)");
    }
    return read_heap_bytes(storage, at, len);
}

// The cast to the narrow signed type comes before the widening, which extends the sign: the single
// byte 0xFF gives -1, not 255. Any width other than 1, 2 or 4 reads eight bytes.
int64_t load_be_signed(const uint8_t* p, uint32_t width) {
    switch (width) {
        case 1: return static_cast<int8_t>(p[0]);
        case 2: return static_cast<int16_t>(common::load_be16(p));
        case 4: return static_cast<int32_t>(common::load_be32(p));
        default: return static_cast<int64_t>(common::load_be64(p));
    }
}

// The byte span of the row that holds every cell a tile read may need.
std::pair<uint64_t, uint64_t> cell_span(const CompressedImageMeta& meta) {
    // Starting from the extremes lets the first cell set both ends. A descriptor at 0 (8 bytes)
    // with ZSCALE at 8 and ZZERO at 16 gives {0, 24}; with no cells the result is {0, 0}, which
    // RowCells does not buffer.
    uint64_t lo = UINT64_MAX, hi = 0;
    auto add = [&](uint64_t off, uint64_t size) {
        lo = std::min(lo, off);
        hi = std::max(hi, common::sat_add(off, size));
    };
    const auto& c = meta.columns;
    for (const auto* d : {&c.compressed, &c.gzip_compressed, &c.uncompressed})
        if (*d) add((*d)->offset, (*d)->descriptor_size());
    if (meta.quant) {
        add(meta.quant->zscale_offset, 8);
        add(meta.quant->zzero_offset, 8);
    }
    if (c.zblank) add(c.zblank->offset, c.zblank->width);
    return {lo == UINT64_MAX ? 0 : lo, hi};
}

// An unsigned 16-bit image (ZBITPIX 16, BZERO 32768, BSCALE 1).
bool plio_holds_unsigned(const CompressedImageMeta& meta) {
    return meta.zbitpix == 16 && meta.bzero == 32768.0 && meta.bscale == 1.0;
}

// Largest output a DEFLATE stream of `len` bytes can inflate to (each
// 258-byte match costs at least 2 bits).
uint64_t max_inflated_len(uint64_t len) { return common::sat_add(common::sat_mul(len, 1032), 258); }

}  // namespace

// An upper bound on the pixels that `heap_bytes` bytes can encode, or none when the algorithm sets
// no such limit. The largest bound among the present columns counts, since a tile may be stored in
// any of them. Inflated or raw bytes are counted as one pixel each, the narrowest storage
// possible.
std::optional<uint64_t> max_tile_pixels(const CompressedImageMeta& meta, uint64_t heap_bytes) {
    const uint64_t inflated = max_inflated_len(heap_bytes);
    const auto& c = meta.columns;
    uint64_t most = 0;
    if (c.compressed) {
        switch (meta.algorithm) {
            case zimage::CompressionAlgorithm::GZIP_1:
            case zimage::CompressionAlgorithm::GZIP_2: most = inflated; break;
            // Each block of BLOCKSIZE pixels costs a block code of at least 3 bits.
            case zimage::CompressionAlgorithm::RICE_1:
                // Eight bits hold fewer than three 3-bit codes, so three blocks per byte
                // overestimates: 100 bytes at BLOCKSIZE 32 allow at most 32 x 300 = 9600 pixels. A
                // BLOCKSIZE of 0 counts as 1 to keep the bound above zero.
                most = common::sat_mul(std::max<uint64_t>(meta.blocksize, 1), common::sat_mul(heap_bytes, 3));
                break;
            default: return std::nullopt;
        }
    }
    if (c.gzip_compressed) most = std::max(most, inflated);
    if (c.uncompressed) most = std::max(most, heap_bytes);
    return most;
}

// `offset` is a position in the storage, not in the row. The result is the element count first,
// then the heap offset.
std::pair<uint64_t, uint64_t> read_descriptor(const common::Storage& storage, uint64_t offset, char kind) {
    uint8_t d[16];
    const auto n = static_cast<size_t>(hdu_table::descriptor::size(kind));
    storage.read_exact_at(offset, std::span<uint8_t>(d, n));
    const auto desc = hdu_table::descriptor::decode(kind, std::span<const uint8_t>(d, n));
    return {desc.count, desc.offset};
}

// The array is left uninitialised because the read fills all of it; if the read throws, the
// unique_ptr frees it. The allocation comes before the read, so `len` should already be bounded by
// the caller.
HeapBytes read_heap_bytes(const common::Storage& storage, uint64_t offset, uint64_t len) {
    HeapBytes out{std::unique_ptr<uint8_t[]>(new uint8_t[static_cast<size_t>(len)]), static_cast<size_t>(len)};
    storage.read_exact_at(offset, std::span<uint8_t>(out.data.get(), out.size));
    return out;
}

double read_big_endian_f64(const common::Storage& storage, uint64_t offset) {
    uint8_t b[8];
    storage.read_exact_at(offset, b);
    return common::load_be_f64(b);
}

common::ValueError tile_without_data_error(uint64_t tile) {
    return ValueError("ZIMAGE tile " + std::to_string(tile) +
                      " has no data in any of COMPRESSED_DATA / GZIP_COMPRESSED_DATA / UNCOMPRESSED_DATA");
}

// Looks at the descriptors alone. True means some count is non-zero; the blob's bounds are not
// checked, so a later fetch of the same tile can still throw.
bool tile_has_payload(const common::Storage& storage, const CompressedImageMeta& meta, uint64_t data_start,
                      uint64_t tile) {
    const uint64_t row_start = common::checked_add(
        data_start, common::checked_mul(tile, static_cast<uint64_t>(meta.naxis1), "ZIMAGE row offset"),
        "ZIMAGE row offset");
    const auto [lo, hi] = cell_span(meta);
    RowCells row(storage, row_start, lo, hi);
    const auto& c = meta.columns;
    for (const auto* col : {&c.compressed, &c.gzip_compressed, &c.uncompressed}) {
        if (*col && row_descriptor(row, **col).count != 0) return true;
    }
    return false;
}

// The storage must stay locked by the caller throughout. The columns are tried in a fixed order
// and a later one is read only when those before it are empty; the payload kind records the
// source, which decides how the bytes are decoded.
TileFetch fetch_tile_payload_and_quant(const common::Storage& storage, const CompressedImageMeta& meta,
                                       uint64_t data_start, uint64_t tile) {
    // Tile 3 with NAXIS1 = 24 and data at byte 5760 has its row at 5760 + 72 = 5832. An overflow
    // raises an error rather than wrapping to another place in the file.
    const uint64_t row_start = common::checked_add(
        data_start, common::checked_mul(tile, static_cast<uint64_t>(meta.naxis1), "ZIMAGE row offset"),
        "ZIMAGE row offset");
    const auto [lo, hi] = cell_span(meta);
    RowCells row(storage, row_start, lo, hi);

    TileFetch f;
    const auto& c = meta.columns;
    std::optional<HeapBytes> blob;
    if (c.compressed) {
        blob = read_blob(storage, row, meta, data_start, tile, *c.compressed, PayloadKind::Compressed);
        // Set even when the descriptor was empty: a later column overwrites it, and if none has
        // data the throw below keeps the value from getting out.
        f.payload.kind = PayloadKind::Compressed;
    }
    if (!blob && c.gzip_compressed) {
        blob = read_blob(storage, row, meta, data_start, tile, *c.gzip_compressed, PayloadKind::GzipFallback);
        f.payload.kind = PayloadKind::GzipFallback;
    }
    if (!blob && c.uncompressed) {
        blob = read_blob(storage, row, meta, data_start, tile, *c.uncompressed, PayloadKind::Uncompressed);
        f.payload.kind = PayloadKind::Uncompressed;
    }
    if (!blob) throw tile_without_data_error(tile);
    f.payload.bytes = std::move(*blob);
    // Read for fallback blobs too, although decoding applies them only to a payload from the
    // compressed column.
    if (meta.quant) {
        uint8_t b[8];
        row.get(meta.quant->zscale_offset, b);
        f.zscale = common::load_be_f64(b);
        row.get(meta.quant->zzero_offset, b);
        f.zzero = common::load_be_f64(b);
    }
    if (c.zblank) {
        uint8_t b[8];
        row.get(c.zblank->offset, std::span<uint8_t>(b, c.zblank->width));
        f.null_value = load_be_signed(b, c.zblank->width);
    }
    return f;
}

// Needs no storage and no lock. `tile_extent` must be the tile's clipped extent, since edge tiles
// are smaller than the tile shape and the sizes below are tested against it.
std::vector<uint8_t> decode_tile_payload(const CompressedImageMeta& meta, uint64_t tile, TileFetch fetch,
                                         std::span<const uint64_t> tile_extent) {
    const uint32_t out_width = output_item_size(meta.zbitpix);
    uint64_t pixels = 1;
    for (uint64_t e : tile_extent) pixels = common::checked_mul(pixels, e, "ZIMAGE tile pixel count");
    const PayloadKind kind = fetch.payload.kind;
    const std::span<const uint8_t> payload = fetch.payload.bytes.span();

    // Raw floats (a lossless float image, or a float tile stored without
    // quantization) decode at the float width; everything else at BYTEPIX.
    const bool raw_float = meta.zbitpix < 0 && !(kind == PayloadKind::Compressed && meta.quant);
    // `width` is the codec's bytes per element and `type` its bits. A quantized ZBITPIX -64 tile
    // decodes as 32-bit integers at BYTEPIX and is widened to 8 bytes later; the same tile from
    // the gzip fallback column is raw, with width 8 and type 64.
    const uint32_t width = raw_float ? (meta.zbitpix == -64 ? 8u : 4u) : meta.bytepix;
    const int32_t type = raw_float ? (meta.zbitpix == -64 ? 64 : 32) : meta.codec_zbitpix();

    std::vector<uint8_t> out;
    if (kind == PayloadKind::Uncompressed) {
        auto expected = common::mul_u64(pixels, width);
        if (!expected) throw ValueError("ZIMAGE: tile pixel count * bytepix overflowed usize");
        if (payload.size() != *expected) {
            throw ValueError("ZIMAGE tile " + std::to_string(tile) + ": UNCOMPRESSED_DATA payload is " +
                             std::to_string(payload.size()) + " bytes but expected " + std::to_string(*expected) +
                             " (" + std::to_string(pixels) + " pixels * " + std::to_string(width) +
                             " bytes/pixel)");
        }
        out.assign(payload.begin(), payload.end());
        // The stored pixels are big-endian; single bytes have no order to change.
        if (width > 1) common::byteswap_in_place(out.data(), out.size(), width);
    } else {
        // The fallback column holds gzip data whatever algorithm the image itself names.
        const zimage::CompressionAlgorithm algorithm =
            kind == PayloadKind::GzipFallback ? zimage::CompressionAlgorithm::GZIP_1 : meta.algorithm;
        if (algorithm == zimage::CompressionAlgorithm::GZIP_1 || algorithm == zimage::CompressionAlgorithm::GZIP_2) {
            // Refuse before the codec allocates the output: DEFLATE cannot
            // expand past 1032:1 (integer tiles may be stored 1 byte wide).
            const uint64_t need = common::sat_mul(pixels, width);
            // A 1000-byte blob inflates to at most 1,032,258 bytes. That allows as many integer
            // pixels, counted at one byte each, but only 258,064 raw 4-byte floats.
            if (common::sat_mul(pixels, raw_float ? width : 1) > max_inflated_len(payload.size())) {
                throw ValueError("ZIMAGE tile " + std::to_string(tile) + ": " + column_name(kind) + " blob of " +
                                 std::to_string(payload.size()) + " bytes cannot inflate to the " +
                                 std::to_string(need) + " bytes of the tile; the file is damaged");
            }
        }
        // PLIO_1 and HCOMPRESS_1 code a constant tile of any size in a few
        // bytes, so the blob does not bound the output; the machine does.
        static const uint64_t memory = common::physical_memory_bytes();
        // The memory size is asked for once and kept; 0 switches the test off.
        if (memory != 0 && common::sat_mul(pixels, out_width) > memory)
            throw ValueError("ZIMAGE tile " + std::to_string(tile) + ": its " + std::to_string(pixels) +
                             " pixels are more than this machine's memory; ZNAXISn or ZTILEn is damaged");
        // HCOMPRESS works on 2-D tiles; a tile of a cube whose leading axes
        // have length 1 is one.
        std::span<const uint64_t> shape = tile_extent;
        // An extent of {1, 100, 200} becomes {100, 200}, while {2, 100, 200} is passed on
        // unchanged. Stripping stops at two axes, so {1, 1, 5} keeps one leading 1.
        if (algorithm == zimage::CompressionAlgorithm::HCOMPRESS_1) {
            while (shape.size() > 2 && shape.front() == 1) shape = shape.subspan(1);
        }
        const bool gzip = algorithm == zimage::CompressionAlgorithm::GZIP_1 ||
                          algorithm == zimage::CompressionAlgorithm::GZIP_2;
        if (gzip && !raw_float) {
            // Integer tiles: some writers store them at another element
            // width than the image's; the inflated size tells which.
            out = zimage::gzip::decode_gzip_integers(payload, pixels, static_cast<uint32_t>(type / 8),
                                                     algorithm == zimage::CompressionAlgorithm::GZIP_2);
        } else {
            out = zimage::decode_tile_to_bytes(algorithm, payload, pixels, width, meta.blocksize, type, shape,
                                               meta.smooth);
        }
        // Subtracting 32768 from a 16-bit value equals flipping its top bit, which sits in the
        // second byte of each little-endian pair: 32773 (0x8005) becomes 5, and 0 becomes -32768.
        if (algorithm == zimage::CompressionAlgorithm::PLIO_1 && plio_holds_unsigned(meta)) {
            // The line list holds the unsigned values themselves (it has no
            // negatives); the stored integer is value - 32768.
            for (size_t k = 0; k + 1 < out.size(); k += 2) out[k + 1] ^= 0x80;
        }
        if (kind == PayloadKind::Compressed && meta.quant) {
            // The tile's own null value wins over the ZBLANK keyword, and the default applies when
            // neither is given.
            const int64_t null_value = fetch.null_value.value_or(meta.zblank.value_or(kDefaultQuantNull));
            out = dequantize_tile(std::move(out), *meta.quant, tile, fetch.zscale, fetch.zzero, null_value);
        }
    }
    // Every path meets this test at the output width. An uncompressed integer tile whose BYTEPIX
    // differs from that width passes its own size test above and is refused here.
    const uint64_t expected = common::sat_mul(pixels, out_width);
    if (out.size() != expected) {
        throw ValueError("ZIMAGE tile " + std::to_string(tile) + ": decoded " + std::to_string(out.size()) +
                         " bytes but expected " + std::to_string(expected) + " (" + std::to_string(pixels) +
                         " pixels * " + std::to_string(out_width) + " bytes/pixel)");
    }
    return out;
}

cache::SharedBytes fetch_and_decode_tile(const common::SharedStorage& storage, const common::Taint& taint,
                                         const CompressedImageMeta& meta, const common::HduOffsets& offsets,
                                         uint64_t tile, std::span<const uint64_t> tile_extent,
                                         const std::function<void()>& after_fetch) {
    // Checked before any byte is read, so a tainted file gives no pixels by this path.
    common::check_not_tainted(taint);
    TileFetch fetch;
    {
        // The shared lock ends with this block, so a slow decode does not hold up others waiting
        // for the storage.
        auto access = common::lock_file_shared(storage);
        const common::Storage& s = common::open_storage(access);
        fetch = fetch_tile_payload_and_quant(s, meta, offsets.ds(), tile);
    }
    // Runs with the storage lock released and before the decode; it is not called when the fetch
    // throws.
    if (after_fetch) after_fetch();
    return std::make_shared<const cache::Bytes>(decode_tile_payload(meta, tile, std::move(fetch), tile_extent));
}

cache::SharedBytes get_or_decode_tile(TileCache& cache, const common::SharedStorage& storage,
                                      const common::Taint& taint, const CompressedImageMeta& meta,
                                      const common::HduOffsets& offsets, uint64_t tile,
                                      std::span<const uint64_t> tile_extent, bool offer, const std::function<void()>& after_fetch) {
    // Taken before the lookup and the read, so that it dates the bytes rather than the end of the
    // decode. Taken later, it could pair old bytes with a newer epoch if the cache's epoch moved
    // on in between.
    const uint64_t epoch = cache.epoch();
    // A hit skips the taint check, the storage lock and after_fetch.
    if (auto hit = cache.get(tile)) return hit;
    auto decoded = fetch_and_decode_tile(storage, taint, meta, offsets, tile, tile_extent, after_fetch);
    // Without `offer` the tile is still returned, just not put in the cache.
    if (offer) cache.put(tile, decoded, epoch);
    return decoded;
}

}  // namespace hdu_image_compressed
