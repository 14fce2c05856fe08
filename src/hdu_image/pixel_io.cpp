#include "hdu_image/pixel_io.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/byteswap.h"
#include "common/checked.h"
#include "common/errors.h"
#include "hdu_image/read_batches.h"

namespace hdu_image {

namespace {

// Runs batched per pass: bounds the run list of a selection of millions of
// single elements (and so a staged span: at most this many runs x
// kMaxStagedBytesPerRun), and costs one extra call per pass at most.
constexpr size_t kRunsPerPass = 8192;

// Copies each run of `batch` out of `staged` (the batch's span) to `out`,
// one after the other. The usual run sizes (one element) copy as one load
// and store each.
template <size_t N>
void copy_runs_fixed(std::span<const ByteRun> runs, uint64_t base, const uint8_t* staged, uint8_t* out) {
    for (const ByteRun& r : runs) {
        std::memcpy(out, staged + (r.offset - base), N);
        out += N;
    }
}

void copy_runs_out(std::span<const ByteRun> runs, uint64_t base, const uint8_t* staged, uint8_t* out,
                   size_t run_bytes) {
    switch (run_bytes) {
        case 1: return copy_runs_fixed<1>(runs, base, staged, out);
        case 2: return copy_runs_fixed<2>(runs, base, staged, out);
        case 4: return copy_runs_fixed<4>(runs, base, staged, out);
        case 8: return copy_runs_fixed<8>(runs, base, staged, out);
        case 16: return copy_runs_fixed<16>(runs, base, staged, out);
    }
    for (const ByteRun& r : runs) {
        std::memcpy(out, staged + (r.offset - base), run_bytes);
        out += run_bytes;
    }
}

}  // namespace

void read_selection_runs(common::Storage& storage, uint64_t data_start, const SelectionRuns& plan,
                         const std::vector<AxisSlice>& key, size_t elem, std::span<uint8_t> out) {
    const uint64_t run_bytes = common::checked_mul(plan.run_len, elem, "selection run size");
    if (common::checked_mul(plan.n_runs, run_bytes, "selection size") != out.size())
        throw common::InternalError("internal error: selection of " + std::to_string(plan.n_runs) + " runs of " +
                                    std::to_string(run_bytes) + " bytes read into " +
                                    std::to_string(out.size()) + " bytes");
    std::vector<ByteRun> runs;
    runs.reserve(static_cast<size_t>(std::min<uint64_t>(plan.n_runs, kRunsPerPass)));
    std::vector<std::span<uint8_t>> buffers;
    std::vector<uint8_t> staged;
    uint8_t gap_bytes[kMaxReadThroughGap];  // every gap of a scattered batch is read here and dropped
    size_t pos = 0;                         // where the next run goes in `out`
    const auto read_runs = [&] {
        for (const ReadBatch& batch : batch_runs(runs, kMaxReadThroughGap, kMaxStagedBytesPerRun)) {
            const std::span<const ByteRun> these(runs.data() + batch.first, batch.count);
            const uint64_t at = common::checked_add(data_start, these.front().offset, "selection offset");
            const size_t bytes = batch.count * run_bytes;
            switch (batch.how) {
                case BatchRead::Single:
                    storage.read_exact_at(at, out.subspan(pos, run_bytes));
                    break;
                case BatchRead::Staged:
                    // At most kRunsPerPass x kMaxStagedBytesPerRun bytes.
                    staged.resize(static_cast<size_t>(batch_span(runs, batch)));
                    storage.read_exact_at(at, staged);
                    copy_runs_out(these, these.front().offset, staged.data(), out.data() + pos, run_bytes);
                    break;
                case BatchRead::Scatter:
                    buffers.clear();
                    for (size_t i = 0; i < these.size(); ++i) {
                        if (i > 0) {
                            const uint64_t gap = these[i].offset - (these[i - 1].offset + these[i - 1].length);
                            if (gap > 0) buffers.push_back(std::span<uint8_t>(gap_bytes, static_cast<size_t>(gap)));
                        }
                        buffers.push_back(out.subspan(pos + i * run_bytes, run_bytes));
                    }
                    storage.read_exact_vectored_at(at, buffers);
                    break;
            }
            pos += bytes;
        }
        runs.clear();
    };
    for_each_run(plan, key, [&](uint64_t off) {
        runs.push_back({common::checked_mul(off, elem, "selection offset"), run_bytes});
        if (runs.size() == kRunsPerPass) read_runs();
    });
    read_runs();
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
