#include "hdu_table_compressed/tile_fetch.h"

#include "common/catch_all.h"
#include "common/checked.h"
#include "common/errors.h"
#include "hdu_table/descriptor.h"
#include "hdu_table_compressed/tile_decode.h"

namespace hdu_table_compressed {

namespace {

using common::ValueError;
using zimage::CompressionAlgorithm;

// Bytes the decoded blob of (tile, c) must have, and the element size the
// codec works in.
std::pair<uint64_t, uint64_t> decoded_size(const CompressedTableMeta& meta, uint64_t tile, size_t c) {
    const auto& col = meta.table_columns[c];
    const uint64_t rows = meta.rows_in_tile(tile);
    if (col.is_var())
        return {common::checked_mul(rows, hdu_table::descriptor::size(*col.var_kind) + 16, "VLA descriptor blob size"), 1};
    const SlabShape s = slab_shape(col, rows);
    return {common::checked_mul(s.count, s.elem_size, "compressed table slab size"), s.elem_size};
}

}  // namespace

uint64_t data_bytes_after_start(const CompressedTableHDU& h) {
    auto access = common::lock_file_shared(h.files().storage);
    const common::Storage& st = common::open_storage(access);
    const uint64_t len = st.len();
    const uint64_t ds = h.offsets()->ds();
    return len > ds ? len - ds : 0;
}

std::vector<uint8_t> read_descriptor_rows(const common::SharedStorage& storage, const common::HduOffsets& offsets,
                                          const CompressedTableMeta& meta, uint64_t first, uint64_t count) {
    const uint64_t w = meta.descriptor_row_bytes;
    std::vector<uint8_t> out(static_cast<size_t>(common::checked_mul(w, count, "descriptor rows")));
    auto access = common::lock_file_shared(storage);
    const common::Storage& st = common::open_storage(access);
    try {
        st.read_exact_at(common::checked_add(offsets.ds(), first * w, "descriptor offset"), out);
    } catch (const common::OsError& e) {
        throw common::OsError("read descriptor row for tile " + std::to_string(first) + ": " + e.what());
    }
    return out;
}

BlobRef checked_blob(const CompressedTableMeta& meta, std::span<const uint8_t> row, uint64_t tile, size_t c) {
    const DescriptorColumn& d = meta.descriptors[c];
    const auto& col = meta.table_columns[c];
    const auto [count, offset] = hdu_table::descriptor::decode(d.kind, row.subspan(d.offset, d.size()));
    const BlobRef ref{common::sat_add(meta.heap_start, offset), count};
    if (common::sat_add(ref.start, ref.size) > meta.data_bytes)
        throw ValueError("tile " + std::to_string(tile) + " column '" + col.name + "': descriptor (" +
                         std::to_string(count) + " bytes at heap offset " + std::to_string(offset) +
                         ") reaches past the heap (" + std::to_string(meta.heap_bytes) + " bytes)");
    const auto [need, elem] = decoded_size(meta, tile, c);
    const auto code = col.is_var() ? CompressionAlgorithm::GZIP_1 : meta.zctyp_codes[c];
    if (need > 0 && need > max_decoded_bytes(code, ref.size, elem))
        throw ValueError("tile " + std::to_string(tile) + " column '" + col.name + "': " + std::to_string(ref.size) +
                         " compressed bytes cannot hold the tile's " + std::to_string(need) + " decoded bytes");
    return ref;
}

namespace {

// `ref`'s bytes into `out` (ref.size bytes), as read_blob reads them.
void read_blob_into(const common::SharedStorage& storage, const common::HduOffsets& offsets, BlobRef ref,
                    uint64_t tile, const std::string& column, std::span<uint8_t> out) {
    if (ref.size == 0) return;
    auto access = common::lock_file_shared(storage);
    const common::Storage& st = common::open_storage(access);
    try {
        st.read_exact_at(common::checked_add(offsets.ds(), ref.start, "blob offset"), out);
    } catch (const common::OsError& e) {
        throw common::OsError("read heap for tile " + std::to_string(tile) + " col '" + column + "': " + e.what());
    }
}

}  // namespace

std::vector<uint8_t> read_blob(const common::SharedStorage& storage, const common::HduOffsets& offsets, BlobRef ref,
                               uint64_t tile, const std::string& column) {
    std::vector<uint8_t> out(static_cast<size_t>(ref.size));
    read_blob_into(storage, offsets, ref, tile, column, out);
    return out;
}

ScratchPool::Lease ScratchPool::lease() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!free_.empty()) {
            auto s = std::move(free_.back());
            free_.pop_back();
            return Lease(*this, std::move(s));
        }
    }
    return Lease(*this, std::make_unique<DecodeScratch>());
}

void ScratchPool::give_back(std::unique_ptr<DecodeScratch> s) noexcept {
    std::lock_guard<std::mutex> hold(mutex_);
    try {
        free_.push_back(std::move(s));
    } catch (...) {
        common::pass_forced_unwind();
        // No room to keep it: the buffer is freed instead.
    }
}

cache::SharedBytes get_or_decode_blob(TileCache& cache, const common::SharedStorage& storage,
                                      const common::HduOffsets& offsets, const CompressedTableMeta& meta,
                                      uint64_t tile, size_t c, BlobRef ref, DecodeScratch* scratch) {
    const CacheKey key{tile, c};
    const uint64_t epoch = cache.epoch();
    if (auto hit = cache.get(key)) return hit;
    const auto& col = meta.table_columns[c];
    const uint64_t need = decoded_size(meta, tile, c).first;
    std::vector<uint8_t> decoded;
    if (col.is_var()) {
        // An empty stored blob holds no row: only a tile without rows may
        // have one.
        if (ref.size > 0 || need > 0)
            decoded = gzip_decompress_bytes(read_blob(storage, offsets, ref, tile, col.name), need);
    } else if (need > 0 && scratch) {
        if (scratch->blob.size() < ref.size) scratch->blob.resize(static_cast<size_t>(ref.size));
        const std::span<uint8_t> blob(scratch->blob.data(), static_cast<size_t>(ref.size));
        read_blob_into(storage, offsets, ref, tile, col.name, blob);
        decoded = decompress_column_slab(meta.zctyp_codes[c], blob, col, meta.rows_in_tile(tile), &scratch->codec);
    } else if (need > 0) {
        decoded = decompress_column_slab(meta.zctyp_codes[c], read_blob(storage, offsets, ref, tile, col.name), col,
                                         meta.rows_in_tile(tile));
    }
    auto shared = std::make_shared<const cache::Bytes>(std::move(decoded));
    cache.put(key, shared, epoch);
    return shared;
}

}  // namespace hdu_table_compressed
