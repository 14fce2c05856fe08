// GZIP_1 and GZIP_2 tile codecs and the gzip framing they share.
//
// GZIP_1 is one gzip member over the tile's big-endian pixel bytes; GZIP_2 is
// the same after shuffling the bytes into byte planes (plane p holds byte p of
// every pixel, plane 0 the most significant bytes). Pure functions: no lock,
// no Python. Each thread keeps its own DEFLATE compressor and decompressor
// (a libdeflate state is not safe for concurrent use), so every call is safe
// on any thread and allocates nothing but its result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zimage::gzip {

// One gzip member holding `data` DEFLATE-compressed at `level` (absent: 6;
// 0 stores). `label` ("GZIP_1"/"GZIP_2") prefixes the error messages
// "{label} encode: write failed: {}" / "{label} encode: finish failed: {}".
std::vector<uint8_t> gzip_compress(std::span<const uint8_t> data, std::string_view label,
                                   std::optional<uint32_t> level);

// GZIP_1 encoding: gzip_compress with the label "GZIP_1".
std::vector<uint8_t> encode_gzip1(std::span<const uint8_t> data, std::optional<uint32_t> level);

// Inflates the first gzip member of `data` (bytes after it are ignored; its
// CRC-32 and length trailer are checked) into exactly expected_len bytes.
// The output is allocated once at expected_len and inflation stops as soon
// as the member would exceed it. ValueError "GZIP decode: gzip decompression
// failed: {}" for a bad stream, "GZIP decode: expected {} decompressed bytes,
// got {}" for a member of another length.
std::vector<uint8_t> gzip_decompress(std::span<const uint8_t> data, uint64_t expected_len);

// gzip_decompress into the caller's buffer: exactly out.size() bytes, with
// the same checks and messages. On failure `out` holds unspecified bytes.
void gzip_decompress_into(std::span<const uint8_t> data, std::span<uint8_t> out);

// GZIP_1 / GZIP_2 tile decoding: n_pixels native-endian values of bytepix
// (1, 2, 4 or 8) bytes each.
std::vector<uint8_t> decode_gzip1(std::span<const uint8_t> data, uint64_t n_pixels, uint32_t bytepix);
std::vector<uint8_t> decode_gzip2(std::span<const uint8_t> data, uint64_t n_pixels, uint32_t bytepix);

// GZIP_2 decoding into the elements' stored form: n_pixels big-endian
// values of bytepix bytes (the byte planes joined, no byte-order change).
// Same errors as decode_gzip2. `planes`, when given, is the buffer the
// planes are inflated into: grown as needed and kept by the caller for its
// next call, so that a run of tiles does not fault in fresh pages for each.
std::vector<uint8_t> decode_gzip2_big_endian(std::span<const uint8_t> data, uint64_t n_pixels, uint32_t bytepix,
                                             std::vector<uint8_t>* planes = nullptr);

// GZIP_1 (shuffled false) / GZIP_2 (true) decoding of an integer tile whose
// writer may have stored its elements at another width than the image's:
// the member is inflated into at most n_pixels x 8 bytes, the element width
// w (1, 2, 4 or 8) is the inflated size divided by n_pixels, and each
// element (1-byte elements unsigned, wider ones signed) is sign-extended or
// cut to bytepix native-endian bytes. ValueError "{label} decode: tile of {}
// pixels inflates past {} bytes (8 bytes per pixel at most)" or "{label}
// decode: inflated {} bytes, not {} pixels of 1, 2, 4 or 8 bytes".
std::vector<uint8_t> decode_gzip_integers(std::span<const uint8_t> data, uint64_t n_pixels, uint32_t bytepix,
                                          bool shuffled);

// GZIP_2 tile encoding of big-endian values of bytepix (1, 2, 4 or 8) bytes.
std::vector<uint8_t> encode_gzip2(std::span<const uint8_t> data, uint32_t bytepix, std::optional<uint32_t> level);

}  // namespace zimage::gzip
