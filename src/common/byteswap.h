// In-place conversion between FITS big-endian and native (little-endian)
// order of every complete element of a buffer: 2-, 4-, 8-byte elements
// reversed, 16-byte elements as two reversed 8-byte halves, other sizes
// reversed whole, 0 and 1 untouched; a trailing partial element is left
// alone. Its own inverse. Pure, allocation-free, one pass.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/endian.h"

namespace common {

static_assert(!kHostIsBigEndian, "byteswap_in_place converts to a little-endian host's order");

void byteswap_in_place(uint8_t* data, size_t len, size_t elem_size);

}  // namespace common
