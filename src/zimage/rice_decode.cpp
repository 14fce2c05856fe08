// RICE_1 decoding: a word-buffered decoder for 1-, 2- and 4-byte samples and
// a bit-at-a-time decoder for the rare 8-byte samples.
#include <algorithm>
#include <string>
#include <type_traits>

#include "common/checked.h"
#include "common/errors.h"
#include "common/simd.h"
#include "zimage/bytes.h"
#include "zimage/rice.h"

namespace zimage::rice {

RiceParams rice_params(uint32_t bytepix) {
    switch (bytepix) {
        case 1: return {8, 3, 6};
        case 2: return {16, 4, 14};
        case 4: return {32, 5, 25};
        case 8: return {64, 6, 53};
        default:
            throw common::ValueError("unsupported RICE BYTEPIX " + std::to_string(bytepix) +
                                     " (must be 1, 2, 4, or 8)");
    }
}

uint64_t BitReader::read_bits(uint32_t n) {
    if (n == 0) return 0;
    if (n > 64) throw common::ValueError("RICE BitReader: requested > 64 bits at once");
    uint64_t v = 0;
    while (n > 0) {
        if (byte_ >= data_.size()) throw common::ValueError("RICE decode: unexpected end of compressed stream");
        const uint32_t avail = 8 - taken_;
        const uint32_t k = std::min(avail, n);
        const uint32_t bits = (static_cast<uint32_t>(data_[byte_]) >> (avail - k)) & ((1u << k) - 1u);
        v = (v << k) | bits;
        n -= k;
        taken_ += k;
        if (taken_ == 8) {
            taken_ = 0;
            ++byte_;
        }
    }
    return v;
}

uint64_t BitReader::read_unary() {
    uint64_t zeros = 0;
    for (;;) {
        if (byte_ >= data_.size()) throw common::ValueError("RICE decode: unexpected end of compressed stream");
        const uint32_t avail = 8 - taken_;
        const uint32_t rest = static_cast<uint32_t>(data_[byte_]) & ((1u << avail) - 1u);
        if (rest == 0) {
            zeros += avail;
            taken_ = 0;
            ++byte_;
            continue;
        }
        const uint32_t z = static_cast<uint32_t>(std::countl_zero(static_cast<uint8_t>(rest << taken_)));
        zeros += z;
        taken_ += z + 1;
        if (taken_ == 8) {
            taken_ = 0;
            ++byte_;
        }
        return zeros;
    }
}

namespace {

[[noreturn]] void fail(const char* what) { throw common::ValueError(what); }

// Most-significant-bit-first bit buffer: the top `left_` bits of `buf_` are
// the next stream bits. Bits below them are either 0 or the stream bits that
// follow, so OR-ing a refill over them is exact. The bits just after the
// valid ones always start at byte `p_`.
class WordBits {
public:
    WordBits(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}

    // Tops the buffer up to at least 56 bits, or to every bit left.
    void refill() {
        if (end_ - p_ >= 8) {
            buf_ |= bytes::load_be64(p_) >> left_;
            p_ += (63 - left_) >> 3;
            left_ |= 56;
        } else {
            while (left_ < 56 && p_ < end_) {
                buf_ |= static_cast<uint64_t>(*p_++) << (56 - left_);
                left_ += 8;
            }
        }
    }
    bool ensure(uint32_t n) {
        if (left_ < n) refill();
        return left_ >= n;
    }
    // The next n bits, 1 <= n <= 32; the caller ensured them.
    uint32_t take(uint32_t n) {
        const auto v = static_cast<uint32_t>(buf_ >> (64 - n));
        buf_ <<= n;
        left_ -= n;
        return v;
    }
    // Zeros before the next 1 bit, which is consumed too. Bounded only by
    // the stream: false when it ends first.
    bool unary(uint64_t& zeros) {
        zeros = 0;
        if (left_ < 32) refill();
        for (;;) {
            if (buf_ != 0) {
                const auto z = static_cast<uint32_t>(std::countl_zero(buf_));
                if (z < left_) {
                    zeros += z;
                    buf_ = (buf_ << z) << 1;
                    left_ -= z + 1;
                    return true;
                }
            }
            zeros += left_;
            buf_ = 0;
            left_ = 0;
            refill();
            if (left_ == 0) return false;
        }
    }

