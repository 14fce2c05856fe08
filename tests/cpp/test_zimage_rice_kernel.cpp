// RICE_1 decoder against a bit-at-a-time reference on hand-made streams:
// every block code (zero block, every split-sample fs, the raw escape, and
// for 4-byte samples the codes above the escape), unary runs from none to
// far longer than the decoder's 64-bit buffer, and every truncation of each
// stream, so blocks end at every position relative to the buffer refills and
// the end of the data. Output values and error messages must both match.
#include <random>
#include <string>

#include "test_zimage_util.h"
#include "zimage/rice.h"

using namespace zimage_test;
using zimage::rice::decode_rice;

namespace {

struct BitPacker {
    std::vector<uint8_t> bytes;
    int used = 8;
    void put(uint64_t v, uint32_t n) {
        for (uint32_t i = n; i-- > 0;) {
            if (used == 8) {
                bytes.push_back(0);
                used = 0;
            }
            if ((v >> i) & 1u) bytes.back() |= static_cast<uint8_t>(0x80u >> used);
            ++used;
        }
    }
};

struct Outcome {
    std::vector<int64_t> values;  // sample-width signed values
    std::string error;            // empty when the stream decoded
};

// Reads the stream one bit at a time, in the plainest way.
Outcome reference_decode(const std::vector<uint8_t>& s, uint64_t n, uint32_t bytepix, uint32_t blocksize) {
    const uint32_t fsbits = bytepix == 1 ? 3 : bytepix == 2 ? 4 : 5;
    const uint32_t fsmax = bytepix == 1 ? 6 : bytepix == 2 ? 14 : 25;
    const uint32_t bits = 8 * bytepix;
    const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    Outcome o;
    if (s.size() <= bytepix) return {{}, "RICE decode: input shorter than seed + 1 byte"};
    const uint64_t nblocks = (n + blocksize - 1) / blocksize;
    if (nblocks * fsbits > (s.size() - bytepix) * 8) return {{}, "RICE decode: unexpected end of stream reading fs"};
    uint64_t pos = 0;
    const uint64_t total = s.size() * 8;
    auto bit = [&]() { const uint64_t b = (s[pos / 8] >> (7 - pos % 8)) & 1u; ++pos; return b; };
    auto get = [&](uint32_t k, uint64_t& v) {
        if (total - pos < k) return false;
        v = 0;
        for (uint32_t i = 0; i < k; ++i) v = (v << 1) | bit();
        return true;
    };
    auto as_signed = [&](uint64_t u) {
        u &= mask;
        return static_cast<int64_t>(u << (64 - bits)) >> (64 - bits);
    };
    uint64_t running = 0;
    get(bits, running);
    for (uint64_t i = 0; i < n;) {
        const uint64_t block_end = std::min<uint64_t>(n, i + blocksize);
        uint64_t code;
        if (!get(fsbits, code)) return {o.values, "RICE decode: unexpected end of stream reading fs"};
        for (; i < block_end; ++i) {
            uint64_t m;
            if (code == 0) {
                o.values.push_back(as_signed(running));
                continue;
            }
            const uint32_t fs = static_cast<uint32_t>(code) - 1;
            if (fs == fsmax) {
                if (!get(bits, m)) return {o.values, "RICE decode: unexpected end of stream (raw)"};
            } else {
                uint64_t zeros = 0;
                for (;;) {
                    if (pos == total) return {o.values, "RICE decode: unexpected end of stream (unary)"};
                    if (bit()) break;
                    ++zeros;
                }
                uint64_t low = 0;
                if (fs > 0 && !get(fs, low)) return {o.values, "RICE decode: unexpected end of stream (rice tail)"};
                m = (zeros << fs) | low;
            }
            m &= mask;
            const uint64_t d = (m & 1u) ? ~(m >> 1) : (m >> 1);
            running = (running + d) & mask;
            o.values.push_back(as_signed(running));
        }
    }
    return o;
}

Outcome decoder_outcome(const std::vector<uint8_t>& s, uint64_t n, uint32_t bytepix, uint32_t blocksize,
                        int32_t zbitpix) {
    Outcome o;
    try {
        const auto out = decode_rice(s, n, bytepix, blocksize, zbitpix);
        switch (zbitpix) {
            case 8: for (auto v : native_values<int8_t>(out)) o.values.push_back(v); break;
            case 16: for (auto v : native_values<int16_t>(out)) o.values.push_back(v); break;
            case 32: for (auto v : native_values<int32_t>(out)) o.values.push_back(v); break;
            default: for (auto v : native_values<int64_t>(out)) o.values.push_back(v); break;
        }
    } catch (const common::ValueError& e) {
        o.error = e.what();
    }
    return o;
}

// A stream of random blocks: codes drawn over every value the code field can
// hold, unary runs mostly short (the common case) but up to several hundred
// bits, random low and raw bits, and random bits after the last block up to
// the byte boundary.
std::vector<uint8_t> random_stream(std::mt19937& rng, uint64_t n, uint32_t bytepix, uint32_t blocksize) {
    const uint32_t fsbits = bytepix == 1 ? 3 : bytepix == 2 ? 4 : 5;
    const uint32_t fsmax = bytepix == 1 ? 6 : bytepix == 2 ? 14 : 25;
    auto r = [&](uint64_t hi) { return std::uniform_int_distribution<uint64_t>(0, hi)(rng); };
    BitPacker b;
    b.put(r(~uint64_t{0}), 8 * bytepix);
    const uint64_t max_code = (uint64_t{1} << fsbits) - 1;
    for (uint64_t i = 0; i < n; i += blocksize) {
        const uint64_t count = std::min<uint64_t>(blocksize, n - i);
        const uint64_t code = r(max_code);
        b.put(code, fsbits);
        if (code == 0) continue;
        const uint32_t fs = static_cast<uint32_t>(code) - 1;
        for (uint64_t k = 0; k < count; ++k) {
            if (fs == fsmax) {
                b.put(r(~uint64_t{0}), 8 * bytepix);
                continue;
            }
            const uint64_t pick = r(99);
            const uint64_t zeros = pick < 80 ? r(3) : pick < 97 ? r(70) : r(400);
            for (uint64_t z = 0; z < zeros; ++z) b.put(0, 1);
            b.put(1, 1);
            b.put(r(~uint64_t{0}), fs);
        }
    }
    if (b.used < 8) b.put(r(255), 8 - b.used);
    return b.bytes;
}

int64_t cut_to(int64_t v, int32_t zbitpix) {
    switch (zbitpix) {
        case 8: return static_cast<int8_t>(v);
        case 16: return static_cast<int16_t>(v);
        case 32: return static_cast<int32_t>(v);
        default: return v;
    }
}

class ZimageRiceKernel : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ZimageRiceKernel, EveryTruncationMatchesTheBitAtATimeReference) {
    const uint32_t bytepix = GetParam();
    std::mt19937 rng(1234 + bytepix);
    const uint32_t blocksizes[] = {1, 2, 3, 7, 16, 32};
    for (int trial = 0; trial < 60; ++trial) {
        const uint32_t blocksize = blocksizes[trial % std::size(blocksizes)];
        const uint64_t n = std::uniform_int_distribution<uint64_t>(1, 90)(rng);
        const auto stream = random_stream(rng, n, bytepix, blocksize);
        const Outcome whole = reference_decode(stream, n, bytepix, blocksize);
        ASSERT_TRUE(whole.error.empty()) << whole.error;
        for (size_t len = 0; len <= stream.size(); ++len) {
            const std::vector<uint8_t> part(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(len));
            const Outcome want = reference_decode(part, n, bytepix, blocksize);
            for (const int32_t zbitpix : {8, 16, 32, 64}) {
                const Outcome got = decoder_outcome(part, n, bytepix, blocksize, zbitpix);
                SCOPED_TRACE("trial " + std::to_string(trial) + ", " + std::to_string(len) + " of " +
                             std::to_string(stream.size()) + " bytes, zbitpix " + std::to_string(zbitpix));
                ASSERT_EQ(got.error, want.error);
                if (!want.error.empty()) continue;
                std::vector<int64_t> expect;
                for (int64_t v : want.values) expect.push_back(cut_to(v, zbitpix));
                ASSERT_EQ(got.values, expect);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Zimage, ZimageRiceKernel, ::testing::Values(1u, 2u, 4u),
                         [](const auto& info) { return "bytepix" + std::to_string(info.param); });

// Pixel pairs, the last odd pixel of a block, and values that end in the
// last byte of a stream no longer than its bits need.
TEST(ZimageRiceKernel, StreamsOfEveryLengthEndingExactlyAtTheirLastBit) {
    for (uint32_t fs = 0; fs < 14; ++fs) {
        for (uint64_t n = 1; n <= 40; ++n) {
            BitPacker b;
            b.put(0x1234, 16);
            b.put(fs + 1, 4);
            for (uint64_t k = 0; k < n; ++k) {
                for (uint64_t z = 0; z < k % 5; ++z) b.put(0, 1);
                b.put(1, 1);
                b.put(k * 2654435761u, fs);
            }
            if (b.used < 8) b.put(0, 8 - b.used);
            const Outcome want = reference_decode(b.bytes, n, 2, 64);
            const Outcome got = decoder_outcome(b.bytes, n, 2, 64, 16);
            ASSERT_EQ(got.error, want.error) << "fs " << fs << ", n " << n;
            ASSERT_EQ(got.values, want.values) << "fs " << fs << ", n " << n;
        }
    }
}

}  // namespace
