/*
 * Converts between the big-endian descriptor bytes in a table row and a count and offset pair.
 * Decoding takes any stored value, while encoding a P descriptor first passes check_fits, so the
 * writer's limit does not restrict what can be read.
 */
#include "hdu_table/descriptor.h"

#include <string>

#include "common/endian.h"
#include "common/errors.h"

namespace hdu_table::descriptor {

namespace {

[[noreturn]] void unreachable(const char* what, char kind) {
    throw common::InternalError(std::string("internal error: entered unreachable code: ") + what +
                                " called with kind '" + kind + "'");
}

}  // namespace

// A known kind with too few bytes falls through both tests and ends in the same InternalError as
// an unknown kind, so nothing is read past the span.
Descriptor decode(char kind, std::span<const uint8_t> b, const char* what) {
    if (kind == 'P' && b.size() >= 8) return {common::load_be32(b.data()), common::load_be32(b.data() + 4)};
    if (kind == 'Q' && b.size() >= 16) return {common::load_be64(b.data()), common::load_be64(b.data() + 8)};
    unreachable(what, kind);
}

void check_fits(char kind, uint64_t count, uint64_t offset) {
    if (kind != 'P' || (count <= kMaxP && offset <= kMaxP)) return;
    throw common::ValueError("variable-length cell of " + std::to_string(count) + " elements at heap offset " +
                             std::to_string(offset) + " does not fit a P descriptor (at most " +
                             std::to_string(kMaxP) + " each); use heap_format='Q' for larger heaps");
}

void encode(char kind, uint64_t count, uint64_t offset, std::span<uint8_t> slot, const char* what) {
    if (kind == 'P' && slot.size() >= 8) {
        // Must come before the casts, which would cut a count of 4294967301 down to 5. When it
        // throws, the slot is still unchanged.
        check_fits(kind, count, offset);
        common::store_be32(slot.data(), static_cast<uint32_t>(count));
        common::store_be32(slot.data() + 4, static_cast<uint32_t>(offset));
        return;
    }
    if (kind == 'Q' && slot.size() >= 16) {
        common::store_be64(slot.data(), count);
        common::store_be64(slot.data() + 8, offset);
        return;
    }
    unreachable(what, kind);
}

}  // namespace hdu_table::descriptor
