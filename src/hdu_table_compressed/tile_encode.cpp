#include "hdu_table_compressed/tile_encode.h"

#include <string>

#include "common/checked.h"
#include "common/endian.h"
#include "common/errors.h"
#include "hdu_table_compressed/tile_decode.h"
#include "zimage/gzip.h"
#include "zimage/rice.h"

namespace hdu_table_compressed {

namespace {
constexpr uint32_t kRiceBlockSize = 32;
}

std::vector<uint8_t> encode_table_column_slab(zimage::CompressionAlgorithm algorithm, std::span<const uint8_t> bytes,
                                              uint64_t count, uint64_t elem, std::optional<uint32_t> level) {
    using A = zimage::CompressionAlgorithm;
    switch (algorithm) {
        case A::RICE_1: return zimage::rice::encode_rice(bytes, count, static_cast<uint32_t>(elem), kRiceBlockSize);
        case A::GZIP_1: return zimage::gzip::gzip_compress(bytes, "GZIP_1", level);
        case A::GZIP_2: return zimage::gzip::encode_gzip2(bytes, static_cast<uint32_t>(elem), level);
        default: throw common::ValueError("internal: non-table algorithm reached encode_table_column_slab");
    }
}

uint64_t HeapBuilder::place(std::vector<uint8_t> bytes) {
    const uint64_t at = cursor;
    auto next = common::add_u64(cursor, bytes.size());
    if (!next || *next > static_cast<uint64_t>(INT64_MAX)) throw common::ValueError("heap size overflow");
    cursor = *next;
    if (!bytes.empty()) pieces.push_back(Piece{at, std::move(bytes)});
    return at;
}

BlobPlace place_fixed_tile(const hdu_table::columns::Column& column, zimage::CompressionAlgorithm algorithm,
                           std::optional<uint32_t> level, std::span<const uint8_t> slab, uint64_t rows,
                           HeapBuilder& heap) {
    const SlabShape s = slab_shape(column, rows);
    std::vector<uint8_t> blob = encode_table_column_slab(algorithm, slab, s.count, s.elem_size, level);
    const uint64_t len = blob.size();
    return BlobPlace{len, heap.place(std::move(blob))};
}

uint64_t var_element_size(const hdu_table::columns::Column& c) {
    switch (c.letter) {
        case 'A': case 'B': case 'L': return 1;
        case 'I': return 2;
        case 'E': case 'J': return 4;
        case 'C': case 'D': case 'K': return 8;
        case 'M': return 16;
        default:
            throw common::ValueError("VLA column '" + c.name + "': unsupported inner letter '" +
                                     std::string(1, c.letter) + "'");
    }
}

BlobPlace place_var_cell(const hdu_table::columns::Column& column, zimage::CompressionAlgorithm algorithm,
                         std::optional<uint32_t> level, const VarCell& cell, HeapBuilder& heap) {
    if (cell.bytes.empty()) return BlobPlace{};
    std::vector<uint8_t> kept;
    if (cell.stored) {
        kept.assign(cell.bytes.begin(), cell.bytes.end());
    } else {
        kept = encode_table_column_slab(algorithm, cell.bytes, cell.count, var_element_size(column), level);
        if (kept.size() >= cell.bytes.size()) kept.assign(cell.bytes.begin(), cell.bytes.end());
    }
    const uint64_t len = kept.size();
    return BlobPlace{len, heap.place(std::move(kept))};
}

BlobPlace place_dual_blob(std::span<const uint8_t> dual, HeapBuilder& heap) {
    std::vector<uint8_t> blob = zimage::gzip::encode_gzip1(dual, 6);
    const uint64_t len = blob.size();
    return BlobPlace{len, heap.place(std::move(blob))};
}

BlobPlace place_var_tile(const hdu_table::columns::Column& column, zimage::CompressionAlgorithm algorithm,
                         std::optional<uint32_t> level, std::span<const uint8_t> original_descriptors,
                         std::span<const VarCell> cells, HeapBuilder& heap) {
    var_element_size(column);
    const uint64_t n = cells.size();
    std::vector<uint8_t> dual(original_descriptors.size() + static_cast<size_t>(n) * 16);
    std::copy(original_descriptors.begin(), original_descriptors.end(), dual.begin());
    uint8_t* pairs = dual.data() + original_descriptors.size();
    for (uint64_t i = 0; i < n; ++i) {
        const BlobPlace p = place_var_cell(column, algorithm, level, cells[i], heap);
        common::store_be64(pairs + 16 * i, p.length);
        common::store_be64(pairs + 16 * i + 8, p.offset);
    }
    return place_dual_blob(dual, heap);
}

}  // namespace hdu_table_compressed
