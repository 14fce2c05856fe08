// The gzip write-back of a writable .gz file held in memory (the
// Python-side callers; the file work itself is in gz_writeback.h).
#pragma once

#include <optional>
#include <string>

#include "common/storage.h"
#include "hdu/hdu.h"
#include "fits/gz_writeback.h"

namespace fits {

struct FITS;

// close(): writes the image that close() took out of the slot back to disk
// when it is dirty, with the interpreter lock released (durably, as every
// write-back: the new file and its directory fsynced), and drops the
// writer's lock on the file. A tainted file: the image is discarded, the
// lock dropped and the taint refusal raised. A failed write-back puts the
// storage back into the slot (the object stays open, dirty and locked, so
// close() or sync() may try again) and raises OsError "Failed to write
// gzipped file '{}': {}". Caller holds no engine lock.
void gz_close_writeback(FITS& f, common::Storage taken);
// sync(): refuses a tainted file first; then, with the interpreter lock
// released, copies a dirty image and marks it clean under the storage lock
// and writes the copy back. On failure the image is marked dirty again and
// OsError "Failed to sync gzipped file '{}': {}" is raised. The writer's
// lock moves to the new file. Caller holds no engine lock.
void gz_sync_writeback(FITS& f);
// Destruction of a FITS object with write-back: a dirty, untainted image is
// written back with the interpreter lock held; a failure is reported through
// sys.unraisablehook. Caller holds the interpreter lock.
void gz_drop_writeback(FITS& f) noexcept;

// The objects with write-back still open at the process's exit: a thread
// that the exit stops (common/exit_drain.h) may hold them for good, and the
// drop that would write them back then never comes. Registered once open,
// dropped from the list by ~FITS. Thread-safe.
void track_gz_writeback(FITS* f);
void untrack_gz_writeback(FITS* f) noexcept;
// At the exit, once the calls under way have finished: writes back every
// such object's changed, untainted image as sync() does, reporting a failure
// through sys.unraisablehook; the drop then finds nothing left to write. In
// a forked child, the objects the parent opened are left to the parent, and
// so are their drops (~FITS). Caller holds the interpreter lock and no engine lock.
void write_back_gz_files_at_exit() noexcept;

// The file's mutation lock for a snapshot of the whole file (to_bytes, the
// write-back, close): held, a snapshot never sees a change half done.
// Empty when the lock is poisoned: the snapshot goes on without it, so that
// close() always closes. Call with the interpreter lock released where the
// caller can (a destructor cannot).
std::optional<common::PoisonMutex::Guard> lock_for_snapshot(const hdu::FileHandles& files);

// A local .gz opened "r" and changed: UserWarning "changes to '{path}' were
// not written back: it was opened with mode "r"; open it with mode "r+" to
// keep them". At close (`raise_errors`): a warning turned into an error
// propagates. At drop: reported through sys.unraisablehook. Needs the
// interpreter lock.
void warn_unsaved_gz_changes(const FITS& f, bool raise_errors);
// The drop of such an object: warns when its image is still open and dirty.
void gz_drop_read_only(FITS& f) noexcept;

}  // namespace fits
