// Writing a changed in-memory .gz image back to disk. Pure C++ (no Python,
// no engine locks): the Python-side callers (close, sync, drop) live in
// gz_writeback_py.cpp and serialise the write-backs of one FITS object.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/file_lock.h"
#include "common/storage.h"

namespace fits {

// Process-wide counter of temporary names; each write-back that gets past
// the path check takes the next value (and another one per name clash).
extern std::atomic<uint64_t> GZ_TMP_COUNTER;

// The path a .gz file is written back to, fixed when the file is opened:
// its directory made absolute (symbolic links in it resolved) and its last
// component kept as given, so a later chdir cannot redirect the write-back
// and a target that is itself a symbolic link is replaced, not followed.
std::string resolve_writeback_target(const std::string& filename);

// Where the temporary file of a write-back to `path` goes: the directory
// ("." when the path has none) and the file name. nullopt when the path has
// no file name (empty, a root, ending in "..").
struct WritebackPaths {
    std::string dir;
    std::string name;
};
std::optional<WritebackPaths> split_writeback_path(const std::string& path);

// "{dir}/.{name}.skyloom-tmp.{pid}.{counter}".
std::string writeback_temp_path(const WritebackPaths& p, uint64_t pid, uint64_t counter);

// Compresses `bytes` as one gzip member at level 6 straight into a new
// temporary file beside `path` (created O_CREAT|O_EXCL|O_NOFOLLOW; on a name
// clash the next counter value is taken), gives it the permission bits of
// the file it replaces (0o666 less the umask when there is none), fsyncs and
// closes it (a failed close is a failure: a network file system reports
// delayed write errors there), renames it over `path` and fsyncs the
// directory, so that the rename survives a power loss (a directory that
// cannot be opened or synced is no error: the rename has happened). Returns
// nullopt on success, else the error text ("invalid .gz path '{}'" or the
// operating system's message); on failure the temporary file is removed and
// `path` is left as it was. A
// temporary file still there when the process exits (its thread stopped at
// the interpreter's exit) is removed then, and none is made after that.
// With `lock` (the writer's lock on the file being replaced), the temporary
// file is locked through a read-only descriptor of its own before the
// rename and, once renamed, that descriptor becomes the held lock and the
// old one is closed, so the new file is locked from the moment the path
// names it; on failure `lock` still holds the old file. Thread-safe;
// concurrent write-backs of one path, and every use of `lock`, are the
// caller's to order.
std::optional<std::string> gzip_write_back(const std::string& path, std::span<const uint8_t> bytes,
                                           common::FileLock* lock = nullptr);

// OsError "not writing back '{path}': the file is in an indeterminate state
// after a mid-write I/O failure, ..." when the taint flag is set.
void gz_writeback_taint_check(const common::Taint& taint, const std::string& path);

}  // namespace fits
