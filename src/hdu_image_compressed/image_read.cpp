#include "hdu_image_compressed/image_read.h"

#include <algorithm>
#include <array>
#include <optional>
#include <cstring>
#include <string>

#include "common/checked.h"
#include "common/errors.h"
#include "common/parallel_io.h"
#include "common/storage.h"

namespace hdu_image_compressed {

namespace {

// Calls f(tile_elem, out_elem, n, tile_step, out_step) for every run of the
// overlap box along the last axis; outer axes walked like an odometer,
// the last of them fastest.
template <class F>
void for_each_overlap_run(const TileBox& box, std::span<const AxisOverlap> ov, std::span<const uint64_t> out_stride,
                          F&& f) {
    const size_t naxis = box.naxis;
    std::array<uint64_t, MAX_NAXIS> ts{};
    uint64_t s = 1;
    for (size_t a = naxis; a-- > 0;) {
        ts[a] = s;
        s *= box.extent[a];
    }
    uint64_t tile_base = 0, out_base = 0;
    for (size_t a = 0; a < naxis; ++a) {
        tile_base += ov[a].tile_start * ts[a];
        out_base += ov[a].out_start * out_stride[a];
    }
    const size_t last = naxis - 1;
    const uint64_t n = ov[last].count;
    const uint64_t tile_step = ov[last].step * ts[last];
    const uint64_t out_step = out_stride[last];
    std::array<uint64_t, MAX_NAXIS> idx{};
    while (true) {
        uint64_t t = tile_base, o = out_base;
        for (size_t a = 0; a < last; ++a) {
            t += idx[a] * ov[a].step * ts[a];
            o += idx[a] * out_stride[a];
        }
        f(t, o, n, tile_step, out_step);
        size_t a = last;
        while (a-- > 0) {
            if (++idx[a] < ov[a].count) break;
            idx[a] = 0;
        }
        if (a == static_cast<size_t>(-1)) break;
    }
}

template <class T>
void mark_nulls(const uint8_t* tile, std::span<bool> mask, uint64_t t, uint64_t o, uint64_t n, uint64_t ts,
                uint64_t os, int64_t null_value) {
    for (uint64_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, tile + (t + i * ts) * sizeof(T), sizeof(T));
        mask[o + i * os] = static_cast<int64_t>(v) == null_value;
    }
}

}  // namespace

bool tile_overlaps(const TileBox& box, std::span<const AxisSel> sel, std::array<AxisOverlap, MAX_NAXIS>& ov) {
    for (size_t a = 0; a < box.naxis; ++a) {
        auto o = axis_overlap(box.origin[a], box.extent[a], sel[a]);
        if (!o) return false;
        ov[a] = *o;
    }
    return true;
}

namespace {

// Selections whose output is smaller than this, or that touch fewer tiles
// than kParallelMinTiles, are decoded on the calling thread: starting
// threads would cost more than the decoding they share.
constexpr size_t kParallelMinOutputBytes = size_t{1} << 20;
constexpr uint64_t kParallelMinTiles = 4;

// The fixed inputs of one selection read.
struct SelectionWalk {
    const TileSource& src;
    std::span<const AxisSel> sel;
    std::span<uint8_t> out;
    std::span<bool> mask;
    std::span<const uint64_t> out_stride;
    size_t item;

