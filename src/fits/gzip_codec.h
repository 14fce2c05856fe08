// Whole-buffer gzip for .gz sources. Pure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fits {

// Decodes a sequence of one or more gzip members (concatenated output).
// Throws common::OsError with zlib's reason on malformed input.
std::vector<uint8_t> gunzip_all_members(std::span<const uint8_t> in);

}  // namespace fits
