// Which runs of a selection share one system call, and how it reads them.
// Pure: no locks, no I/O, no Python.
//
// A vectored read fills several buffers from ONE contiguous stretch of the
// file; it cannot skip the bytes between two runs. So runs are read
// together only when the bytes between them are few: reading a small gap
// costs less than the system call it saves, a large one more. Each buffer
// of a vectored read also costs the system tens of nanoseconds, as much as
// copying a few hundred bytes; so where runs lie only a few bytes apart
// (a selection with a step along its last axis), the batch's span is read
// whole into a staging buffer and the runs copied out of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hdu_image {

// Gaps of at most this many bytes are read through rather than skipped
// (about one page: copying it costs about what one more call costs).
inline constexpr uint64_t kMaxReadThroughGap = 4096;
// A batch whose span averages at most this many bytes per run is staged.
inline constexpr uint64_t kMaxStagedBytesPerRun = 512;
// No batch holds more runs than this: bounds a staged span (to this many
// runs x kMaxStagedBytesPerRun) and the buffers of a vectored read.
inline constexpr uint64_t kMaxRunsPerBatch = 8192;
// Rows join a batch only while its span stays within this many bytes, so
// that what a batch read is still in cache when it is turned into native
// order.
inline constexpr uint64_t kMaxJoinedSpan = uint64_t{1} << 20;

// `count` runs of the same length, `stride` bytes apart (stride >= the run
// length when count > 1), the first at `offset` from the start of the data
// unit: one run, or the elements of a selection stepped along its last
// axis within one row.
struct RunRow {
    uint64_t offset = 0;
    uint64_t count = 1;
    uint64_t stride = 0;
};

enum class BatchRead {
    Single,   // one run: one plain read
    Apart,    // one row whose runs lie far apart: one plain read per run
    Scatter,  // one vectored read: the runs in place, each gap into scratch
    Staged,   // one plain read of the whole span, the runs copied out of it
};

// Rows [first, first + count) holding `runs` runs in all, read from
// rows[first].offset to the end of the last run (the batch's span).
struct ReadBatch {
    size_t first = 0;
    size_t count = 0;
    uint64_t runs = 0;
    BatchRead how = BatchRead::Single;
    bool operator==(const ReadBatch&) const = default;
};

// Splits `rows` of runs of `run_bytes` bytes (in file order, none starting
// before the end of the one before, none holding more than
// kMaxRunsPerBatch runs) into consecutive batches. A row whose runs lie
// more than `max_gap` bytes apart is a batch of its own, Apart. Otherwise a
// row joins the batch of the row before it when it starts at most
// `max_gap` bytes after that row's last run and the batch stays within
// kMaxRunsPerBatch runs and kMaxJoinedSpan bytes. A batch of one run is Single; of several, Staged
// when its span is at most `staged_bytes_per_run` x runs bytes, else
// Scatter.
std::vector<ReadBatch> batch_rows(std::span<const RunRow> rows, uint64_t run_bytes, uint64_t max_gap,
                                  uint64_t staged_bytes_per_run);

// One past the last byte of a row's last run (saturating at 2^64 - 1).
uint64_t row_end(const RunRow& row, uint64_t run_bytes);

}  // namespace hdu_image
