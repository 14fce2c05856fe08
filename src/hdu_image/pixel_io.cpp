#include "hdu_image/pixel_io.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/byteswap.h"
#include "common/checked.h"
#include "common/errors.h"
#include "common/parallel_io.h"
#include "hdu_image/read_batches.h"

namespace hdu_image {

namespace {

// Rows batched per pass: bounds the row list of a selection of millions of
// rows, and costs one extra call per pass at most.
constexpr size_t kRowsPerPass = 4096;

// Copies the `count` runs of N bytes `stride` bytes apart from `from` to
// `out`, one after the other, each reversed with `Swap`: the usual runs (one
// element) copy, and turn to native order, as one load and store each.
template <class T, bool Swap>
uint8_t* copy_strided_fixed(const uint8_t* from, uint64_t stride, uint64_t count, uint8_t* out) {
    for (uint64_t k = 0; k < count; ++k, from += stride, out += sizeof(T)) {
        T v;
        std::memcpy(&v, from, sizeof(T));
        if constexpr (Swap) {
            if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
            if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
            if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
        }
        std::memcpy(out, &v, sizeof(T));
    }
    return out;
}

// As copy_strided_fixed for runs of `run_bytes`; with swap_elem > 1, every
// element is put into native order too.
uint8_t* copy_strided(const uint8_t* from, uint64_t stride, uint64_t count, size_t run_bytes, size_t swap_elem,
                      uint8_t* out) {
    const bool swap = swap_elem > 1;
    if (!swap || swap_elem == run_bytes) {
        switch (run_bytes) {
            case 1: return copy_strided_fixed<uint8_t, false>(from, stride, count, out);
            case 2: return swap ? copy_strided_fixed<uint16_t, true>(from, stride, count, out)
                                : copy_strided_fixed<uint16_t, false>(from, stride, count, out);
            case 4: return swap ? copy_strided_fixed<uint32_t, true>(from, stride, count, out)
                                : copy_strided_fixed<uint32_t, false>(from, stride, count, out);
            case 8: return swap ? copy_strided_fixed<uint64_t, true>(from, stride, count, out)
                                : copy_strided_fixed<uint64_t, false>(from, stride, count, out);
        }
    }
    uint8_t* const start = out;
    for (uint64_t k = 0; k < count; ++k, from += stride, out += run_bytes) std::memcpy(out, from, run_bytes);
    if (swap) common::byteswap_in_place(start, static_cast<size_t>(out - start), swap_elem);
    return out;
}

}  // namespace

void read_selection_runs(const common::Storage& storage, uint64_t data_start, const SelectionRuns& plan,
                         const std::vector<AxisSlice>& key, size_t elem, std::span<uint8_t> out, size_t swap_elem) {
    const uint64_t run_bytes = common::checked_mul(plan.run_len, elem, "selection run size");
    if (common::checked_mul(plan.n_runs, run_bytes, "selection size") != out.size())
        throw common::InternalError("internal error: selection of " + std::to_string(plan.n_runs) + " runs of " +
                                    std::to_string(run_bytes) + " bytes read into " +
                                    std::to_string(out.size()) + " bytes");
    std::vector<RunRow> rows;
    std::vector<std::span<uint8_t>> buffers;
    std::vector<uint8_t> staged;
    uint8_t gap_bytes[kMaxReadThroughGap];  // every gap of a scattered batch is read here and dropped
    size_t pos = 0;                         // where the next run goes in `out`
    const auto read_rows = [&] {
        for (const ReadBatch& batch : batch_rows(rows, run_bytes, kMaxReadThroughGap, kMaxStagedBytesPerRun)) {
            const std::span<const RunRow> these(rows.data() + batch.first, batch.count);
            const uint64_t base = these.front().offset;
            const uint64_t at = common::checked_add(data_start, base, "selection offset");
            switch (batch.how) {
                case BatchRead::Single:
                    // A contiguous selection: read (and swapped) in pieces
                    // on a few threads when large, like a whole read.
                    common::read_exact_at_parallel(storage, at, out.subspan(pos, run_bytes), swap_elem);
                    break;
                case BatchRead::Apart:
                    for (uint64_t k = 0; k < batch.runs; ++k)
                        storage.read_exact_at(common::checked_add(at, k * these.front().stride, "selection offset"),
                                              out.subspan(pos + k * run_bytes, run_bytes));
                    break;
                case BatchRead::Staged: {
                    // At most kMaxRunsPerBatch x kMaxStagedBytesPerRun bytes.
                    staged.resize(static_cast<size_t>(row_end(these.back(), run_bytes) - base));
                    storage.read_exact_at(at, staged);
                    uint8_t* to = out.data() + pos;
                    for (const RunRow& row : these)
                        to = copy_strided(staged.data() + (row.offset - base), row.stride, row.count, run_bytes,
                                          swap_elem, to);
                    break;
                }
                case BatchRead::Scatter: {
                    buffers.clear();
                    uint64_t next = base;  // file offset the next buffer starts at
                    size_t to = pos;
                    for (const RunRow& row : these) {
                        for (uint64_t k = 0, off = row.offset; k < row.count; ++k, off += row.stride) {
                            if (off > next)
                                buffers.push_back(std::span<uint8_t>(gap_bytes, static_cast<size_t>(off - next)));
                            buffers.push_back(out.subspan(to, run_bytes));
                            to += run_bytes;
                            next = off + run_bytes;
                        }
                    }
                    storage.read_exact_vectored_at(at, buffers);
                    break;
                }
            }
            const size_t bytes = static_cast<size_t>(batch.runs * run_bytes);
            // Turned into native order while still in cache (a staged or
            // single one already is).
            if (swap_elem > 1 && (batch.how == BatchRead::Apart || batch.how == BatchRead::Scatter))
                common::byteswap_in_place(out.data() + pos, bytes, swap_elem);
            pos += bytes;
        }
        rows.clear();
    };
    const auto add_row = [&](RunRow row) {
        rows.push_back(row);
        if (rows.size() == kRowsPerPass) read_rows();
    };
    const size_t ndim = key.size();
    if (ndim > 0 && plan.split == ndim) {
        // Stepped along the last axis: one row per index of the other axes,
        // cut into pieces of at most kMaxRunsPerBatch elements.
        const AxisSlice& last = key.back();
        const uint64_t stride = common::checked_mul(last.step, elem, "selection step");
        SelectionRuns outer = plan;
        outer.split = ndim - 1;
        outer.base = last.start;
        outer.n_runs = 1;
        for (size_t a = 0; a + 1 < ndim; ++a) outer.n_runs *= key[a].count;
        for_each_run(outer, key, [&](uint64_t off) {
            uint64_t at = common::checked_mul(off, elem, "selection offset");
            for (uint64_t done = 0; done < last.count;) {
                const uint64_t n = std::min(last.count - done, kMaxRunsPerBatch);
                add_row({at, n, stride});
                done += n;
                at += n * stride;
            }
        });
    } else {
        for_each_run(plan, key, [&](uint64_t off) {
            add_row({common::checked_mul(off, elem, "selection offset"), 1, run_bytes});
        });
    }
    read_rows();
}

void write_box_strips(common::Storage& storage, uint64_t data_start, const std::vector<uint64_t>& hdu_shape,
                      const std::vector<uint64_t>& data_shape, const std::vector<uint64_t>& start,
                      const StripLayout& layout, size_t elem, std::span<const uint8_t> src, bool swap,
                      std::span<uint8_t> scratch) {
    const size_t strip_bytes = static_cast<size_t>(layout.strip_len) * elem;
    // Whole elements per scratch chunk.
    const size_t chunk = swap ? std::max<size_t>(elem, scratch.size() / elem * elem) : 0;
    for_each_strip(layout, hdu_shape, data_shape, start, [&](uint64_t hoff, uint64_t doff) {
        const uint64_t at = data_start + hoff * elem;
        auto strip = src.subspan(static_cast<size_t>(doff) * elem, strip_bytes);
        if (!swap) {
            storage.write_all_at(at, strip);
            return;
        }
        for (size_t done = 0; done < strip_bytes;) {
            size_t n = std::min(chunk, strip_bytes - done);
            std::memcpy(scratch.data(), strip.data() + done, n);
            common::byteswap_in_place(scratch.data(), n, elem);
            storage.write_all_at(at + done, scratch.first(n));
            done += n;
        }
    });
}

}  // namespace hdu_image
