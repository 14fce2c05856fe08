// Whole-buffer gzip for .gz sources. Pure: no locks, no Python; every call
// keeps its own zlib state, so calls are safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fits {

// Decodes a sequence of one or more gzip members (concatenated output).
// Throws common::OsError with zlib's reason on malformed input.
std::vector<uint8_t> gunzip_all_members(std::span<const uint8_t> in);

// Receives encoder output in order; returns an error text to stop.
using GzipSink = std::function<std::optional<std::string>(std::span<const uint8_t>)>;

// Encodes `in` as exactly one gzip member: the 10-byte header 1F 8B 08 00
// 00 00 00 00 00 FF (no flags, mtime 0, OS byte 255), DEFLATE at `level`
// (0-9), then CRC-32 and size mod 2^32, little-endian. Output goes to `sink`
// in pieces of at most 256 KiB (the encoder's only buffer). Returns the
// sink's error text, or zlib's, or nullopt on success. Does not throw
// except std::bad_alloc.
std::optional<std::string> gzip_encode(std::span<const uint8_t> in, int level, const GzipSink& sink);

// The same member as one byte vector. OsError on failure.
std::vector<uint8_t> gzip_compress(std::span<const uint8_t> in, int level = 6);

}  // namespace fits
