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

// A run of file bytes, offset from the start of the data unit.
struct ByteRun {
    uint64_t offset = 0;
    uint64_t length = 0;
};

enum class BatchRead {
    Single,   // one run: one plain read
    Scatter,  // one vectored read: the runs in place, each gap into scratch
    Staged,   // one plain read of the whole span, the runs copied out of it
};

// Runs [first, first + count), read from runs[first].offset to the end of
// the last one (the batch's span).
struct ReadBatch {
    size_t first = 0;
    size_t count = 0;
    BatchRead how = BatchRead::Single;
    bool operator==(const ReadBatch&) const = default;
};

// Splits `runs` (in file order, none overlapping the one before) into
// consecutive batches: a run joins the batch of the run before it when it
// starts at most `max_gap` bytes after that run's end. Every run is in
// exactly one batch, in order. A batch of several runs is Staged when its
// span is at most `staged_bytes_per_run` x count bytes, else Scatter.
std::vector<ReadBatch> batch_runs(std::span<const ByteRun> runs, uint64_t max_gap,
                                  uint64_t staged_bytes_per_run);

// The bytes from the first run's offset to the end of the last one.
uint64_t batch_span(std::span<const ByteRun> runs, const ReadBatch& batch);

}  // namespace hdu_image
