// The TableHDU record: BINTABLE extensions (and the base record of the
// compressed table).
//
// On top of the hdu::HDU base it holds one cache: the parsed schema of the
// current header, keyed on the header generation. Thread-safety: the cache
// sits behind its own PoisonMutex ("meta cache poisoned"), held only to
// compare or replace the entry, never across parsing or I/O; the schema is
// shared read-only between concurrent readers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/sync.h"
#include "hdu/hdu.h"
#include "hdu_table/columns.h"

namespace hdu_table {

using SharedMeta = std::shared_ptr<const columns::TableMeta>;

class TableHDU : public hdu::HDU {
public:
    TableHDU(hdu::Cards cards, uint64_t index, std::string filename, common::SharedOffsets offsets,
             hdu::FileHandles files);

    // The schema of the current header: the cached one when its generation
    // is current, else parsed from a fresh header snapshot and cached.
    // Errors: OsError (taint message on a miss; "meta cache poisoned"),
    // ValueError of columns::parse_table_meta. No Python; takes the cache
    // lock and (on a miss) the card lock, one after the other.
    SharedMeta meta() const;

private:
    using CacheEntry = std::optional<std::pair<uint64_t, SharedMeta>>;
    mutable common::Guarded<CacheEntry> meta_cache_;
};

}  // namespace hdu_table
