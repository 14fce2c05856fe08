// The appending() context of a compressed table: rows appended inside it
// are checked, encoded and copied into the HDU's pending buffer (so the
// caller's arrays may change afterwards), and written in tile-aligned
// bursts: when the buffered bytes pass the HDU's cap, the rows that
// complete the partial last tile plus every whole tile the buffer holds
// are appended, the rest stays; __exit__ appends everything left.
//
// A drain that fails before the file changed (the taint flag still clear)
// puts its rows back in front of the buffer; once the file is tainted the
// rows are lost with it. __exit__ on a tainted file removes the buffer
// before it raises, so the file can be closed.
//
// Pure C++: no Python. The pending mutex is held only to test, open, push,
// take or put back rows; never while the append worker runs.
#pragma once

#include <cstdint>
#include <vector>

#include "hdu_table/columns.h"
#include "hdu_table_compressed/compressed_table_hdu.h"
#include "hdu_table_compressed/encoded_rows.h"

namespace hdu_table_compressed {

inline constexpr const char* kInsideAppending =
    "operation not permitted while inside hdu.appending() context; exit the context first";

// Whether an appending() context is open. OsError "pending buffer lock
// poisoned".
bool is_in_context(const CompressedTableHDU& hdu);

// ValueError kInsideAppending when a context is open.
void refuse_inside_appending(const CompressedTableHDU& hdu);

// __enter__: the taint error; ValueError "this HDU is already inside an
// appending() context".
void open_append_context(const CompressedTableHDU& hdu);

// Adds encoded rows (against `columns`) to the open buffer, then drains
// what the cap asks for. ValueError "internal: append_to_buffer called
// outside appending() context" when the context closed meanwhile.
void buffer_rows(const CompressedTableHDU& hdu, const std::vector<hdu_table::columns::Column>& columns,
                 EncodedRows rows);

// Bytes the open buffer holds (0 when no context is open): what a drain
// or __exit__ would encode.
uint64_t buffered_bytes(const CompressedTableHDU& hdu);

// Rows a drain writes: the `a` rows completing the partial last tile of a
// table of `on_disk` rows in tiles of `z`, plus every whole tile after
// them among the `buffered` rows; 0 when they cannot complete it.
uint64_t aligned_drain_rows(uint64_t on_disk, uint64_t z, uint64_t buffered);

// __exit__: appends the rest and closes the context (the buffer is gone
// whatever happens). Nothing when no context is open.
void close_append_context(const CompressedTableHDU& hdu);

}  // namespace hdu_table_compressed
