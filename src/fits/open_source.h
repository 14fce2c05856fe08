// Turning a file name into an open byte store. Pure C++ (no Python).
#pragma once

#include <string>

#include "common/file_lock.h"
#include "common/storage.h"

namespace fits {

bool is_mem_url(const std::string& name);     // exactly "mem://" or "memkeep://"
bool is_remote_url(const std::string& name);  // http:// or https://
bool is_ftp_url(const std::string& name);     // ftp:// or ftps://
bool is_gz_path(const std::string& name);     // final component's extension is gz (any case)

// Validates an open mode: OsError "Unsupported mode '{}'. ..." otherwise.
void check_open_mode(const std::string& mode);

struct OpenedSource {
    common::Storage storage;
    bool gz_writeback = false;
    // A .gz opened "r+" or "w+": the writer's lock on the file, to be held
    // for the life of the object and carried over to each file a
    // write-back renames into place (gzip_write_back).
    common::FileLock gz_lock;
};

// Opens a local or .gz file in `mode` (already validated). OsError
// "Failed to open '{}': {}" / "Failed to gunzip '{}': {}". A file opened
// "r+" or "w+" is locked exclusively (common::try_flock_exclusive) before
// "w+" empties it: OsError "'{}' is open for writing by another FITS object
// or process" when another writer holds it. A local file keeps the lock on
// its storage's descriptor until it is closed; a .gz (read whole into
// memory, written back by replacement) hands it back in gz_lock, taken on
// the file the path names once locked. Mode "r" takes no lock.
OpenedSource open_local_source(const std::string& name, const std::string& mode);

}  // namespace fits
