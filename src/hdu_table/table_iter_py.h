// TableIter: the Python iterator over the rows, or chunks of rows, of any
// table HDU. It never touches the file: every fetch calls the HDU object's
// own `read` by name (rows=slice(lo, hi, 1), columns= when given, scale=),
// so the same iterator serves the binary, ASCII and compressed tables.
//
// Thread-safety: `borrow` guards each Python call (exclusive for __next__,
// shared for __len__); the reads take their own locks. Calls Python.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "common/sync.h"

namespace hdu_table::iter {

// Row-mode reads fetch about this many bytes of records per call.
inline constexpr uint64_t kRowModeBytes = 8388608;

struct TableIter {
    bool chunked = false;
    uint64_t chunksize = 0;
    nanobind::object hdu;
    uint64_t nrows = 0;  // len(hdu) when the iterator was made
    uint64_t pos = 0;    // first row not yet read
    uint64_t batch = 1;  // rows per read
    std::optional<nanobind::object> columns;
    nanobind::object buffer;  // row mode: the last batch
    uint64_t buf_len = 0;
    uint64_t buf_idx = 0;
    bool scale = true;
    mutable common::BorrowFlag borrow{common::BorrowRank::kHandle};

    // hdu.read(rows=slice(lo, hi, 1)[, columns=...], scale=...). Errors of
    // `read` propagate unchanged.
    nanobind::object read_slice(uint64_t lo, uint64_t hi) const;
    // The next chunk or record; throws nanobind::stop_iteration at the end.
    // A failing read leaves the iterator unchanged (the next call retries).
    nanobind::object next();
    // Chunks left (chunk mode) or rows left (row mode).
    uint64_t remaining() const;
};

// ValueError for a chunk size of 0; len(hdu) and (row mode) hdu.dtype.itemsize
// errors propagate.
std::unique_ptr<TableIter> make_table_iter(nanobind::handle hdu, std::optional<uint64_t> chunksize,
                                           std::optional<nanobind::object> columns, bool scale);

// A new Python TableIter object owning `it`.
nanobind::object into_pyobject(std::unique_ptr<TableIter> it);

}  // namespace hdu_table::iter