    // Decodes the split-sample values of pixels [i, end) of one block, `fs`
    // low bits each, into `out` through `add` (running value, mapped
    // difference) -> new running value; returns the last running value.
    // The state lives in locals so that the loop runs out of registers.
    // Pixels go in pairs behind one refill test: when the buffer is below 40
    // bits it is topped up to 56, which two values of a well-chosen fs nearly
    // always fit. A value that does not fit takes the general path, so how
    // often the buffer is refilled changes speed, never the result.
    template <class Out, class T, class Add>
    [[gnu::always_inline]] inline T split_block(uint32_t fs, T running, uint8_t* out, uint64_t i, uint64_t end,
                                                Add add) {
        uint64_t buf = buf_;
        uint32_t left = left_;
        const uint8_t* p = p_;
        const uint64_t one = uint64_t{1} << fs;
        auto top_up = [&]() __attribute__((always_inline)) {
            if (end_ - p >= 8) [[likely]] {
                buf |= bytes::load_be64(p) >> left;
                p += (63 - left) >> 3;
                left |= 56;
            } else {
                while (left < 56 && p < end_) {
                    buf |= static_cast<uint64_t>(*p++) << (56 - left);
                    left += 8;
                }
            }
        };
        auto pixel = [&](uint64_t k) __attribute__((always_inline)) {
            // buf | 1: an all-zero buffer gives 63 leading zeros, never enough.
            const auto z = static_cast<uint32_t>(std::countl_zero(buf | 1u));
            const uint32_t used = z + 1 + fs;
            uint64_t m;
            if (used <= left) [[likely]] {
                // The 1 bit and the fs low bits: (1 << fs) | low.
                m = ((buf << z) >> (63 - fs)) + (static_cast<uint64_t>(z) << fs) - one;
                buf <<= used;
                left -= used;
            } else {
                buf_ = buf;
                left_ = left;
                p_ = p;
                m = split_sample_general(fs);
                buf = buf_;
                left = left_;
                p = p_;
            }
            running = add(running, m);
            bytes::store_native<Out>(out, k, static_cast<Out>(running));
        };
        for (; end - i >= 2; i += 2) {
            if (left < 40) top_up();
            pixel(i);
            pixel(i + 1);
        }
        if (i < end) {
            if (left < 32) top_up();
            pixel(i);
        }
        buf_ = buf;
        left_ = left;
        p_ = p;
        return running;
    }

private:
    // A split-sample value whose unary run or low bits reach past the
    // buffered bits: bounded only by the stream.
    uint64_t split_sample_general(uint32_t fs) {
        uint64_t zeros;
        if (!unary(zeros)) fail("RICE decode: unexpected end of stream (unary)");
        uint64_t m = zeros << fs;
        if (fs > 0) {
            if (!ensure(fs)) fail("RICE decode: unexpected end of stream (rice tail)");
            m |= take(fs);
        }
        return m;
    }

