// Text forms of checksum values: the 16-character ASCII encoding of the
// FITS checksum convention and the decimal DATASUM value. Pure: no locks,
// no I/O, no Python; neither function fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace checksum {

// The 16 characters (digits and letters only) that encode `value`, or its
// bitwise complement when `complement` is true (the form stored in
// CHECKSUM). encode_checksum_ascii(0, false) is the all-zero-digit
// placeholder "0000000000000000".
std::string encode_checksum_ascii(uint32_t value, bool complement);

// A stored DATASUM text: optional surrounding whitespace, an optional "+",
// then one or more decimal digits worth 0 to 4294967295. Anything else
// (empty, a lone sign, "-", other characters, inner blanks, a value beyond
// 32 bits) gives nothing.
std::optional<uint32_t> parse_datasum(std::string_view text);

}  // namespace checksum
