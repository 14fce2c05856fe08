// Whether a writer that changes an HDU's data unit in place lets go of the
// interpreter lock for it (lib/interpreter_lock_py.h): when its own byte
// work is large, or when the file from the data start on is (a resize may
// move all of it, and a growth that moves bytes syncs the file).
#pragma once

#include <cstdint>

#include "common/errors.h"
#include "hdu/data_extent.h"
#include "lib/interpreter_lock_py.h"

namespace hdu {

// `work`: the bytes the writer decodes, encodes or writes itself. Takes the
// storage lock shared, briefly; a closed file counts as small (the writer
// reports it under the mutation lock).
inline bool resize_worth_unlocking(const HDU& hdu, uint64_t work) {
    if (work >= lib::kUnlockMinBytes) return true;
    try {
        return bytes_from_data_start(hdu) >= lib::kUnlockMinBytes;
    } catch (const common::OsError&) {
        return false;
    }
}

}  // namespace hdu
