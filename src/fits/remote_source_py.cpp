/*
 * Fetches a URL's bytes inside a scope that releases the interpreter lock, and builds the storage
 * only after that scope has ended.
 */
#include "fits/remote_source_py.h"

#include "fits/remote_source.h"
#include "lib/interpreter_lock_py.h"

namespace fits {

common::Storage open_remote_source_py(const std::string& url) {
    std::vector<uint8_t> bytes;
    {
        const lib::ByteWorkUnlocked unlocked;
        bytes = fetch_remote_file(url, default_remote_limits());
    }
    return common::Storage::from_memory(std::move(bytes), common::MemoryOrigin::kDownload);
}

}  // namespace fits
