// RICE_1 tile codec: the first pixel stored whole, then per block of
// `blocksize` pixels a code selecting a low-entropy, split-sample (Rice) or
// raw coding of the mapped differences between neighbouring pixels. The
// stream is the published RICE_1 format for 1-, 2- and 4-byte samples;
// 8-byte samples (6-bit block codes) are decoded but never written.
//
// Pure functions on byte strings: no state, no lock, no Python; any thread.
// Failures throw common::ValueError (encoding 8-byte samples throws
// common::NotImplementedError); a partly decoded tile is dropped.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zimage::rice {

// Bits of a raw sample, bits of a block code, and the largest split-sample
// parameter, by bytepix: 1 -> (8, 3, 6), 2 -> (16, 4, 14), 4 -> (32, 5, 25),
// 8 -> (64, 6, 53). ValueError "unsupported RICE BYTEPIX {} (must be 1, 2, 4,
// or 8)" for any other bytepix.
struct RiceParams {
    uint32_t bbits;
    uint32_t fsbits;
    uint32_t fsmax;
};
RiceParams rice_params(uint32_t bytepix);

// Decodes n_pixels samples into n_pixels x zbitpix/8 bytes of native-endian
// integers (zbitpix 8, 16, 32 or 64). The running value wraps at the stream's
// sample width (8 x bytepix bits) and each output sample is that value
// sign-extended to a wider output or cut to a narrower one. Unary runs are
// bounded only by the bits left in the stream, so every block size decodes.
// Bytes after the last block are ignored. n_pixels 0 returns an empty vector
// without further checks. The output is allocated once, after checking that
// the stream is long enough to hold a block code for every block.
std::vector<uint8_t> decode_rice(std::span<const uint8_t> data, uint64_t n_pixels, uint32_t bytepix,
                                 uint32_t blocksize, int32_t zbitpix);

// Encodes n_pixels big-endian signed integers of bytepix (1, 2 or 4) bytes
// into a RICE_1 stream. n_pixels 0 returns an empty vector at once.
std::vector<uint8_t> encode_rice(std::span<const uint8_t> data, uint64_t n_pixels, uint32_t bytepix,
                                 uint32_t blocksize);

// Most-significant-bit-first reader used by the 8-byte-sample decoder.
class BitReader {
public:
    explicit BitReader(std::span<const uint8_t> data) : data_(data) {}

    // The next n bits (n <= 64) as an unsigned value; n = 0 gives 0.
    // ValueError "RICE BitReader: requested > 64 bits at once" for n > 64,
    // "RICE decode: unexpected end of compressed stream" past the end.
    uint64_t read_bits(uint32_t n);

    // Counts 0 bits up to and including the next 1 bit; returns the count
    // of zeros. Same end-of-stream error as read_bits.
    uint64_t read_unary();

private:
    std::span<const uint8_t> data_;
    size_t byte_ = 0;     // index of the current byte
    uint32_t taken_ = 0;  // bits (0..7) already taken from it
};

}  // namespace zimage::rice
