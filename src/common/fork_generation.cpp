#include "common/fork_generation.h"

#include <pthread.h>

#include <atomic>

namespace common {

namespace {

std::atomic<uint64_t> generation{0};

[[maybe_unused]] const bool child_handler_installed = [] {
    pthread_atfork(nullptr, nullptr, [] { generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
}();

}  // namespace

uint64_t process_generation() noexcept { return generation.load(std::memory_order_relaxed); }

}  // namespace common