    // Copies the selected pixels of decoded tile `t` (overlap `ov`) into
    // the output, and its null flags into the mask when there is one.
    void place(uint64_t t, const TileBox& box, std::span<const AxisOverlap> ov, const cache::Bytes& bytes) const {
        strided_copy_c_contig_to_c_contig(bytes, box, ov, out, out_stride, item);
        if (mask.empty()) return;
        const std::optional<int64_t> null_value = src.null_value(t);
        if (!null_value) return;
        const uint8_t* p = bytes.data();
        for_each_overlap_run(box, ov, out_stride, [&](uint64_t to, uint64_t o, uint64_t n, uint64_t ts, uint64_t os) {
            switch (item) {
                case 1: mark_nulls<uint8_t>(p, mask, to, o, n, ts, os, *null_value); break;
                case 2: mark_nulls<int16_t>(p, mask, to, o, n, ts, os, *null_value); break;
                case 4: mark_nulls<int32_t>(p, mask, to, o, n, ts, os, *null_value); break;
                default: mark_nulls<int64_t>(p, mask, to, o, n, ts, os, *null_value); break;
            }
        });
    }
};

// The walk on several threads. Workers only look into the cache (peek,
// which leaves its order alone), fetch and decode each missing tile, and
// place it; afterwards the calling thread replays, in tile order, the cache
// operations the single-threaded walk makes (a get per tile, a put of each
// missing tile from `first_kept` on), so the cache ends as that walk leaves
// it. On a failure the replay covers the tiles before the lowest failing
// one, which is the error raised. Only the kept tiles' bytes are held until
// the replay, at most about the cache's capacity.
void read_tiles_in_parallel(const SelectionWalk& walk, const OverlappingTileRange& range, uint64_t first_kept) {
    const TileSource& src = walk.src;
    const CompressedImageMeta& meta = *src.meta;
    const size_t naxis = meta.dims.size();
    const uint64_t n = range.total;
    const uint64_t epoch = src.cache.epoch();
    enum : uint8_t { kPending, kPlaced, kNoOverlap };
    std::vector<uint8_t> state(n, kPending);
    std::vector<cache::SharedBytes> kept(n - first_kept);

    auto replay = [&](uint64_t end) {
        for (uint64_t k = 0; k < end; ++k) {
            if (state[k] != kPlaced) continue;
            const uint64_t t = range.tile_index(k);
            if (k < first_kept) {
                src.cache.get(t);
            } else if (!src.cache.get(t)) {
                src.cache.put(t, kept[k - first_kept], epoch);
            }
        }
    };
    try {
        common::for_each_task(n, [&](size_t k) {
            const uint64_t t = range.tile_index(k);
            const TileBox box = tile_origin_and_shape(t, meta.dims, meta.tile_shape);
            std::array<AxisOverlap, MAX_NAXIS> ov{};
            if (!tile_overlaps(box, walk.sel, ov)) {
                state[k] = kNoOverlap;
                return;
            }
            cache::SharedBytes bytes = src.cache.peek(t);
            if (!bytes)
                bytes = fetch_and_decode_tile(src.storage, src.taint, meta, *src.offsets, t,
                                              std::span<const uint64_t>(box.extent.data(), box.naxis));
            walk.place(t, box, std::span<const AxisOverlap>(ov.data(), naxis), *bytes);
            if (k >= first_kept) kept[k - first_kept] = std::move(bytes);
            state[k] = kPlaced;
        });
    } catch (...) {
        uint64_t end = 0;
        while (end < n && state[end] != kPending) ++end;
        replay(end);
        throw;
    }
    replay(n);
}

}  // namespace

cache::SharedBytes TileSource::tile(uint64_t index, const TileBox& box, bool offer) const {
    return get_or_decode_tile(cache, storage, taint, *meta, *offsets, index,
                              std::span<const uint64_t>(box.extent.data(), box.naxis), offer);
}

std::optional<int64_t> TileSource::null_value(uint64_t index) const {
    if (!meta->columns.zblank) return meta->zblank;
    const auto& col = *meta->columns.zblank;
    const uint64_t in_data = common::checked_add(
        common::checked_mul(index, static_cast<uint64_t>(meta->naxis1), "ZIMAGE row offset"), col.offset,
        "ZIMAGE row offset");
    uint8_t b[8] = {};
    {
        auto access = common::lock_file_shared(storage);
        const uint64_t at = common::checked_add(offsets->ds(), in_data, "ZIMAGE row offset");
        common::open_storage(access).read_exact_at(at, std::span<uint8_t>(b, col.width));
    }
    uint64_t u = 0;
    for (uint32_t i = 0; i < col.width; ++i) u = (u << 8) | b[i];
    const unsigned shift = 64 - 8 * col.width;
    return static_cast<int64_t>(u << shift) >> shift;
}

