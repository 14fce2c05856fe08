// Pixel I/O kernels: move the bytes of a selection or a box between the
// data unit and a caller's buffer. Pure C++, no Python; the caller holds
// the storage lock for the whole call and has checked, before locking,
// that every offset fits (data start + data bytes computed with checked
// arithmetic) and that the buffers have the sizes stated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/storage.h"
#include "hdu_image/selection.h"

namespace hdu_image {

// Reads run after run of `plan` into `out` (exactly n_runs x run_len x
// elem bytes, else InternalError), in big-endian file order, or with
// swap_elem > 1 every element put into native order batch by batch. Runs close
// together in the file share one read (read_batches.h: a vectored read, or
// one read of their span when they lie only a few bytes apart); the others
// take one read each, and a contiguous selection one read. OsError
// with the system's text, or "failed to fill whole buffer" past the end of
// the file; `out` then holds some of the runs.
void read_selection_runs(const common::Storage& storage, uint64_t data_start, const SelectionRuns& plan,
                         const std::vector<AxisSlice>& key, size_t elem, std::span<uint8_t> out,
                         size_t swap_elem = 0);


// Pixel writes go only into a data unit the file holds whole: writing into
// one that runs past the end of the file (a damaged file, whose header may
// declare any size) would grow the file to a length that is no whole
// number of blocks, or to whatever size the header claims. Writers check
// with storage.require_extent(data_end, kImageDataUnit) under the storage
// lock: OsError "image data unit ends at byte {E}, past the end of the file
// ({L} bytes)".
inline constexpr const char* kImageDataUnit = "image data unit";

// Writes the strips of a box write from `src` (the whole C-ordered box,
// product(data_shape) x elem bytes). With `swap`, each strip goes out
// through `scratch` (at least one element long) in chunks of whole
// elements, byte-swapped there; otherwise straight from `src`. OsError on a failed write; strips
// written before it stay written.
void write_box_strips(common::Storage& storage, uint64_t data_start, const std::vector<uint64_t>& hdu_shape,
                      const std::vector<uint64_t>& data_shape, const std::vector<uint64_t>& start,
                      const StripLayout& layout, size_t elem, std::span<const uint8_t> src, bool swap,
                      std::span<uint8_t> scratch);

}  // namespace hdu_image
