#include "hdu_image/read_batches.h"

#include "common/checked.h"

namespace hdu_image {

uint64_t batch_span(std::span<const ByteRun> runs, const ReadBatch& batch) {
    const ByteRun& first = runs[batch.first];
    const ByteRun& last = runs[batch.first + batch.count - 1];
    return common::checked_add(last.offset, last.length, "selection run end") - first.offset;
}

std::vector<ReadBatch> batch_runs(std::span<const ByteRun> runs, uint64_t max_gap,
                                  uint64_t staged_bytes_per_run) {
    std::vector<ReadBatch> batches;
    for (size_t i = 0; i < runs.size(); ++i) {
        if (i > 0) {
            const ByteRun& prev = runs[i - 1];
            const auto prev_end = common::add_u64(prev.offset, prev.length);
            // A run before the end of the one before it (which a selection
            // never produces) starts a batch of its own rather than reading
            // bytes twice.
            if (prev_end && runs[i].offset >= *prev_end && runs[i].offset - *prev_end <= max_gap) {
                ++batches.back().count;
                continue;
            }
        }
        batches.push_back({i, 1, BatchRead::Single});
    }
    for (ReadBatch& b : batches) {
        if (b.count == 1) continue;
        const uint64_t staged_limit = common::sat_mul(b.count, staged_bytes_per_run);
        b.how = batch_span(runs, b) <= staged_limit ? BatchRead::Staged : BatchRead::Scatter;
    }
    return batches;
}

}  // namespace hdu_image
