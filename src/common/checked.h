// Checked and saturating 64-bit arithmetic for every size that comes from a
// file or a header. Pure; no locks, no Python.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/errors.h"

namespace common {

inline constexpr uint64_t kBlockSize = 2880;
inline constexpr uint64_t kCardSize = 80;
inline constexpr uint64_t kCardsPerBlock = 36;
inline constexpr uint64_t kChunkSize = 1u << 20;  // bulk moves, copies, sums

inline std::optional<uint64_t> add_u64(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}
inline std::optional<uint64_t> mul_u64(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// Throwing forms: `what` names the quantity for the ValueError message
// ("{what}: size overflows 64 bits").
uint64_t checked_add(uint64_t a, uint64_t b, const char* what);
uint64_t checked_mul(uint64_t a, uint64_t b, const char* what);

// Saturating forms (used where the format defines saturation).
inline uint64_t sat_add(uint64_t a, uint64_t b) { return add_u64(a, b).value_or(UINT64_MAX); }
inline uint64_t sat_mul(uint64_t a, uint64_t b) { return mul_u64(a, b).value_or(UINT64_MAX); }

// `n` rounded up to a whole number of 2880-byte blocks (0 stays 0).
// checked_ form throws ValueError on overflow; sat_ form gives UINT64_MAX.
uint64_t padded_to_block(uint64_t n, const char* what);
uint64_t sat_padded_to_block(uint64_t n);

// Number of 2880-byte blocks needed for `ncards` 80-column cards.
inline uint64_t blocks_for_cards(uint64_t ncards) {
    return (ncards + kCardsPerBlock - 1) / kCardsPerBlock;
}

}  // namespace common
