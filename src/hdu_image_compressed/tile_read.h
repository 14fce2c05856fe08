// Getting the decoded pixels of one tile: from the tile cache, or by
// reading the tile's descriptor and blob from the file and decoding them.
//
// A decoded tile is a shared, immutable byte vector of the tile's pixels in
// native byte order, row-major over the tile's clipped extent, each of the
// output type's width (|ZBITPIX| / 8). The cache and every reader share it.
//
// Locks: get_or_decode_tile takes the cache lock briefly (epoch, get, put)
// and the storage lock only across the reads of one tile, never while
// decoding; it expects no lock held. No Python.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "cache/lru_cache.h"
#include "common/errors.h"
#include "common/layout.h"
#include "common/storage.h"
#include "hdu_image_compressed/meta.h"

namespace hdu_image_compressed {

using TileCache = cache::BytesBoundLruCache<uint64_t>;
using SharedTileCache = std::shared_ptr<TileCache>;
using SharedMeta = std::shared_ptr<const CompressedImageMeta>;

// Which column held the tile's bytes.
enum class PayloadKind : uint8_t {
    Compressed,    // COMPRESSED_DATA, the image's algorithm
    GzipFallback,  // GZIP_COMPRESSED_DATA, GZIP_1 of the raw pixels
    Uncompressed,  // UNCOMPRESSED_DATA, raw big-endian pixels
};

// Bytes read from the heap (not zero-filled before the read).
struct HeapBytes {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
    std::span<const uint8_t> span() const { return {data.get(), size}; }
};

struct TilePayload {
    PayloadKind kind = PayloadKind::Compressed;
    HeapBytes bytes;
};

// What one tile's row yields: the payload and, for quantized floats, the
// tile's scale, zero point and null value.
struct TileFetch {
    TilePayload payload;
    double zscale = 1.0;
    double zzero = 0.0;
    std::optional<int64_t> null_value;  // from the ZBLANK column, when there is one
};

// One descriptor at an absolute offset: (element count, heap offset), both
// unsigned. OsError (the I/O text) when the read fails.
std::pair<uint64_t, uint64_t> read_descriptor(const common::Storage& storage, uint64_t offset, char kind);
// `len` bytes at an absolute offset. OsError when the read fails.
HeapBytes read_heap_bytes(const common::Storage& storage, uint64_t offset, uint64_t len);
// One big-endian double at an absolute offset.
double read_big_endian_f64(const common::Storage& storage, uint64_t offset);

// Reads tile `tile`'s descriptors, blob and per-tile cells. The caller holds
// the storage lock. A blob that ends past the heap (NAXIS1 x NAXIS2 +
// PCOUNT) is ValueError, one that ends past the end of the file is OsError;
// both are refused before its buffer is allocated. ValueError "ZIMAGE tile
// {} has no data in any of COMPRESSED_DATA / GZIP_COMPRESSED_DATA /
// UNCOMPRESSED_DATA" when every descriptor is empty.
TileFetch fetch_tile_payload_and_quant(const common::Storage& storage, const CompressedImageMeta& meta,
                                       uint64_t data_start, uint64_t tile);

// The ValueError of a tile whose every descriptor is empty (a tile never
// written): "ZIMAGE tile {} has no data in any of COMPRESSED_DATA /
// GZIP_COMPRESSED_DATA / UNCOMPRESSED_DATA".
common::ValueError tile_without_data_error(uint64_t tile);

// Whether one of the tile's descriptors has a non-zero element count (only
// the descriptors are read). The caller holds the storage lock. OsError
// when the read fails.
bool tile_has_payload(const common::Storage& storage, const CompressedImageMeta& meta, uint64_t data_start,
                      uint64_t tile);

// Most pixels one tile can decode to from a blob of at most `heap_bytes`
// bytes, by the expansion limit of each column the tile may use (DEFLATE
// 1032:1 plus 258, RICE_1 one block per 3 bits, raw pixels 1:1); nothing
// when a column's codec has no limit (PLIO_1 and HCOMPRESS_1 describe tiles
// of any size in a few words). Per tile, since tiles may share a blob. Pure.
std::optional<uint64_t> max_tile_pixels(const CompressedImageMeta& meta, uint64_t heap_bytes);

// Decodes a fetched tile of `tile_extent` (numpy order, clipped) into native
// pixels of the output type. Pure. Codec errors pass through as
// ValueError; a result whose length is not pixel count x output width is
// ValueError "ZIMAGE tile {}: decoded {} bytes but expected {} ({} pixels *
// {} bytes/pixel)".
std::vector<uint8_t> decode_tile_payload(const CompressedImageMeta& meta, uint64_t tile, TileFetch fetch,
                                         std::span<const uint64_t> tile_extent);

// The tile's decoded pixels read from the file, the cache left alone: the
// taint check, the fetch under the storage lock ("file lock poisoned",
// "file is closed") at the data start read under that lock (an earlier
// HDU's growth may move it), `after_fetch` when given, and the decode
// without the lock. Safe to call from several threads at once.
cache::SharedBytes fetch_and_decode_tile(const common::SharedStorage& storage, const common::Taint& taint,
                                         const CompressedImageMeta& meta, const common::HduOffsets& offsets,
                                         uint64_t tile, std::span<const uint64_t> tile_extent,
                                         const std::function<void()>& after_fetch = {});

// The tile's decoded pixels: a cache hit at once (no taint check, no file
// access); else the taint check, the fetch under the storage lock ("file
// lock poisoned", "file is closed") at the data start read under that lock
// (an earlier HDU's growth may move it), the decode without it, and a put into
// the cache under the epoch taken before the file was read (a clear() in
// between keeps the stale tile out). Nothing is cached for a failed tile.
// With `offer` false a decoded tile is returned without being offered to
// the cache (for a tile the caller knows would be evicted before its own
// read ends). `after_fetch`, when given, runs after the file reads and
// before the decode (a test hook standing in for a concurrent writer).
cache::SharedBytes get_or_decode_tile(TileCache& cache, const common::SharedStorage& storage,
                                      const common::Taint& taint, const CompressedImageMeta& meta,
                                      const common::HduOffsets& offsets, uint64_t tile,
                                      std::span<const uint64_t> tile_extent, bool offer = true, const std::function<void()>& after_fetch = {});

}  // namespace hdu_image_compressed
