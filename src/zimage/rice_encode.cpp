// RICE_1 encoding of 1-, 2- and 4-byte samples.
#include <algorithm>
#include <bit>
#include <limits>
#include <string>
#include <type_traits>

#include "common/checked.h"
#include "common/errors.h"
#include "zimage/bytes.h"
#include "zimage/rice.h"

namespace zimage::rice {

namespace {

constexpr const char* kNo64BitMessage =
    "RICE_1 does not support 64-bit pixels (BYTEPIX=8): no other common FITS reader or writer handles "
    "RICE_1 tiles of 8-byte integers, so files written that way would be unreadable outside this library. "
    "Use GZIP_2 for i64 imaging data \xE2\x80\x94 typically within ~5% of RICE compression and universally "
    "readable.";

// Most-significant-bit-first writer into a byte vector. Callers reserve the
// bytes a block needs first (reserve_bits), so put() itself never grows the
// vector. Bits collect in a 64-bit accumulator and leave 32 at a time.
class BitWriter {
public:
    // Keeps a reference, not a copy, so the vector must outlive the writer and stays oversized
    // until finish() trims it.
    explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}

    void reserve_bits(uint64_t nbits) {
        // nbits / 8 rounds down and up to 31 earlier bits may still wait in the accumulator; the
        // 16 spare bytes cover both, plus the whole 4-byte stores and the tail that finish()
        // writes.
        const uint64_t need = pos_ + nbits / 8 + 16;
        // At least doubling keeps the total copying linear when many blocks each ask for a little
        // more.
        if (need > out_.size()) out_.resize(std::max<uint64_t>(need, 2 * static_cast<uint64_t>(out_.size())));
    }
    // The low n bits of v (1 <= n <= 32).
    void put(uint32_t v, uint32_t n) {
        // A shift of a 32-bit value by 32 is undefined, so the full width bypasses the mask.
        const uint64_t masked = n == 32 ? v : (v & ((1u << n) - 1u));
        // At most 31 waiting bits plus 32 new ones make 63, so no unwritten bit is shifted out.
        acc_ = (acc_ << n) | masked;
        nacc_ += n;
        if (nacc_ >= 32) {
            nacc_ -= 32;
            // With 20 bits waiting and 20 added, the upper 32 of the 40 are stored and 8 remain.
            // The cast drops older bits above them that were already written.
            bytes::store_be32(out_.data() + pos_, static_cast<uint32_t>(acc_ >> nacc_));
            pos_ += 4;
        }
    }
    // `count` zero bits followed by one 1 bit.
    void put_unary(uint64_t count) {
        while (count >= 32) {
            put(0, 32);
            count -= 32;
        }
        // The value 1 in count + 1 bits supplies both the remaining zeros and the closing 1. A
        // count of 35 becomes put(0, 32), then put(1, 4), which writes 0001.
        put(1, static_cast<uint32_t>(count) + 1);
    }
    // Flushes the partial byte (free low bits 0) and trims the vector.
    void finish() {
        while (nacc_ >= 8) {
            nacc_ -= 8;
            out_[pos_++] = static_cast<uint8_t>(acc_ >> nacc_);
        }
        if (nacc_ > 0) out_[pos_++] = static_cast<uint8_t>(acc_ << (8 - nacc_));
        nacc_ = 0;
        out_.resize(pos_);
    }

private:
    std::vector<uint8_t>& out_;
    size_t pos_ = 0;
    uint64_t acc_ = 0;
    uint32_t nacc_ = 0;  // < 32 between calls
};

// T is the signed sample type; UT its unsigned twin.
template <class T>
std::vector<uint8_t> encode_samples(const uint8_t* data, uint64_t n_pixels, uint32_t blocksize,
                                    const RiceParams& rp) {
    using U = std::make_unsigned_t<T>;
    constexpr double kPsumLimit = static_cast<double>(std::numeric_limits<U>::max());
    std::vector<uint8_t> out;
    // A first guess of half the raw size, capped at 64 MiB; reserve_bits grows it when the data
    // compresses worse. encode_rice has already ruled out overflow of the product.
    out.resize(static_cast<size_t>(std::min<uint64_t>(n_pixels * sizeof(T) / 2 + 64, uint64_t{1} << 26)));
    BitWriter w(out);
    std::vector<uint32_t> diffs(static_cast<size_t>(std::min<uint64_t>(blocksize, n_pixels)));

    // The raw first sample seeds the differences, so the first difference of the first block is 0.
    // This read needs n_pixels >= 1.
    T last = bytes::load_be<T>(data, 0);
    w.reserve_bits(rp.bbits);
    w.put(static_cast<uint32_t>(static_cast<U>(last)), rp.bbits);

    for (uint64_t start = 0; start < n_pixels; start += blocksize) {
        const auto len = static_cast<size_t>(std::min<uint64_t>(blocksize, n_pixels - start));
        double pixelsum = 0.0;
        for (size_t k = 0; k < len; ++k) {
            const T pix = bytes::load_be<T>(data, static_cast<size_t>(start) + k);
            // The difference wraps at the sample width, so it fits in T: for 8-bit samples, going
            // from 127 to -128 gives 1, not -255.
            const auto d = static_cast<int32_t>(static_cast<T>(static_cast<U>(static_cast<U>(pix) - static_cast<U>(last))));
            last = pix;
            // Folds the sign into the low bit so small magnitudes stay small: 0, -1, 1, -2, 2
            // become 0, 1, 2, 3, 4.
            const uint32_t m = (static_cast<uint32_t>(d) << 1) ^ static_cast<uint32_t>(d >> 31);
            diffs[k] = m;
            pixelsum += m;
        }
        // Picks the split fs from the block's average. With len 32 and pixelsum 320, mean is (320
        // - 16 - 1) / 32 = 9.47, psum is 9 >> 1 = 4 and fs is 3.
        double mean = (pixelsum - static_cast<double>(len / 2) - 1.0) / static_cast<double>(len);
        // Small sums make the mean negative, and converting a negative double to uint32_t would be
        // undefined.
        if (mean < 0.0) mean = 0.0;
        const auto psum = static_cast<uint32_t>(std::min(mean, kPsumLimit)) >> 1;
        const auto fs = static_cast<uint32_t>(std::bit_width(psum));

        // Splitting no longer pays, so the differences are stored whole at bbits each, marked by
        // the code fsmax + 1.
        if (fs >= rp.fsmax) {
            w.reserve_bits(rp.fsbits + static_cast<uint64_t>(len) * rp.bbits);
            w.put(rp.fsmax + 1, rp.fsbits);
            for (size_t k = 0; k < len; ++k) w.put(diffs[k], rp.bbits);
        } else if (psum == 0 && pixelsum == 0.0) {
            w.reserve_bits(rp.fsbits);
            // Code 0 alone stands for a block whose differences are all zero; split blocks store
            // fs + 1 to keep it free.
            w.put(0, rp.fsbits);
        } else {
            uint64_t unary_bits = 0;
            for (size_t k = 0; k < len; ++k) unary_bits += diffs[k] >> fs;
            // Each sample costs its unary zeros, one closing 1 and fs low bits.
            w.reserve_bits(rp.fsbits + unary_bits + static_cast<uint64_t>(len) * (fs + 1));
            w.put(fs + 1, rp.fsbits);
            for (size_t k = 0; k < len; ++k) {
                const uint32_t m = diffs[k];
                // With fs 3, a difference of 10 is written as 01 for the quotient 1, then 010 for
                // the remainder 2.
                w.put_unary(m >> fs);
                // put() needs at least one bit, so fs 0 skips it; it also masks m down to the low
                // fs bits.
                if (fs > 0) w.put(m, fs);
            }
        }
    }
    w.finish();
    return out;
}

}  // namespace

