// Header cards to the bytes of a header on disk. Pure: no locks, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace header {

// Each card blank-padded or cut to exactly 80 bytes, in order, then blanks
// up to a whole number of 2880-byte blocks (ceil(n / 36) blocks for n
// cards; none for an empty list). No END card is added: the caller's list
// ends with it.
std::vector<uint8_t> serialize_header_to_disk_bytes(const std::vector<std::string>& cards);

}  // namespace header
