// The running 32-bit ones'-complement sum of the FITS checksum convention.
//
// Every 32-bit word of the stream is read big-endian and added with an
// end-around carry (a carry out of bit 31 comes back at bit 0). The sum of
// data holding at least one non-zero word is never 0; a sum congruent to
// zero is 0xFFFFFFFF. Pure: no locks, no I/O, no Python.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace checksum {

// Ones'-complement sum of two sums (end-around carry).
uint32_t ones_complement_add(uint32_t a, uint32_t b) noexcept;

// A running sum over a byte stream fed in chunks of any size.
//
// The result depends only on the seed and on the concatenation of all the
// bytes fed, never on how they were split between feed() calls: words are
// assembled across chunk boundaries, and a final partial word is padded
// with zero bytes by finish(). feed() works on 16 bytes at a time and
// folds carries once per call, so callers should feed large chunks (1 MiB).
//
// Thread-safety: a plain value; one stream belongs to one caller.
class ChecksumStream {
public:
    // `seed` is the sum of whatever precedes the stream (0 for none).
    explicit ChecksumStream(uint32_t seed = 0) noexcept : sum_(seed) {}

    // Adds `bytes` to the stream (an empty span does nothing). Never fails.
    void feed(std::span<const uint8_t> bytes) noexcept;
    void feed(const void* data, size_t len) noexcept {
        feed(std::span<const uint8_t>(static_cast<const uint8_t*>(data), len));
    }
    void feed(std::string_view text) noexcept { feed(text.data(), text.size()); }

    // Adds `n` zero bytes, in constant time: whole zero words add nothing,
    // so only the pending word and the position within a word change. A
    // run of zeros as long as a header may declare (an uncompressed heap
    // of 2^62 bytes) costs no more than a short one. Never fails.
    void feed_zeros(uint64_t n) noexcept;

    // The sum of the seed and every byte fed, the 0 to 3 pending bytes
    // zero-padded to a whole word. Does not change the stream.
    uint32_t finish() const noexcept;

private:
    uint32_t sum_;
    std::array<uint8_t, 4> pending_{};
    uint8_t npending_ = 0;
};

// The sum of `bytes` from seed 0 (shorthand for one feed and finish).
uint32_t sum_bytes(std::span<const uint8_t> bytes) noexcept;

}  // namespace checksum

namespace checksum::detail {
// The sum of the whole words of `words` through the portable (non-vector)
// kernel; exposed so that tests can check the vector kernel against it.
uint32_t sum_words_portable(std::span<const uint8_t> words) noexcept;
}  // namespace checksum::detail
