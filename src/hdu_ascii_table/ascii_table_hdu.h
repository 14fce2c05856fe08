// The AsciiTableHDU record: TABLE extensions.
//
// On top of the hdu::HDU base it holds one cache: the parsed schema of the
// current header, keyed on the header generation. Thread-safety: the cache
// sits behind its own PoisonMutex ("meta cache poisoned"), held only to
// compare or replace the entry, never across parsing or I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/sync.h"
#include "hdu/hdu.h"
#include "hdu_ascii_table/meta.h"

namespace hdu_ascii_table {

class AsciiTableHDU : public hdu::HDU {
public:
    AsciiTableHDU(hdu::Cards cards, uint64_t index, std::string filename, common::SharedOffsets offsets,
                  hdu::FileHandles files);

    // The schema of the current header: the cached one when its generation
    // is current, else parsed from a fresh header snapshot and cached.
    // Errors: OsError (taint message on a miss; "meta cache poisoned"), the
    // parser's ValueError. No Python.
    meta::SharedAsciiMeta meta() const;

private:
    using CacheEntry = std::optional<std::pair<uint64_t, meta::SharedAsciiMeta>>;
    mutable common::Guarded<CacheEntry> meta_cache_;
};

}  // namespace hdu_ascii_table