std::vector<uint8_t> encode_rice(std::span<const uint8_t> data, uint64_t n_pixels, uint32_t bytepix,
                                 uint32_t blocksize) {
    // Comes before the other checks, so an empty tile yields empty output whatever the block size
    // or pixel width.
    if (n_pixels == 0) return {};
    // A zero block size would leave the block loop in encode_samples stuck at its start.
    if (blocksize == 0) throw common::ValueError("RICE encode: BLOCKSIZE must be > 0");
    if (bytepix == 8) throw common::NotImplementedError(kNo64BitMessage);
    const RiceParams rp = rice_params(bytepix);
    const auto nbytes = common::mul_u64(n_pixels, bytepix);
    if (!nbytes || *nbytes > SIZE_MAX) throw common::ValueError("RICE encode: n_pixels * bytepix overflowed usize");
    // The exact match is what keeps encode_samples' unchecked loads inside the input.
    if (data.size() != *nbytes) {
        throw common::ValueError("RICE encode: input length " + std::to_string(data.size()) +
                                 " != n_pixels * bytepix (" + std::to_string(*nbytes) + ")");
    }
    switch (bytepix) {
        case 1: return encode_samples<int8_t>(data.data(), n_pixels, blocksize, rp);
        case 2: return encode_samples<int16_t>(data.data(), n_pixels, blocksize, rp);
        default: return encode_samples<int32_t>(data.data(), n_pixels, blocksize, rp);
    }
}

}  // namespace zimage::rice
