// What an A field may hold: printable ASCII (0x20-0x7E), then nothing but
// NUL padding. The one check every writer of text cells runs before it
// changes a byte (binary, compressed and ASCII tables, fixed and
// variable-length cells); readers do not use it, so files written by other
// software with other bytes in their text still read.
//
// Pure C++ over raw bytes: no locks, no I/O, no Python, no allocation.
#pragma once

#include <cstdint>
#include <optional>

namespace hdu_table::text {

// The first element of a text cell an A field may not hold.
struct BadChar {
    uint64_t index;  // element index within the cell
    uint32_t value;  // the byte, or the code point
};

// A cell of `count` elements of `unit` bytes (1: bytes; 4: native-order
// code points, as numpy stores U strings): every element before the last
// nonzero one must lie in 0x20-0x7E; zero elements after it are padding.
// Returns the first element breaking that (a NUL inside the text
// included), or nothing.
std::optional<BadChar> first_unprintable(const uint8_t* cell, uint64_t count, unsigned unit);

// "non-ASCII" for 0x80 and above, "control" for the rest outside 0x20-0x7E.
const char* kind_of(uint32_t value);

}  // namespace hdu_table::text
