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
// The context belongs to the thread that entered it: __enter__ reserves the
// HDU's borrow flag for that thread (hdu/buffering_context.h), so that calls of
// other threads on the HDU wait for __exit__ (ValueError kAbandonedAppending
// for them once the thread ended with the context open), while its own
// calls meet the refusals below. __exit__ may run on another thread (a
// generator resumed there, or a context its thread left open): it takes the
// reservation over first.
//
// Pure C++: no Python. The pending mutex is held only to test, open, push,
// take or put back rows; never while the append worker runs. The waits for
// another thread's context let go of the caller's outer lock.
#pragma once

#include <cstdint>
#include <vector>

#include "hdu_table/columns.h"
#include "hdu_table_compressed/compressed_table_hdu.h"
#include "hdu_table_compressed/encoded_rows.h"

namespace hdu_table_compressed {

inline constexpr const char* kInsideAppending =
    "operation not permitted while inside hdu.appending() context; exit the context first";
inline constexpr const char* kAlreadyAppending = "this HDU is already inside an appending() context";
inline constexpr const char* kAbandonedAppending =
    "this HDU's appending() context was left open by a thread that ended without exiting it; its rows stay "
    "buffered until that context object's __exit__() runs (on any thread) and writes them";

// Whether an appending() context is open. OsError "pending buffer lock
// poisoned".
bool is_in_context(const CompressedTableHDU& hdu);

// ValueError kInsideAppending when this thread's context is open,
// kAbandonedAppending when one whose thread ended is; nothing when none is
// or it is another running thread's (the caller's borrow then waits for
// it).
void refuse_inside_appending(const CompressedTableHDU& hdu);

// __enter__: the taint error; waits for another thread's context; then
// ValueError kAlreadyAppending when this thread's context is open,
// kAbandonedAppending when another's was left by its ended thread. Reserves the HDU's borrow flag
// for this thread.
void open_append_context(const CompressedTableHDU& hdu);

// Adds encoded rows (against `columns`) to the open buffer, then drains
// what the cap asks for. ValueError "the appending() context was closed at
// the interpreter's exit, ..." when the process's exit closed it meanwhile
// (hdu/buffering_context.h).
void buffer_rows(const CompressedTableHDU& hdu, const std::vector<hdu_table::columns::Column>& columns,
                 EncodedRows rows);

// Bytes the open buffer holds (0 when no context is open): what a drain
// or __exit__ would encode.
uint64_t buffered_bytes(const CompressedTableHDU& hdu);

// Rows a drain writes: the `a` rows completing the partial last tile of a
// table of `on_disk` rows in tiles of `z`, plus every whole tile after
// them among the `buffered` rows; 0 when they cannot complete it.
uint64_t aligned_drain_rows(uint64_t on_disk, uint64_t z, uint64_t buffered);

// __exit__, with the reservation taken over (BorrowFlag::take_reservation)
// and the HDU borrowed exclusively: appends the rest and closes the context
// (the buffer is gone whatever happens; the caller then releases the
// reservation). Nothing when no context is open.
void close_append_context(const CompressedTableHDU& hdu);

}  // namespace hdu_table_compressed
