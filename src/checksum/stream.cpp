#include "checksum/stream.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/simd.h"

#if SKYLOOM_SSE2
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace checksum {

namespace {

// Reduces v modulo 2^32 - 1 by end-around carries. 0 stays 0 and a non-zero
// value never becomes 0, which is the ones'-complement rule (a sum
// congruent to zero is 0xFFFFFFFF). Two folds always suffice for 64 bits.
inline uint32_t fold(uint64_t v) noexcept {
    v = (v & 0xFFFFFFFFu) + (v >> 32);
    v = (v & 0xFFFFFFFFu) + (v >> 32);
    return static_cast<uint32_t>(v);
}

// Per-byte-position sums: s[k] is the sum of byte k (0 = most significant)
// of every big-endian word. The sum of the words is then
// s0 * 2^24 + s1 * 2^16 + s2 * 2^8 + s3, which needs no byte swap per
// word. Callers bound the word count so that this stays below 2^64.
struct LaneSums {
    uint64_t s[4] = {0, 0, 0, 0};

    uint32_t folded() const noexcept {
        return fold((s[0] << 24) + (s[1] << 16) + (s[2] << 8) + s[3]);
    }
};

// Words per call of a lane kernel: each lane sum stays below 255 * 2^28,
// so s0 * 2^24 + ... stays below 2^62.
constexpr size_t kMaxWordsPerPass = size_t{1} << 28;

// Lane sums of `nwords` whole words, eight bytes at a time in 16-bit lanes
// of a 64-bit register. Portable; also the reference for the vector path.
void lane_sums_swar(const uint8_t* p, size_t nwords, LaneSums& out) noexcept {
    constexpr uint64_t kLowBytes = 0x00FF00FF00FF00FFull;
    // A 16-bit lane takes at most 255 per step: 256 steps cannot overflow.
    constexpr size_t kStepsPerFlush = 256;
    size_t nq = nwords / 2;
    while (nq > 0) {
        const size_t steps = std::min(nq, kStepsPerFlush);
        uint64_t even = 0, odd = 0;
        for (size_t i = 0; i < steps; ++i) {
            uint64_t x;
            std::memcpy(&x, p + 8 * i, 8);
            // Little-endian load: byte j of the input sits in bits 8j..8j+7.
            even += x & kLowBytes;         // input bytes 0, 2, 4, 6
            odd += (x >> 8) & kLowBytes;   // input bytes 1, 3, 5, 7
        }
        // Lanes of `even`: input bytes 0, 2 of word A, then 0, 2 of word B.
        out.s[0] += (even & 0xFFFF) + ((even >> 32) & 0xFFFF);
        out.s[2] += ((even >> 16) & 0xFFFF) + (even >> 48);
        out.s[1] += (odd & 0xFFFF) + ((odd >> 32) & 0xFFFF);
        out.s[3] += ((odd >> 16) & 0xFFFF) + (odd >> 48);
        p += 8 * steps;
        nq -= steps;
    }
    if (nwords % 2 == 1) {
        for (int k = 0; k < 4; ++k) out.s[k] += p[k];
    }
}

#if SKYLOOM_SSE2
// The same lane sums sixteen bytes at a time. Four 16-bit lane
// accumulators take at most 255 per step each, so they are widened into
// 64-bit lanes every 256 steps (every 4 KiB). The loop does so little per
// byte that it would wait on memory; a prefetch 1 KiB ahead keeps it at the
// speed of a plain read (a prefetch past the end of the buffer is harmless).
void lane_sums_sse2(const uint8_t* p, size_t nwords, LaneSums& out) noexcept {
    constexpr size_t kStepsPerFlush = 256;
    constexpr size_t kPrefetchAhead = 1024;
    const __m128i low_bytes = _mm_set1_epi16(0x00FF);
    const __m128i zero = _mm_setzero_si128();
    __m128i even64 = zero;  // 64-bit lanes: byte 0 sum, byte 2 sum
    __m128i odd64 = zero;   // 64-bit lanes: byte 1 sum, byte 3 sum

    // Widens eight 16-bit lanes holding (b0, b2, b0, b2, ...) into two
    // 64-bit lanes (sum of b0, sum of b2).
    auto widen = [&](__m128i v16) {
        const __m128i v32 = _mm_add_epi32(_mm_unpacklo_epi16(v16, zero), _mm_unpackhi_epi16(v16, zero));
        return _mm_add_epi64(_mm_unpacklo_epi32(v32, zero), _mm_unpackhi_epi32(v32, zero));
    };

    size_t nblocks = nwords / 4;  // 16-byte blocks
    while (nblocks > 0) {
        const size_t steps = std::min(nblocks, kStepsPerFlush);
        __m128i e0 = zero, o0 = zero, e1 = zero, o1 = zero;
        size_t i = 0;
        for (; i + 2 <= steps; i += 2) {
            _mm_prefetch(reinterpret_cast<const char*>(p + 16 * i + kPrefetchAhead), _MM_HINT_T0);
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i + 16));
            e0 = _mm_add_epi16(e0, _mm_and_si128(a, low_bytes));
            o0 = _mm_add_epi16(o0, _mm_srli_epi16(a, 8));
            e1 = _mm_add_epi16(e1, _mm_and_si128(b, low_bytes));
            o1 = _mm_add_epi16(o1, _mm_srli_epi16(b, 8));
        }
        if (i < steps) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
            e0 = _mm_add_epi16(e0, _mm_and_si128(a, low_bytes));
            o0 = _mm_add_epi16(o0, _mm_srli_epi16(a, 8));
        }
        even64 = _mm_add_epi64(even64, _mm_add_epi64(widen(e0), widen(e1)));
        odd64 = _mm_add_epi64(odd64, _mm_add_epi64(widen(o0), widen(o1)));
        p += 16 * steps;
        nblocks -= steps;
    }
    alignas(16) uint64_t e[2], o[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(e), even64);
    _mm_store_si128(reinterpret_cast<__m128i*>(o), odd64);
    out.s[0] += e[0];
    out.s[2] += e[1];
    out.s[1] += o[0];
    out.s[3] += o[1];
    lane_sums_swar(p, nwords % 4, out);
}
#endif

