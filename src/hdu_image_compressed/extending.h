// The extending() context of a compressed image: rows extended inside it
// are checked and copied into the HDU's pending buffer (so the caller may
// reuse its array), and written in tile-aligned bursts: when the buffered
// bytes pass the HDU's cap, the rows that complete the partial last tile
// row plus every whole tile row the buffer holds are written, the rest
// stays; __exit__ writes everything left.
//
// A drain that fails before the file changed (the taint flag still clear)
// puts its rows back in front of the buffer. __exit__ takes the buffer out
// before anything else, so on a tainted file it raises with the context
// closed and the file can still be closed.
//
// The context belongs to the thread that entered it: open_context reserves
// the HDU's borrow flag for that thread (hdu/buffering_context.h), so that calls of
// other threads on the HDU wait for __exit__ (ValueError kAbandonedExtending
// for them once the thread ended with the context open), while its own
// calls meet the refusals below. __exit__ may run on another thread (a
// generator resumed there, or a context its thread left open): it takes the
// reservation over first.
//
// Pure C++: no Python. The pending mutex is held only to test, open, push,
// take or put back rows; never while the extend worker runs. The waits for
// another thread's context let go of the caller's outer lock.
#pragma once

#include <cstdint>
#include <vector>

#include "hdu_image_compressed/compressed_image_hdu.h"

namespace hdu_image_compressed::extending {

inline constexpr const char* kInsideExtending =
    "operation not permitted while inside hdu.extending() context; exit the context first";
inline constexpr const char* kAlreadyExtending = "this HDU is already inside an extending() context";
inline constexpr const char* kAbandonedExtending =
    "this HDU's extending() context was left open by a thread that ended without exiting it; its rows stay "
    "buffered until that context object's __exit__() runs (on any thread) and writes them";

// Whether an extending() context is open. OsError "pending buffer lock
// poisoned".
bool is_in_context(const CompressedImageHDU& hdu);

// The bytes buffered in the open context (0 when none is open). OsError
// "pending buffer lock poisoned".
uint64_t buffered_bytes(const CompressedImageHDU& hdu);

// ValueError kInsideExtending when this thread's context is open,
// kAbandonedExtending when one whose thread ended is; nothing when none is
// or it is another running thread's (the caller's borrow then waits for
// it).
void refuse_inside_extending(const CompressedImageHDU& hdu);

// __enter__: the taint error; waits for another thread's context; then
// ValueError kAlreadyExtending when this thread's context is open,
// kAbandonedExtending when another's was left by its ended thread. Reserves the HDU's borrow flag
// for this thread.
void open_context(const CompressedImageHDU& hdu);

// Adds checked rows to the open buffer, then drains what the cap asks for.
// ValueError "the extending() context was closed at the interpreter's
// exit, ..." when the process's exit closed it meanwhile
// (hdu/buffering_context.h); RuntimeError "compressed extending(): the image's shape changed
// while rows were buffered; this batch was not buffered" when the batch's
// inner shape or type differs from the buffered ones.
void append_to_buffer(const CompressedImageHDU& hdu, PendingBuffer rows);

// __exit__, with the reservation taken over (BorrowFlag::take_reservation)
// and the HDU borrowed exclusively: writes the rest and closes the context
// (the buffer is gone whatever happens; the caller then releases the
// reservation). Nothing when no context is open.
void drain_residual_and_exit(const CompressedImageHDU& hdu);

}  // namespace hdu_image_compressed::extending
