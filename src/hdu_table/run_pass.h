// The run pass of a table read: the selected rows are read from the file in
// batches of max(1, 256 KiB / row width) rows into one reusable buffer and
// converted straight into the caller's output buffer; variable-length
// descriptors met on the way are queued for the heap pass (heap_spans.h).
//
// Pure C++ (no Python). The output buffers are raw memory the caller has
// already allocated and acquired. Locks: each function takes the storage
// lock itself (common::lock_file) and releases it before returning or
// throwing; the data start is read from the HDU's offsets under that lock.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/layout.h"
#include "common/storage.h"
#include "hdu_table/cell_convert.h"
#include "hdu_table/selection.h"

namespace hdu_table::read {

// One queued variable-length cell.
struct VarCell {
    uint64_t out_row;  // result position
    uint64_t column;   // index among the read's selected columns
    int64_t nelem;
    int64_t offset;
};

// (element count, heap offset) of a P (2 x big-endian uint32, zero-extended:
// heaps past 2 GiB stay readable) or Q (2 x big-endian int64, negative values
// refused by the heap pass) descriptor. InternalError for another kind or too
// few bytes.
std::pair<int64_t, int64_t> read_descriptor(char kind, std::span<const uint8_t> bytes);

// THEAP when present and positive; otherwise NAXIS1 x NAXIS2 (each 0 when
// negative, 0 when either is absent), saturating.
uint64_t heap_base_in_data(const common::Cards& cards);

// A variable-length column of the pass.
struct VarColumnRef {
    uint64_t column;      // index among the selected columns
    uint64_t src_offset;  // descriptor offset in the stored row
    char kind;            // 'P' or 'Q'
};

// Everything the pass writes, per batch.
struct PassSetup {
    uint64_t row_width = 0;
    std::vector<CellOp> ops;        // fixed columns, in selected order
    std::vector<MaskOp> masks;      // columns with TNULL (when masks were asked for)
    std::vector<VarColumnRef> vars; // variable-length columns, in selected order
    uint8_t* out = nullptr;
    uint64_t itemsize = 0;          // output record bytes
    uint8_t* mask = nullptr;
    uint64_t mask_itemsize = 0;
};

// Rows per batch: max(1, 256 KiB / row_width).
uint64_t rows_per_batch(uint64_t row_width);

// Bounds a read before its output is allocated: the first `rows_end` rows
// must lie inside the file. OsError "file is closed", or the cut-short
// OsError of hdu::require_readable naming HDU `hdu_index` when the file is
// shorter than the table claims. Takes the storage lock briefly.
void ensure_rows_in_file(const common::SharedStorage& storage, const common::HduOffsets& offsets,
                         uint64_t hdu_index, uint64_t row_width, uint64_t rows_end);

// The run pass. Holds the storage lock for the whole pass. Errors:
// OsError "file is closed", OsError with the I/O text (short reads
// included), ValueError for a non-ASCII A cell (the first in row order).
// Queued cells are appended to `queue` row by row, columns in selected order.
void process_runs(const common::SharedStorage& storage, const common::HduOffsets& offsets, const Plan& plan,
                  const PassSetup& setup, std::vector<VarCell>& queue);

}  // namespace hdu_table::read