template <void (*Kernel)(const uint8_t*, size_t, LaneSums&) noexcept>
uint32_t sum_words_with(const uint8_t* p, size_t nwords) noexcept {
    uint32_t sum = 0;
    while (nwords > 0) {
        const size_t n = std::min(nwords, kMaxWordsPerPass);
        LaneSums lanes;
        Kernel(p, n, lanes);
        sum = ones_complement_add(sum, lanes.folded());
        p += 4 * n;
        nwords -= n;
    }
    return sum;
}

uint32_t sum_words(const uint8_t* p, size_t nwords) noexcept {
#if SKYLOOM_SSE2
    return sum_words_with<lane_sums_sse2>(p, nwords);
#else
    return sum_words_with<lane_sums_swar>(p, nwords);
#endif
}

}  // namespace

namespace detail {
uint32_t sum_words_portable(std::span<const uint8_t> words) noexcept {
    return sum_words_with<lane_sums_swar>(words.data(), words.size() / 4);
}
}  // namespace detail

uint32_t ones_complement_add(uint32_t a, uint32_t b) noexcept {
    return fold(uint64_t{a} + uint64_t{b});
}

void ChecksumStream::feed(std::span<const uint8_t> bytes) noexcept {
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    if (n == 0) return;
    if (npending_ > 0) {
        const size_t take = std::min<size_t>(4 - npending_, n);
        std::memcpy(pending_.data() + npending_, p, take);
        npending_ = static_cast<uint8_t>(npending_ + take);
        p += take;
        n -= take;
        if (npending_ < 4) return;
        sum_ = ones_complement_add(sum_, common::load_be32(pending_.data()));
        npending_ = 0;
    }
    const size_t nwords = n / 4;
    if (nwords > 0) sum_ = ones_complement_add(sum_, sum_words(p, nwords));
    p += 4 * nwords;
    n -= 4 * nwords;
    std::memcpy(pending_.data(), p, n);
    npending_ = static_cast<uint8_t>(n);
}

void ChecksumStream::feed_zeros(uint64_t n) noexcept {
    if (n == 0) return;
    const uint64_t total = npending_ + n;
    if (total < 4) {
        std::memset(pending_.data() + npending_, 0, static_cast<size_t>(n));
        npending_ = static_cast<uint8_t>(total);
        return;
    }
    if (npending_ > 0) {
        std::memset(pending_.data() + npending_, 0, 4 - npending_);
        sum_ = ones_complement_add(sum_, common::load_be32(pending_.data()));
    }
    pending_.fill(0);
    npending_ = static_cast<uint8_t>(total % 4);
}

uint32_t ChecksumStream::finish() const noexcept {
    if (npending_ == 0) return sum_;
    std::array<uint8_t, 4> last{};
    std::memcpy(last.data(), pending_.data(), npending_);
    return ones_complement_add(sum_, common::load_be32(last.data()));
}

uint32_t sum_bytes(std::span<const uint8_t> bytes) noexcept {
    ChecksumStream s;
    s.feed(bytes);
    return s.finish();
}

}  // namespace checksum
