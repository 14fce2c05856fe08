// Where each HDU lies in its file.
//
// HduOffsets: three atomics, shared by the layout, the HDU object and its
// header views; moved in place when an earlier HDU grows. The fields are
// not updated as one unit: read them under the storage lock in the same
// burst that uses them.
// FileLayout: the HduOffsets of every HDU of one file in file order, behind
// its own PoisonMutex ("layout lock poisoned"). Lock order: storage lock,
// then layout lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/sync.h"

namespace common {

struct HduOffsets {
    HduOffsets(uint64_t hs, uint64_t hb, uint64_t ds) : header_start(hs), header_blocks(hb), data_start(ds) {}
    std::atomic<uint64_t> header_start;
    std::atomic<uint64_t> header_blocks;
    std::atomic<uint64_t> data_start;

    uint64_t hs() const { return header_start.load(std::memory_order_acquire); }
    uint64_t hb() const { return header_blocks.load(std::memory_order_acquire); }
    uint64_t ds() const { return data_start.load(std::memory_order_acquire); }
};
using SharedOffsets = std::shared_ptr<HduOffsets>;

inline SharedOffsets new_offsets(uint64_t header_start, uint64_t header_blocks, uint64_t data_start) {
    return std::make_shared<HduOffsets>(header_start, header_blocks, data_start);
}

struct FileLayout {
    FileLayout() : hdus("layout lock poisoned") {}
    Guarded<std::vector<SharedOffsets>> hdus;
};
using SharedLayout = std::shared_ptr<FileLayout>;

}  // namespace common
