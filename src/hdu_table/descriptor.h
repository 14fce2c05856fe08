// Variable-length array descriptors: the P (8 bytes) and Q (16 bytes) cells
// that point from a table row into the heap, each an element count followed
// by a byte offset from the heap start, big-endian. Every reader and writer
// of descriptors (table reads and writes, compressed images and tables) goes
// through these.
//
// Readers take both kinds as unsigned, so heaps of 2-4 GiB written by other
// software stay readable with P descriptors. Writers keep P values at most
// 2^31 - 1, the limit that software reading them as signed can still follow.
//
// Pure; no locks, no Python.
#pragma once

#include <cstdint>
#include <span>

namespace hdu_table::descriptor {

// Bytes of a descriptor of `kind`: 16 for 'Q', 8 otherwise.
constexpr uint64_t size(char kind) { return kind == 'Q' ? 16 : 8; }

// The largest element count or heap offset a writer stores in a P descriptor.
inline constexpr uint64_t kMaxP = 2147483647;

struct Descriptor {
    uint64_t count = 0;   // elements of the column's inner type
    uint64_t offset = 0;  // bytes from the heap start
};

// Decodes a descriptor of `kind` ('P' or 'Q') from the first size(kind)
// bytes of `bytes`, P values zero-extended. InternalError ("internal error:
// entered unreachable code: {what} called with kind '{}'") for another kind
// or fewer bytes.
Descriptor decode(char kind, std::span<const uint8_t> bytes, const char* what = "read_descriptor");

// The writers' check of a P descriptor: ValueError naming both values and
// pointing to heap_format='Q' when either is above kMaxP. Nothing for 'Q'.
void check_fits(char kind, uint64_t count, uint64_t offset);

// Encodes a descriptor into the first size(kind) bytes of `slot` after
// check_fits. InternalError for another kind or too small a slot.
void encode(char kind, uint64_t count, uint64_t offset, std::span<uint8_t> slot,
            const char* what = "write_descriptor");

}  // namespace hdu_table::descriptor
