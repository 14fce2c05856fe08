// Turning a file name into an open byte store. Pure C++ (no Python).
#pragma once

#include <string>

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
};

// Opens a local or .gz file in `mode` (already validated). OsError
// "Failed to open '{}': {}" / "Failed to gunzip '{}': {}". A local file
// opened "r+" or "w+" is locked exclusively (Storage::try_lock_exclusive)
// until it is closed, before "w+" empties it: OsError "'{}' is open for
// writing by another FITS object or process" when another writer holds it.
// Mode "r" and .gz files (read whole, written back by replacement) take no
// lock.
OpenedSource open_local_source(const std::string& name, const std::string& mode);

}  // namespace fits
