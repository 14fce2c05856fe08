// Opening a remote name from Python: the download runs with the interpreter
// lock released, so other Python threads go on while the bytes arrive (and
// are gunzipped). No engine lock exists yet at that point.
#pragma once

#include <string>

#include "common/storage.h"

namespace fits {

// The in-memory storage of an http(s):// or ftp(s):// file (mode "r"
// only; the caller has refused the other modes). Errors as
// fetch_remote_file (remote_source.h), raised after the lock is taken back.
common::Storage open_remote_source_py(const std::string& url);

}  // namespace fits
