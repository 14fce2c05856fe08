// The byte side of the heap pass: the queued variable-length cells are
// validated, sorted by heap offset and fetched with few coalesced reads,
// all of them before the first value is built, so that the whole fetch can
// run with the interpreter lock released (read_engine_py.h).
//
// Every descriptor is checked before the first heap read and before any
// buffer is sized: negative values, a byte length that overflows, and a
// non-empty cell reaching past the heap (the end of the data unit, NAXIS1 x
// NAXIS2 + PCOUNT) or past the end of the file are refused with OsError.
// Zero-length cells read nothing, wherever they point.
//
// Memory: the fetch holds the union of the cells' byte ranges (plus gaps
// of at most kHeapGapBytes between them), never a copy per cell: many cells
// naming the same bytes cost those bytes once, and the whole stays within
// the heap, so within the file.
//
// Pure C++ (no Python). Locks: the constructor and each span read of
// fetch() take the storage lock briefly and release it before returning.
// One HeapReader belongs to one caller.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/layout.h"
#include "common/storage.h"
#include "hdu_table/run_pass.h"

namespace hdu_table::read {

// Two cells whose byte ranges are at most this far apart are read in one
// span (the bytes between them are read and kept too).
inline constexpr uint64_t kHeapGapBytes = 64u << 10;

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

    // The bytes fetch() reads and keeps.
    uint64_t fetch_bytes() const { return total_; }
    // Reads every span, each under the storage lock (OsError "file is
    // closed" or the I/O text on failure). Call once, before bytes().
    void fetch();
    bool fetched() const { return fetched_; }
    // The k-th cell's bytes, valid while the reader lives (after fetch()).
    std::span<const uint8_t> bytes(size_t k) const;

private:
    struct Span {
        uint64_t start;  // heap offset
        uint64_t end;
        uint64_t at;     // position in buf_
    };

    common::SharedStorage storage_;
    common::SharedOffsets offsets_;
    uint64_t theap_;
    std::vector<VarCell> cells_;
    std::vector<uint64_t> lengths_;  // per queued cell
    std::vector<uint64_t> place_;    // per queued cell: its first byte in buf_
    std::vector<size_t> order_;
    std::vector<Span> spans_;
    uint64_t total_ = 0;
    std::vector<uint8_t> buf_;
    bool fetched_ = false;
};

}  // namespace hdu_table::read
