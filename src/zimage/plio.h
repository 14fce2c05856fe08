// PLIO_1 tile codec: the IRAF pixel-list (line-list) code for non-negative
// integer masks, a run-length code over 16-bit words that describes a tile
// as runs of zeros and runs of a current value changed by increments.
//
// Pure functions: no state, no lock, no Python; any thread. Failures throw
// common::ValueError.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zimage::plio {

// Largest pixel value the encoder accepts (2^27 - 1).
inline constexpr int32_t kMaxValue = 134217727;

// Encodes n_pixels big-endian pixels of bytepix bytes ((bytepix, zbitpix) =
// (1, 8), (2, 16) or (4, 32); 8-bit pixels are unsigned) into the stream's
// big-endian 16-bit words. Pixels must lie in 0 .. kMaxValue.
std::vector<uint8_t> encode_plio(std::span<const uint8_t> data, uint64_t n_pixels, uint32_t bytepix,
                                 int32_t zbitpix);

// Decodes a stream into n_pixels native-endian values of bytepix bytes;
// positions no instruction reaches stay 0, words past the stream length are
// ignored. A run of length 0 is refused (no conforming encoder writes one,
// and a zeros-then-value run of 0 would place its pixel before the run).
std::vector<uint8_t> decode_plio(std::span<const uint8_t> data, uint64_t n_pixels, uint32_t bytepix,
                                 int32_t zbitpix);

// The words as big-endian bytes, two per word.
std::vector<uint8_t> shorts_to_be_bytes(std::span<const int16_t> words);

}  // namespace zimage::plio
