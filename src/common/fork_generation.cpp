/*
 * Counts forks: a pthread_atfork child handler, registered during static initialisation, raises
 * the counter once in each forked child.
 */
#include "common/fork_generation.h"

#include <pthread.h>

#include <atomic>

namespace common {

std::atomic<uint64_t> g_process_generation{0};

namespace {

[[maybe_unused]] const bool child_handler_installed = [] {
    pthread_atfork(nullptr, nullptr, [] { g_process_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
}();

}  // namespace


}  // namespace common
