// The byte side of the heap pass: the queued variable-length cells are
// validated, sorted by heap offset and fetched with few coalesced reads.
//
// Every descriptor is checked before the first heap read and before any
// buffer is sized: negative values, a byte length that overflows, and a
// non-empty cell reaching past the heap (the end of the data unit, NAXIS1 x
// NAXIS2 + PCOUNT) or past the end of the file are refused with OsError.
// Zero-length cells read nothing, wherever they point.
//
// Pure C++ (no Python). Locks: the constructor and each span read take the
// storage lock briefly and release it before returning, so values may be
// built (with Python) between reads. One HeapReader belongs to one caller.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/layout.h"
#include "common/storage.h"
#include "hdu_table/run_pass.h"

namespace hdu_table::read {

// Spans grow by following cells while they end within this many bytes of
// the span's start.
inline constexpr uint64_t kHeapSpanBytes = 1u << 20;

class HeapReader {
public:
    // `letters[c]` is the inner letter of selected column c (only the
    // columns named by queued cells are consulted). `theap` and `data_size`
    // are the TableMeta fields. Errors: OsError "file is closed", OsError
    // for a negative descriptor ("variable cell descriptor (nelements={},
    // heap_offset={}) has negative values") or one reaching past the heap
    // or the file.
    HeapReader(const common::SharedStorage& storage, const common::SharedOffsets& offsets, uint64_t theap,
               uint64_t data_size, std::vector<VarCell> cells, const std::vector<char>& letters);

    size_t size() const { return order_.size(); }
    // The k-th cell in heap order (by offset, queue order among equals).
    const VarCell& cell(size_t k) const { return cells_[order_[k]]; }
    // Its bytes; valid until the next call. May read a new span under the
    // storage lock (OsError "file is closed" or the I/O text on failure).
    std::span<const uint8_t> bytes(size_t k);

private:
    void read_span(uint64_t start, uint64_t end);

    common::SharedStorage storage_;
    common::SharedOffsets offsets_;
    uint64_t theap_;
    std::vector<VarCell> cells_;
    std::vector<uint64_t> lengths_;  // per queued cell
    std::vector<size_t> order_;
    std::vector<uint8_t> buf_;
    uint64_t buf_start_ = 0;
    bool buf_valid_ = false;
};

}  // namespace hdu_table::read
