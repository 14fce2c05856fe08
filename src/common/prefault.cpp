#include "common/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

namespace common {

void prefault_for_write(std::span<uint8_t> out) noexcept {
#ifdef MADV_POPULATE_WRITE
    if (out.size() < kPrefaultMinBytes) return;
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    if (page == 0 || (page & (page - 1)) != 0) return;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(out.data()) & ~(page - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(out.data()) + out.size();
    // The pages are the buffer's own (a first write maps them the same
    // way); a failure leaves them to fault one by one.
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)out;
#endif
}

}  // namespace common
