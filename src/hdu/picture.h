// Whether an object's picture of one HDU still holds (common/change_log.h).
//
// An object other than the file's writer in the process that opened it (a
// second object opened "r", any object a forked child inherited) keeps the
// picture of the file it was given: where the HDUs lie, what their headers
// say. Before it reads an HDU's header or bytes, or overwrites its bytes in
// place, it checks that picture against the file's change log: the HDU must
// lie wholly below every byte the writer changed since, the object's
// opener must still hold the file open (an inherited copy), and no writer
// may have died part-way through a change. Otherwise OsError, before any
// byte is read or written, saying what happened and to open the file
// again.
//
// Pure C++, no Python. Lock order: the object's mutation lock, then a use
// hold, then card, storage and layout locks.
#pragma once

#include "common/change_log.h"
#include "common/layout.h"
#include "hdu/hdu.h"

namespace hdu {

// False when `files`'s picture is sure to be current: the object is not
// watched, or it is one of this process's own and the file's log counts
// no change since the picture (a broken log counts one more): two loads,
// on the path of every call.
inline bool picture_may_be_stale(const FileHandles& files) {
    if (!files.mutation || !files.mutation->watched()) return false;
    const common::MutationLock& m = *files.mutation;
    return !m.opened_here() || m.log->count() > m.picture.load(std::memory_order_acquire);
}

// The check of a header read (lock-free): OsError as above when `files` is
// watched and its picture of the HDU at `offsets`, whose header is
// `cards`, no longer holds. Takes the layout lock only to name the HDU in
// the refusal. Nothing for an object that is not watched.
void require_current_picture_slow(const FileHandles& files, const common::HduOffsets& offsets, const Cards& cards);
inline void require_current_picture(const FileHandles& files, const common::HduOffsets& offsets, const Cards& cards) {
    if (picture_may_be_stale(files)) require_current_picture_slow(files, offsets, cards);
}

// The hold of a read or an in-place write of `h`'s bytes: the same check,
// made under the file's change lock, then a use slot held until the hold
// ends, which any change of the file waits for. Empty for an object that
// is not watched. Call with the object's mutation lock held (shared or
// not) and no card, storage or layout lock.
common::UseHold hold_use(const HDU& h);

}  // namespace hdu
