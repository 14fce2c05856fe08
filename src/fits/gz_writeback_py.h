// Sources that live in memory and are carried back to disk: remote
// downloads and the gzip write-back of a writable .gz file.
#pragma once

#include <string>

#include "common/storage.h"

namespace fits {

struct FITS;

// Downloads an http(s):// or ftp(s):// file into memory (mode "r" only).
common::Storage open_remote_source_py(const std::string& url);

// The absolute path a .gz file will be written back to, fixed at open so a
// later chdir cannot redirect the write-back.
std::string resolve_writeback_target(const std::string& filename);

// close(): writes the (dirty) image taken out of the slot back to disk.
void gz_close_writeback(FITS& f, common::Storage taken);
// sync(): writes a copy of a dirty image back, with fsync.
void gz_sync_writeback(FITS& f);
// Destruction of a FITS object with write-back (errors reported as unraisable).
void gz_drop_writeback(FITS& f) noexcept;

}  // namespace fits