namespace {

// The first tile in tile order that `sel` takes pixels from and whose row
// lies in the file yet holds no data; the scan stops at a row past the end
// of the file (a damaged NAXIS2, which the bound's own message names).
std::optional<uint64_t> first_unwritten_tile(const TileSource& src, std::span<const AxisSel> sel) {
    const CompressedImageMeta& meta = *src.meta;
    if (meta.n_tiles() == 0) return std::nullopt;
    const auto range = OverlappingTileRange::make(meta.dims, meta.tile_shape, sel);
    std::array<AxisOverlap, MAX_NAXIS> ov{};
    auto access = common::lock_file_shared(src.storage);
    if (!access->has_value()) return std::nullopt;
    const common::Storage& storage = common::open_storage(access);
    const uint64_t file_len = storage.len();
    const uint64_t ds = src.offsets->ds();
    for (uint64_t k = 0; k < range.total; ++k) {
        const uint64_t t = range.tile_index(k);
        const uint64_t row_end =
            common::sat_add(ds, common::sat_mul(common::sat_add(t, 1), static_cast<uint64_t>(meta.naxis1)));
        if (row_end > file_len) break;
        if (!tile_overlaps(tile_origin_and_shape(t, meta.dims, meta.tile_shape), sel, ov)) continue;
        if (!tile_has_payload(storage, meta, ds, t)) return t;
    }
    return std::nullopt;
}

}  // namespace

void check_selection_decodable(const TileSource& src, std::span<const AxisSel> sel, uint64_t pixels) {
    const CompressedImageMeta& meta = *src.meta;
    std::optional<uint64_t> file_len;
    {
        auto access = common::lock_file_shared(src.storage);
        // After close only cached tiles can be served (already decoded, so
        // within any bound); an uncached one fails "file is closed" at fetch.
        if (access->has_value()) file_len = common::open_storage(access).len();
    }
    if (!file_len) return;
    const uint64_t heap = std::min(meta.heap_end, *file_len);
    if (const std::optional<uint64_t> per_tile = max_tile_pixels(meta, heap)) {
        const uint64_t most = common::sat_mul(*per_tile, meta.n_tiles());
        if (pixels > most) {
            if (const std::optional<uint64_t> t = first_unwritten_tile(src, sel)) throw tile_without_data_error(*t);
            throw common::ValueError("compressed image selection of " + std::to_string(pixels) +
                                     " pixels cannot be decoded from the " + std::to_string(heap) +
                                     " bytes of its table and heap (at most " + std::to_string(most) +
                                     " pixels); ZNAXISn or ZTILEn is damaged");
        }
    }
    // PLIO_1 and HCOMPRESS_1 code a constant tile of any size in a few
    // bytes: for them only the machine bounds the output.
    static const uint64_t memory = common::physical_memory_bytes();
    const uint64_t bytes = common::sat_mul(pixels, output_item_size(meta.zbitpix));
    if (memory != 0 && bytes > memory)
        throw common::ValueError("compressed image selection of " + std::to_string(pixels) + " pixels needs " +
                                 std::to_string(bytes) + " bytes, more than this machine's memory; read a section");
}

std::vector<uint64_t> selection_shape(std::span<const AxisSel> sel) {
    std::vector<uint64_t> shape;
    for (const auto& s : sel)
        if (!s.is_int) shape.push_back(s.count);
    return shape;
}

void strided_copy_c_contig_to_c_contig(std::span<const uint8_t> tile, const TileBox& box,
                                       std::span<const AxisOverlap> ov, std::span<uint8_t> out,
                                       std::span<const uint64_t> out_stride, size_t item) {
    const uint64_t tile_elems = tile.size() / item;
    const uint64_t out_elems = out.size() / item;
    for_each_overlap_run(box, ov, out_stride, [&](uint64_t t, uint64_t o, uint64_t n, uint64_t ts, uint64_t os) {
        if (n == 0) return;
        if (t + (n - 1) * ts >= tile_elems || o + (n - 1) * os >= out_elems)
            throw common::InternalError("ZIMAGE: tile copy run outside its buffers");
        if (ts == 1 && os == 1) {
            std::memcpy(out.data() + o * item, tile.data() + t * item, n * item);
            return;
        }
        for (uint64_t i = 0; i < n; ++i)
            std::memcpy(out.data() + (o + i * os) * item, tile.data() + (t + i * ts) * item, item);
    });
}

