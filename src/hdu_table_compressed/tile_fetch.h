// Reading the descriptors and blobs of a tile-compressed table from the
// file, and the decoded (tile, column) blobs through the tile cache.
//
// Every descriptor is checked before its blob is read or its decoded form
// is allocated: non-negative fields, the blob inside the heap (the data
// unit ends at NAXIS1 x NAXIS2 + PCOUNT, which validate_layout has bounded
// by the file), and a decoded size the blob can produce at all.
//
// Pure C++ (no Python). Locks: each file read takes the storage lock
// (common::lock_file) for that one read and reads the data start under it;
// the cache lock is taken inside the cache's own calls. No lock is held
// while decoding.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "cache/lru_cache.h"
#include "common/layout.h"
#include "common/storage.h"
#include "hdu_table_compressed/compressed_table_hdu.h"
#include "hdu_table_compressed/meta.h"

namespace hdu_table_compressed {

// Where one blob lies: byte offset from the data start, and its length.
struct BlobRef {
    uint64_t start = 0;
    uint64_t size = 0;
};

// Bytes the file holds from the HDU's data start on (read under the
// storage lock): what validate_layout bounds the data unit by.
uint64_t data_bytes_after_start(const CompressedTableHDU& h);

// The descriptor rows of tiles [first, first + count): count x NAXIS1
// bytes. OsError "file is closed" or "read descriptor row for tile {}: {}".
std::vector<uint8_t> read_descriptor_rows(const common::SharedStorage& storage, const common::HduOffsets& offsets,
                                          const CompressedTableMeta& meta, uint64_t first, uint64_t count);

// The blob of column `c` in the descriptor row `row` of tile `tile`, and
// the checks every blob passes before anything is read or allocated for
// it: ValueError for a negative field, a blob past the heap, or a blob too
// short to decode to the rows the tile holds.
BlobRef checked_blob(const CompressedTableMeta& meta, std::span<const uint8_t> row, uint64_t tile, size_t c);

// `ref`'s bytes. OsError "file is closed" or "read heap for tile {} col
// '{}': {}".
std::vector<uint8_t> read_blob(const common::SharedStorage& storage, const common::HduOffsets& offsets, BlobRef ref,
                               uint64_t tile, const std::string& column);

// Buffers that one decoding task reuses from blob to blob, grown as needed
// and never shrunk, so that a run of tiles does not fault in fresh pages
// for each blob: the stored blob and the codec's intermediate bytes. Used
// by one task at a time.
struct DecodeScratch {
    std::vector<uint8_t> blob;
    std::vector<uint8_t> codec;
};

// The scratch buffers of one read, lent to its decoding tasks one at a
// time each. Thread-safe: a mutex held only to take or give back a buffer.
class ScratchPool {
public:
    // Gives the buffer back to the pool when it goes.
    class Lease {
    public:
        Lease(ScratchPool& pool, std::unique_ptr<DecodeScratch> s) : pool_(pool), s_(std::move(s)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { pool_.give_back(std::move(s_)); }
        DecodeScratch& operator*() const { return *s_; }

    private:
        ScratchPool& pool_;
        std::unique_ptr<DecodeScratch> s_;
    };

    // A free buffer of the pool, or a new one.
    Lease lease();

private:
    void give_back(std::unique_ptr<DecodeScratch> s) noexcept;

    std::mutex mutex_;
    std::vector<std::unique_ptr<DecodeScratch>> free_;
};

// The decoded blob of (tile, c) from the cache, or read, decoded and
// offered to the cache: the big-endian slab of a fixed column, or the
// inflated dual-descriptor blob of a variable-length one. `ref` comes from
// checked_blob. `scratch`, when given, holds the stored blob and the
// codec's intermediate bytes.
cache::SharedBytes get_or_decode_blob(TileCache& cache, const common::SharedStorage& storage,
                                      const common::HduOffsets& offsets, const CompressedTableMeta& meta,
                                      uint64_t tile, size_t c, BlobRef ref, DecodeScratch* scratch = nullptr);

}  // namespace hdu_table_compressed
