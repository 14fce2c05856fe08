#include "hdu_image/read_batches.h"

#include "common/checked.h"

namespace hdu_image {

uint64_t row_end(const RunRow& row, uint64_t run_bytes) {
    return common::sat_add(common::sat_add(row.offset, common::sat_mul(row.count - 1, row.stride)), run_bytes);
}

std::vector<ReadBatch> batch_rows(std::span<const RunRow> rows, uint64_t run_bytes, uint64_t max_gap,
                                  uint64_t staged_bytes_per_run) {
    std::vector<ReadBatch> batches;
    for (size_t i = 0; i < rows.size(); ++i) {
        const RunRow& row = rows[i];
        if (row.count > 1 && row.stride - run_bytes > max_gap) {
            batches.push_back({i, 1, row.count, BatchRead::Apart});
            continue;
        }
        if (!batches.empty() && batches.back().how != BatchRead::Apart) {
            ReadBatch& b = batches.back();
            const uint64_t prev_end = row_end(rows[i - 1], run_bytes);
            // A row starting before the end of the one before (which a
            // selection never produces) starts a batch of its own rather
            // than reading bytes twice; so does one after a row that ends
            // past 2^64.
            if (prev_end != UINT64_MAX && row.offset >= prev_end && row.offset - prev_end <= max_gap &&
                b.runs + row.count <= kMaxRunsPerBatch &&
                row_end(row, run_bytes) - rows[b.first].offset <= kMaxJoinedSpan) {
                ++b.count;
                b.runs += row.count;
                continue;
            }
        }
        batches.push_back({i, 1, row.count, BatchRead::Single});
    }
    for (ReadBatch& b : batches) {
        if (b.how == BatchRead::Apart || b.runs == 1) continue;
        const uint64_t span = row_end(rows[b.first + b.count - 1], run_bytes) - rows[b.first].offset;
        b.how = span <= common::sat_mul(b.runs, staged_bytes_per_run) ? BatchRead::Staged : BatchRead::Scatter;
    }
    return batches;
}

}  // namespace hdu_image