void strided_copy_into_tile(std::span<uint8_t> tile, const TileBox& box, std::span<const AxisOverlap> ov,
                            std::span<const uint8_t> src, std::span<const uint64_t> src_stride, size_t item) {
    const uint64_t tile_elems = tile.size() / item;
    const uint64_t src_elems = src.size() / item;
    for_each_overlap_run(box, ov, src_stride, [&](uint64_t t, uint64_t o, uint64_t n, uint64_t ts, uint64_t os) {
        if (n == 0) return;
        if (t + (n - 1) * ts >= tile_elems || o + (n - 1) * os >= src_elems)
            throw common::InternalError("ZIMAGE: tile copy run outside its buffers");
        if (ts == 1 && os == 1) {
            std::memcpy(tile.data() + t * item, src.data() + o * item, n * item);
            return;
        }
        for (uint64_t i = 0; i < n; ++i)
            std::memcpy(tile.data() + (t + i * ts) * item, src.data() + (o + i * os) * item, item);
    });
}

void read_selection(const TileSource& src, std::span<const AxisSel> sel, std::span<uint8_t> out,
                    std::span<bool> mask) {
    const CompressedImageMeta& meta = *src.meta;
    const size_t naxis = meta.dims.size();
    if (sel.size() != naxis) throw common::InternalError("ZIMAGE: selection rank differs from the image's");
    for (const auto& s : sel)
        if (s.count == 0) return;
    if (meta.n_tiles() == 0) return;
    const size_t item = output_item_size(meta.zbitpix);

    // Output element strides per image axis; integer axes have none.
    std::array<uint64_t, MAX_NAXIS> out_stride{};
    uint64_t s = 1;
    for (size_t a = naxis; a-- > 0;) {
        if (sel[a].is_int) continue;
        out_stride[a] = s;
        s = common::checked_mul(s, sel[a].count, "selection size");
    }
    if (common::checked_mul(s, item, "selection size") != out.size())
        throw common::InternalError("ZIMAGE: output buffer does not match the selection");
    if (!mask.empty() && mask.size() != s) throw common::InternalError("ZIMAGE: mask does not match the selection");

    const auto range = OverlappingTileRange::make(meta.dims, meta.tile_shape, sel);
    std::array<AxisOverlap, MAX_NAXIS> ov{};

    // The tiles from `first_kept` on are the ones a least-recently-used
    // cache of this capacity still holds when the walk ends.
    const uint64_t capacity = src.cache.capacity();
    uint64_t first_kept = range.total;
    for (uint64_t held = 0; first_kept > 0;) {
        const uint64_t t = range.tile_index(first_kept - 1);
        const TileBox box = tile_origin_and_shape(t, meta.dims, meta.tile_shape);
        if (tile_overlaps(box, sel, ov)) {
            held = common::sat_add(held, common::sat_mul(box.pixel_count(), item));
            if (held > capacity) break;
        }
        --first_kept;
    }

    const SelectionWalk walk{src, sel, out, mask, std::span<const uint64_t>(out_stride.data(), naxis), item};
    if (out.size() >= kParallelMinOutputBytes && range.total >= kParallelMinTiles) {
        read_tiles_in_parallel(walk, range, first_kept);
        return;
    }
    for (uint64_t k = 0; k < range.total; ++k) {
        const uint64_t t = range.tile_index(k);
        const TileBox box = tile_origin_and_shape(t, meta.dims, meta.tile_shape);
        if (!tile_overlaps(box, sel, ov)) continue;
        const cache::SharedBytes bytes = src.tile(t, box, k >= first_kept);
        walk.place(t, box, std::span<const AxisOverlap>(ov.data(), naxis), *bytes);
    }
}

void read_compressed_image_data(const TileSource& src, std::span<uint8_t> out, std::span<bool> mask) {
    std::vector<AxisSel> all;
    for (uint64_t d : src.meta->dims) all.push_back(AxisSel{0, 1, d, false});
    read_selection(src, all, out, mask);
}

}  // namespace hdu_image_compressed
