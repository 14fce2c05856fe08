// Writing a tile-compressed image: encoding its tiles in memory and
// replacing its data unit (descriptor rows and heap) in one transaction,
// or, for a new image, streaming the encoded data unit to its writer
// (stream_encoded_image).
//
//   WritePlan plan = plan_write(*meta, cards, kept);         // settings, checked
//   EncodedImage enc = encode_image(plan, image_be);          // every tile, in memory
//   commit_encoded_image(hdu, cards_seen, generation_seen, enc);  // one data-unit resize
//
// Encoding is pure (no lock, no file, no Python; tiles may be encoded on a
// few threads) and any failure there leaves the file as it was. The commit
// goes through the shared data-unit resize (header/data_resize.h): it takes
// the file's mutation lock, re-reads the header, moves what follows when the
// data unit changes size, writes the rows and the heap and rewrites PCOUNT
// through the header transaction; a failure after its first changed byte
// taints the file. No Python anywhere in this header.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "header/transaction.h"
#include "hdu_image_compressed/meta.h"

namespace hdu_image_compressed::write {

// The encoded form of one tile (offsets relative to the buffer the blob was
// appended to).
struct TileRow {
    uint64_t primary_count = 0;   // COMPRESSED_DATA elements (0 for a fallback tile)
    uint64_t primary_offset = 0;
    double zscale = 0.0;          // quantized: the step; fallback: 1.0
    double zzero = 0.0;
    uint64_t fallback_count = 0;  // GZIP_COMPRESSED_DATA bytes (0 unless a fallback tile)
    uint64_t fallback_offset = 0;
};

// Settings of the integer encoder (also lossless floats, whose bit patterns
// go through GZIP_1/GZIP_2 as they are).
struct IntTileCtx {
    std::optional<uint32_t> gzip_level;
    uint64_t inner_width = 1;  // element width of COMPRESSED_DATA
    uint32_t bytepix = 2;      // bytes per pixel handed to the codec
    int32_t zbitpix = 16;
    uint32_t blocksize = 32;
    int32_t hcompress_scale = 0;
    zimage::CompressionAlgorithm algorithm = zimage::CompressionAlgorithm::RICE_1;
    // PLIO_1 of an unsigned 16-bit image: the line list holds the unsigned
    // values (stored value + 32768), as other readers expect.
    bool plio_unsigned = false;
};

// Settings of the quantizing float encoder.
struct FloatTileCtx {
    std::optional<uint32_t> gzip_level;
    uint64_t inner_width = 1;
    double level = 4.0;
    int64_t seed = 1;          // ZDITHER0 (below 2 read as 1)
    int32_t zbitpix = -32;     // -32 or -64
    uint32_t bytepix = 4;      // RICE_1 sample width of the quantized integers
    uint32_t blocksize = 32;
    int32_t hcompress_scale = 0;
    zimage::quantize::DitherMethod method = zimage::quantize::DitherMethod::SUBTRACTIVE_DITHER_1;
    zimage::CompressionAlgorithm algorithm = zimage::CompressionAlgorithm::RICE_1;
    bool has_fallback_column = true;  // GZIP_COMPRESSED_DATA present
};

// One tile of big-endian pixels (C order over `tile_shape`, numpy order);
// the blob is appended to `heap`. RICE_1 codes the samples at the header's
// BYTEPIX: a pixel that width cannot hold is refused, ValueError "RICE_1
// encode: pixel value {} does not fit the image's RICE_1 sample width
// (BYTEPIX = {}: {} to {}); ...", and 64-bit pixels always reach the codec
// whole, which refuses them (NotImplementedError). Codec errors pass
// through; ValueError "internal: encoded tile {} bytes={} not a multiple of
// inner_byte_width={}".
TileRow encode_tile_int(const IntTileCtx& ctx, std::span<const uint8_t> tile_be, uint64_t tile,
                        std::span<const uint64_t> tile_shape, uint64_t pixels, std::vector<uint8_t>& heap);

// Quantizes one tile of big-endian floats and encodes the integers; a tile
// the quantizer declines (or of fewer than 2 pixels, or to be coded by
// RICE_1 at a BYTEPIX below 4) is stored as GZIP_1 of its exact bytes in
// `fallback`. Without a GZIP_COMPRESSED_DATA column such a
// tile is refused: ValueError "compressed write: tile {} cannot be quantized
// (...) and the table has no GZIP_COMPRESSED_DATA column to hold it
// losslessly".
TileRow encode_tile_float(const FloatTileCtx& ctx, std::span<const uint8_t> tile_be, uint64_t tile,
                          std::span<const uint64_t> tile_shape, uint64_t pixels, std::vector<uint8_t>& heap,
                          std::vector<uint8_t>& fallback);

// A float tile stored exactly: GZIP_1 of its big-endian bytes appended to
// `fallback` (the GZIP_COMPRESSED_DATA heap), ZSCALE 1 and ZZERO 0.
TileRow encode_tile_lossless(const FloatTileCtx& ctx, std::span<const uint8_t> tile_be, std::vector<uint8_t>& fallback);

// Quantizes one tile of big-endian floats with the tile's stored ZSCALE
// and ZZERO (the dither sequence of the reader), so pixels that did not
// change get back the integers stored for them, and encodes the integers.
// ValueError "requantize: ..." for an invalid stored scale or a value the
// scale cannot hold (quantize.h), the RICE_1 BYTEPIX refusal of
// encode_tile_int for an integer the sample width cannot hold; nothing is
// appended then.
TileRow encode_tile_fixed_scale(const FloatTileCtx& ctx, std::span<const uint8_t> tile_be, uint64_t tile,
                                std::span<const uint64_t> tile_shape, uint64_t pixels, double zscale, double zzero,
                                std::vector<uint8_t>& heap);

// Writes a descriptor of `kind` at `pos` of `buf`. P refuses a count or an
// offset above 2^31 - 1: ValueError "{prefix} P-descriptor overflow
// (nelem={}, offset={}); use heap_format='Q' for heaps of 2 GiB or more".
void write_descriptor(std::span<uint8_t> buf, size_t pos, char kind, uint64_t count, uint64_t offset,
                      std::string_view prefix);
// (element count, offset); P values zero-extended.
std::pair<uint64_t, uint64_t> read_descriptor_from_buf(std::span<const uint8_t> buf, size_t pos, char kind);

// Replaces the first card of `keyword` with an integer card keeping its
// comment; no card matches: the list is unchanged.
void update_int_card(common::Cards& cards, std::string_view keyword, int64_t value);

// What an HDU keeps from its creation in this process (both absent for an
// HDU found in a file): the gzip level and the quantize level.
struct KeptSettings {
    std::optional<uint32_t> gzip_level;
    std::optional<double> quantize_level;
};

enum class Mode : uint8_t { Integer, LosslessFloat, Quantized };

// Everything a whole write needs, derived once from the parsed metadata and
// the header. Quantization comes from the metadata (ZQUANTIZ with ZSCALE and
// ZZERO columns), and every cell goes to its column's own offset in rows of
// NAXIS1 bytes, so tables laid out by other software are written in their
// own layout.
struct WritePlan {
    Mode mode = Mode::Integer;
    std::vector<uint64_t> dims;        // numpy order
    std::vector<uint64_t> tile_shape;  // numpy order
    uint64_t n_tiles = 0;
    int32_t zbitpix = 16;
    uint32_t raw_pixel_size = 2;       // bytes per pixel of the input tiles
    uint64_t row_width = 0;            // NAXIS1
    ZimageDataColumns columns;
    IntTileCtx int_ctx;
    FloatTileCtx float_ctx;
    std::optional<int64_t> zblank;     // ZBLANK card
};

// ValueError "compressed HDU has ZNAXIS=0 (no image data)", "unsupported
// ZBITPIX {} for compressed write", "compressed write: the table's rows
// ({} bytes, NAXIS1) are too short for its columns", and for a
// descriptor column this writer does not fill: "compressed write: column {}
// '{}' points into the heap, which a write replaces; ...".
WritePlan plan_write(const CompressedImageMeta& meta, const common::Cards& cards, const KeptSettings& kept);

// The new data unit: the descriptor table (n_tiles rows of NAXIS1 bytes,
// starting from `old_rows` so that columns this writer does not own keep
// their cells) followed by the heap (primary blobs, then fallback blobs).
struct EncodedImage {
    std::vector<uint8_t> bytes;
    uint64_t table_bytes = 0;
    uint64_t pcount = 0;
};

// The byte order of the pixels handed to encode_image: big-endian (file
// order) or the machine's own, each tile then put into file order as it is
// cut out, so the caller needs no converted copy of the whole image.
enum class PixelOrder : uint8_t { BigEndian, Native };

// Encodes the whole image from `image` (every pixel, C order, in `order`,
// raw_pixel_size bytes each). `old_rows` is the current table (may be
// shorter, missing rows read as zeros). Pure; may use a few threads. The
// encoded tiles of each thread are released as they are copied into the
// data unit, so the memory held at the end is about one data unit.
EncodedImage encode_image(const WritePlan& plan, std::span<const uint8_t> image, std::span<const uint8_t> old_rows,
                          PixelOrder order = PixelOrder::BigEndian);

// Where a streamed encode puts the new data unit's bytes: `bytes` at
// `offset` from the data unit's start. Each range is handed out once; the
// ranges together cover the data unit. May throw: the encode stops there.
using DataUnitSink = std::function<void(uint64_t offset, std::span<const uint8_t> bytes)>;

// A streamed encode cuts the image into chunks of tiles of about
// kStreamChunkBytes input bytes each, encoded on a few threads; at most
// kStreamWindowChunks chunks are encoded ahead of the last one handed out,
// so what it holds stays a few MiB whatever the image's size.
inline constexpr uint64_t kStreamChunkBytes = uint64_t{1} << 20;
inline constexpr size_t kStreamWindowChunks = 8;

// The chunk size for an image of `image_bytes`: kStreamChunkBytes, or a
// 32nd of a smaller image (64 KiB at least), so that the chunks in flight
// keep every encoding thread busy yet stay a small part of the image.
uint64_t stream_chunk_bytes(uint64_t image_bytes);

struct StreamedImage {
    uint64_t table_bytes = 0;  // descriptor table: n_tiles rows of NAXIS1 bytes
    uint64_t pcount = 0;       // heap
};

// The data unit of encode_image(plan, image, {}, order), byte for byte,
// handed to `sink` as it is made: tiles are encoded in chunks of about
// `chunk_bytes` input bytes (at least one tile) on a few threads started
// for the call (one chunk after the other on the calling thread when the
// image is under 1 MiB), and each chunk's primary blobs are handed out in
// tile order, always on the calling thread, then released, at most
// kStreamWindowChunks chunks held; then the fallback blobs (kept until
// then: they follow every primary blob) and last the descriptor table
// (kept whole: NAXIS1 bytes per tile). So the memory held is a few chunks'
// blobs, the table and the fallback blobs, not the data unit. Same errors
// as encode_image, and the sink's (a failed hand-out is reported before a
// later chunk's encode failure); a failure may come after some ranges were
// handed out. Pure apart from the sink; every thread is joined before it
// returns or throws.
StreamedImage stream_encoded_image(const WritePlan& plan, std::span<const uint8_t> image, PixelOrder order,
                                   const DataUnitSink& sink, uint64_t chunk_bytes = kStreamChunkBytes);

// Every tile of `image_be` (the image plan.dims, plan.n_tiles tiles, laid
// out as for encode_image), tile t numbered first_tile + t in the file (its
// dither sequence): the tiles of rows appended to a taller image. One
// thread; offsets relative to `heap` and `fallback`. Pure.
struct EncodedTiles {
    std::vector<TileRow> rows;
    std::vector<uint8_t> heap;
    std::vector<uint8_t> fallback;
};
EncodedTiles encode_tiles(const WritePlan& plan, std::span<const uint8_t> image_be, uint64_t first_tile);

// Refuses a data unit that is not exactly the descriptor table and the heap
// (a BITPIX other than 8 or a GCOUNT other than 1 changes its size): a
// rewrite sized from the table and heap would leave the header declaring
// another extent, and the next open would lose what follows. ValueError
// "{prefix} the header declares a data unit of {} bytes, not the {} bytes of
// its descriptor table and heap". Pure.
void require_table_and_heap_only(const common::Cards& cards, const CompressedImageMeta& meta, std::string_view prefix);

// The current descriptor table of the HDU (NAXIS1 x NAXIS2 bytes, fewer
// when the file ends first). Takes the storage lock.
std::vector<uint8_t> read_current_rows(const hdu::HDU& hdu, const CompressedImageMeta& meta);

// Replaces the HDU's data unit with `enc` and sets PCOUNT (and THEAP when
// present) in one transaction. `expected` is the card list the encoding was
// planned from and `generation` the header generation it was taken at: when
// the header changed meanwhile nothing is written and the result is false
// (the caller plans and encodes again from the new header). Clears nothing:
// the caller empties the tile cache.
bool commit_encoded_image(const hdu::HDU& hdu, const common::Cards& expected, uint64_t generation,
                          const EncodedImage& enc);

}  // namespace hdu_image_compressed::write
