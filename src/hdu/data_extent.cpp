/*
 * Measures an HDU's data unit against the length of its file and refuses a file that is cut short
 * with an OsError. The exact comparison reads the length under the storage lock; the quick variant
 * and the writer's room check both end in it. The remaining functions word the refusal of a short
 * read and measure what lies behind the data start.
 */
#include "hdu/data_extent.h"

#include <algorithm>
#include <string>

#include "common/checked.h"
#include "common/errors.h"

namespace hdu {

void require_data_in_file(const HDU& hdu, uint64_t size, std::string_view what) {
    auto access = common::lock_file(hdu.files().storage);
    const uint64_t len = common::open_storage(access).len();
    const uint64_t end = common::checked_add(hdu.offsets()->ds(), size, "data unit end");
    if (end > len)
        throw common::OsError(std::string(what) + " data unit ends at byte " + std::to_string(end) +
                              ", past the end of the file (" + std::to_string(len) + " bytes)");
}

// The inner block drops the shared storage lock before the fallback, which locks the same storage
// again and would otherwise wait on this thread's own hold.
void require_data_seen_in_file(const HDU& hdu, uint64_t size, std::string_view what) {
    {
        auto access = common::lock_file_shared(hdu.files().storage);
        const uint64_t end = common::checked_add(hdu.offsets()->ds(), size, "data unit end");
        if (common::open_storage(access).seen_to_hold(end)) return;
    }
    require_data_in_file(hdu, size, what);
}

void require_room_for(const HDU& hdu, uint64_t old_size, uint64_t new_size, std::string_view what) {
    // With 2880-byte FITS blocks, going from 2000 to 2500 bytes stays in one block, so the end at
    // 2500 is checked too. Going from 2000 to 3000 needs a second block, so only the old 2000
    // bytes must exist.
    const bool grows = common::padded_to_block(new_size, "data unit size") >
                       common::padded_to_block(old_size, "data unit size");
    require_data_in_file(hdu, old_size, what);
    if (!grows && new_size > old_size) require_data_in_file(hdu, new_size, what);
}

void require_readable(const common::Storage& st, uint64_t index, uint64_t start, std::optional<uint64_t> end) {
    const uint64_t len = st.len();
    // An absent end is refused whatever the length; an end equal to the length passes.
    if (end && *end <= len) return;
    throw common::OsError("HDU " + std::to_string(index) + ": data unit cut short: bytes " + std::to_string(start) +
                          " to " + (end ? std::to_string(*end) : "past 2^64") + " were wanted but the file is " +
                          std::to_string(len) + " bytes long");
}

uint64_t bytes_from_data_start(const HDU& hdu) { return bytes_from_data_start(hdu.files().storage, *hdu.offsets()); }

uint64_t bytes_from_data_start(const common::SharedStorage& storage, const common::HduOffsets& offsets) {
    auto access = common::lock_file_shared(storage);
    const uint64_t len = common::open_storage(access).len();
    const uint64_t start = offsets.ds();
    // The comparison comes first because the unsigned subtraction would wrap for a file that ends
    // before the data start.
    return len > start ? len - start : 0;
}

}  // namespace hdu