    const uint8_t* p_;
    const uint8_t* end_;
    uint64_t buf_ = 0;
    uint32_t left_ = 0;
};

// Adds the difference coded as m to the running value, in T's width.
template <class T>
[[gnu::always_inline]] inline T undifference(T running, uint64_t m) {
    using U = std::make_unsigned_t<T>;
    const U mu = static_cast<U>(m);
    const U d = (mu & 1u) ? static_cast<U>(~(mu >> 1)) : static_cast<U>(mu >> 1);
    return static_cast<T>(static_cast<U>(static_cast<U>(running) + d));
}

// Word-buffered decoder for 1-, 2- and 4-byte samples. T is the signed
// sample type (the running value's width), Out the output sample type.
template <class T, class Out>
[[gnu::always_inline]] inline void decode_rice_int_u32buf(std::span<const uint8_t> data, uint64_t n_pixels,
                                                          uint32_t blocksize, const RiceParams& rp, uint8_t* out) {
    constexpr size_t kBytepix = sizeof(T);
    T running = bytes::load_be<T>(data.data(), 0);
    WordBits bits(data.data() + kBytepix, data.data() + data.size());
    const int fsmax = static_cast<int>(rp.fsmax);
    for (uint64_t i = 0; i < n_pixels;) {
        const uint64_t block_end = n_pixels - i > blocksize ? i + blocksize : n_pixels;
        if (!bits.ensure(rp.fsbits)) fail("RICE decode: unexpected end of stream reading fs");
        const int fs = static_cast<int>(bits.take(rp.fsbits)) - 1;
        if (fs < 0) {
            const Out v = static_cast<Out>(running);
            for (; i < block_end; ++i) bytes::store_native<Out>(out, i, v);
        } else if (fs == fsmax) {
            for (; i < block_end; ++i) {
                if (!bits.ensure(rp.bbits)) fail("RICE decode: unexpected end of stream (raw)");
                running = undifference(running, bits.take(rp.bbits));
                bytes::store_native<Out>(out, i, static_cast<Out>(running));
            }
        } else {
            auto add = [](T r, uint64_t m) __attribute__((always_inline)) {
                return undifference(r, static_cast<uint32_t>(m));
            };
            running = bits.split_block<Out>(static_cast<uint32_t>(fs), running, out, i, block_end, add);
            i = block_end;
        }
    }
}

// Bit-at-a-time decoder for 8-byte samples (6-bit block codes).
template <class Out>
void decode_rice_slow_i64(std::span<const uint8_t> data, uint64_t n_pixels, uint32_t blocksize,
                          const RiceParams& rp, uint8_t* out) {
    BitReader r(data);
    auto running = static_cast<int64_t>(r.read_bits(64));
    for (uint64_t i = 0; i < n_pixels;) {
        const uint64_t block_end = n_pixels - i > blocksize ? i + blocksize : n_pixels;
        const int fs = static_cast<int>(r.read_bits(rp.fsbits)) - 1;
        if (fs < 0) {
            const Out v = static_cast<Out>(running);
            for (; i < block_end; ++i) bytes::store_native<Out>(out, i, v);
            continue;
        }
        for (; i < block_end; ++i) {
            uint64_t m;
            if (fs >= static_cast<int>(rp.fsmax)) {
                m = r.read_bits(64);
            } else {
                m = (r.read_unary() << fs) | r.read_bits(static_cast<uint32_t>(fs));
            }
            running = undifference(running, m);
            bytes::store_native<Out>(out, i, static_cast<Out>(running));
        }
    }
}

void decode_slow_i64(std::span<const uint8_t> data, uint64_t n, uint32_t blocksize, const RiceParams& rp,
                     int32_t zbitpix, uint8_t* out) {
    switch (zbitpix) {
        case 8: decode_rice_slow_i64<int8_t>(data, n, blocksize, rp, out); break;
        case 16: decode_rice_slow_i64<int16_t>(data, n, blocksize, rp, out); break;
        case 32: decode_rice_slow_i64<int32_t>(data, n, blocksize, rp, out); break;
        default: decode_rice_slow_i64<int64_t>(data, n, blocksize, rp, out); break;
    }
}

template <class T>
[[gnu::always_inline]] inline void decode_words_as(std::span<const uint8_t> data, uint64_t n, uint32_t blocksize,
                                                   const RiceParams& rp, int32_t zbitpix, uint8_t* out) {
    switch (zbitpix) {
        case 8: decode_rice_int_u32buf<T, int8_t>(data, n, blocksize, rp, out); break;
        case 16: decode_rice_int_u32buf<T, int16_t>(data, n, blocksize, rp, out); break;
        case 32: decode_rice_int_u32buf<T, int32_t>(data, n, blocksize, rp, out); break;
        default: decode_rice_int_u32buf<T, int64_t>(data, n, blocksize, rp, out); break;
    }
}

// The word-buffered decoder for every sample width below 8 bytes and every
// output width, all inlined into one function so that it can be compiled a
// second time for processors with LZCNT and BMI2 (see decode_words).
[[gnu::always_inline]] inline void decode_words_body(std::span<const uint8_t> data, uint64_t n, uint32_t bytepix,
                                                     uint32_t blocksize, const RiceParams& rp, int32_t zbitpix,
                                                     uint8_t* out) {
    switch (bytepix) {
        case 1: decode_words_as<int8_t>(data, n, blocksize, rp, zbitpix, out); break;
        case 2: decode_words_as<int16_t>(data, n, blocksize, rp, zbitpix, out); break;
        default: decode_words_as<int32_t>(data, n, blocksize, rp, zbitpix, out); break;
    }
}

void decode_words_portable(std::span<const uint8_t> data, uint64_t n, uint32_t bytepix, uint32_t blocksize,
                           const RiceParams& rp, int32_t zbitpix, uint8_t* out) {
    decode_words_body(data, n, bytepix, blocksize, rp, zbitpix, out);
}

#if SKYLOOM_X86_DISPATCH
#define SKYLOOM_RICE_LZCNT_BMI2 1
// Counting leading zeros is one cheap instruction with LZCNT, where the
// baseline x86-64 fallback (BSR) is several cycles on some processors; BMI2
// shifts by a register count without touching flags. Together about 1.5x
// faster decoding on such processors; the output is the same.
__attribute__((target("lzcnt,bmi,bmi2"))) void decode_words_lzcnt_bmi2(
    std::span<const uint8_t> data, uint64_t n, uint32_t bytepix, uint32_t blocksize, const RiceParams& rp,
    int32_t zbitpix, uint8_t* out) {
    decode_words_body(data, n, bytepix, blocksize, rp, zbitpix, out);
}
#endif

void decode_words(std::span<const uint8_t> data, uint64_t n, uint32_t bytepix, uint32_t blocksize,
                  const RiceParams& rp, int32_t zbitpix, uint8_t* out) {
#ifdef SKYLOOM_RICE_LZCNT_BMI2
    static const bool fast = __builtin_cpu_supports("lzcnt") && __builtin_cpu_supports("bmi2");
    if (fast) return decode_words_lzcnt_bmi2(data, n, bytepix, blocksize, rp, zbitpix, out);
#endif
    decode_words_portable(data, n, bytepix, blocksize, rp, zbitpix, out);
}

}  // namespace

std::vector<uint8_t> decode_rice(std::span<const uint8_t> data, uint64_t n_pixels, uint32_t bytepix,
                                 uint32_t blocksize, int32_t zbitpix) {
    if (n_pixels == 0) return {};
    if (blocksize == 0) fail("RICE decode: BLOCKSIZE must be > 0");
    const RiceParams rp = rice_params(bytepix);
    if (zbitpix != 8 && zbitpix != 16 && zbitpix != 32 && zbitpix != 64) {
        throw common::ValueError("RICE decode: unsupported ZBITPIX=" + std::to_string(zbitpix));
    }
    if (bytepix < 8 && data.size() <= bytepix) fail("RICE decode: input shorter than seed + 1 byte");

    // Every block starts with a block code: a stream too short to hold them
    // all is refused before the output is allocated.
    const uint64_t nblocks = n_pixels / blocksize + (n_pixels % blocksize != 0 ? 1 : 0);
    const uint64_t stream_bits = data.size() > bytepix ? (static_cast<uint64_t>(data.size()) - bytepix) * 8 : 0;
    const auto code_bits = common::mul_u64(nblocks, rp.fsbits);
    if (!code_bits || *code_bits > stream_bits) {
        fail(bytepix == 8 ? "RICE decode: unexpected end of compressed stream"
                          : "RICE decode: unexpected end of stream reading fs");
    }
    const auto out_len = common::mul_u64(n_pixels, static_cast<uint64_t>(zbitpix / 8));
    if (!out_len || *out_len > SIZE_MAX) fail("RICE decode: n_pixels * sample width overflowed usize");

    std::vector<uint8_t> out(static_cast<size_t>(*out_len));
    if (bytepix == 8) {
        decode_slow_i64(data, n_pixels, blocksize, rp, zbitpix, out.data());
    } else {
        decode_words(data, n_pixels, bytepix, blocksize, rp, zbitpix, out.data());
    }
    return out;
}

}  // namespace zimage::rice
