// Storages for the C++ tests.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/storage.h"
#include "test_temp.h"

// A storage holding `bytes`: a memory image, or an unlinked temporary file.
inline common::Storage storage_holding(const std::vector<uint8_t>& bytes, bool on_disk) {
    if (!on_disk) return common::Storage::from_memory(bytes);
    std::string path;
    const int fd = make_temp_file("skyloom_storage_", path);
    ::unlink(path.c_str());
    auto st = common::Storage::from_fd(fd);
    st.write_all_at(0, bytes);
    return st;
}

// The whole content of an open storage slot.
inline std::vector<uint8_t> slot_bytes(const common::SharedStorage& slot) {
    auto a = common::lock_file(slot);
    return common::open_storage(a).read_all();
}

// Storage::fail_writes_after_for_testing on an open storage slot.
inline void fail_slot_writes_after(const common::SharedStorage& slot, int64_t n) {
    auto a = common::lock_file(slot);
    common::open_storage(a).fail_writes_after_for_testing(n);
}
