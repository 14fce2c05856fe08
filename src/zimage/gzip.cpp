/*
 * Packs tile bytes into single gzip members through libdeflate and unpacks them, with a byte-plane
 * shuffle for the GZIP_2 form. Encoding validates its arguments, reorders bytes where needed and
 * ends in gzip_compress. Decoding checks the element size and byte count, refuses sizes the input
 * cannot reach before allocating for them, inflates, and only then reorders bytes. Inflation goes
 * through inflate_into, where an empty result means the output did not fit and a bad member
 * throws, so callers can word the two cases differently. What outlives a call is the per-thread
 * libdeflate state and, when the caller lends one, a scratch buffer.
 */
#include "zimage/gzip.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "common/byteswap.h"
#include "common/checked.h"
#include "common/errors.h"
#include "zimage/byte_planes.h"

namespace zimage::gzip {

namespace {

constexpr uint32_t kDefaultLevel = 6;
constexpr uint32_t kMaxLevel = 9;
// No DEFLATE stream inflates by more than 1032:1 (258 bytes per 2-bit
// match); a declared size beyond that is refused before allocating.
constexpr uint64_t kMaxInflateRatio = 1032;

// libdeflate objects must go back through the library's own free functions, so the thread-local
// unique_ptrs need these deleters; they run when the thread ends.
struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// This thread's compressor for `level`, made on first use.
libdeflate_compressor* thread_compressor(uint32_t level) {
    // One slot per level 0..9, because libdeflate fixes the level when a compressor is allocated.
    // `level` indexes the array unchecked, so the caller must already have bounded it by
    // kMaxLevel.
    thread_local std::array<std::unique_ptr<libdeflate_compressor, CompressorFree>, kMaxLevel + 1> slots;
    auto& slot = slots[level];
    // A failed allocation leaves the slot null: the caller gets null and the next call on this
    // thread tries again.
    if (!slot) slot.reset(libdeflate_alloc_compressor(static_cast<int>(level)));
    return slot.get();
}

libdeflate_decompressor* thread_decompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> slot;
    if (!slot) slot.reset(libdeflate_alloc_decompressor());
    return slot.get();
}

// Must run before bytepix is used as a divisor or element width; it also rules out zero. `what`
// prefixes the message.
void check_bytepix(uint32_t bytepix, const char* what) {
    if (bytepix != 1 && bytepix != 2 && bytepix != 4 && bytepix != 8) {
        throw common::ValueError(std::string(what) + ": unsupported bytepix " + std::to_string(bytepix) +
                                 " (must be 1/2/4/8)");
    }
}

uint64_t tile_bytes(uint64_t n_pixels, uint32_t bytepix, const char* what) {
    const auto n = common::mul_u64(n_pixels, bytepix);
    // The second test matters where size_t is narrower than 64 bits. Once this passes, casting the
    // byte count to size_t loses nothing, and neither does casting n_pixels, since bytepix is at
    // least 1.
    if (!n || *n > SIZE_MAX) throw common::ValueError(std::string(what) + ": n_pixels * bytepix overflowed usize");
    return *n;
}

}  // namespace

std::vector<uint8_t> gzip_compress(std::span<const uint8_t> data, std::string_view label,
                                   std::optional<uint32_t> level) {
    const uint32_t lv = level.value_or(kDefaultLevel);
    // Has to come before thread_compressor, which uses lv as an array index.
    if (lv > kMaxLevel) {
        throw common::ValueError(std::string(label) + " encode: write failed: unsupported compression level " +
                                 std::to_string(lv) + " (must be 0..9)");
    }
    libdeflate_compressor* c = thread_compressor(lv);
    if (c == nullptr) {
        throw common::ValueError(std::string(label) + " encode: write failed: out of memory for the compressor");
    }
    // The bound is libdeflate's worst case for this compressor and input size, so the output is
    // allocated once and trimmed afterwards. Even empty input yields a header and trailer, which
    // leaves 0 free to signal failure.
    std::vector<uint8_t> out(libdeflate_gzip_compress_bound(c, data.size()));
    const size_t n = libdeflate_gzip_compress(c, data.data(), data.size(), out.data(), out.size());
    if (n == 0) {
        throw common::ValueError(std::string(label) + " encode: finish failed: output buffer too small");
    }
    out.resize(n);
    return out;
}

std::vector<uint8_t> encode_gzip1(std::span<const uint8_t> data, std::optional<uint32_t> level) {
    return gzip_compress(data, "GZIP_1", level);
}

namespace {

// Inflates the first gzip member of `data` into `out`; returns the bytes
// produced, or nothing when the member needs more room.
std::optional<size_t> inflate_into(std::span<const uint8_t> data, std::span<uint8_t> out) {
    libdeflate_decompressor* d = thread_decompressor();
    if (d == nullptr) {
        throw common::ValueError("GZIP decode: gzip decompression failed: out of memory for the decompressor");
    }
    // An empty span may carry a null pointer; this byte gives the library a real address, and with
    // a size of 0 nothing is written to it.
    uint8_t empty = 0;
    size_t in_used = 0;
    size_t produced = 0;
    // Because `produced` is passed, a member shorter than `out` still counts as success, so
    // callers that need an exact length must compare it themselves.
    const libdeflate_result r =
        libdeflate_gzip_decompress_ex(d, data.data(), data.size(), out.empty() ? &empty : out.data(), out.size(),
                                      &in_used, &produced);
    switch (r) {
        case LIBDEFLATE_SUCCESS: return produced;
        case LIBDEFLATE_INSUFFICIENT_SPACE: return std::nullopt;
        default:
            throw common::ValueError(
                "GZIP decode: gzip decompression failed: invalid, truncated or corrupt gzip member");
    }
}

// Inflates the first gzip member of `data` into a buffer of `cap` bytes;
// returns the bytes produced, or nothing when the member needs more room.
std::optional<std::vector<uint8_t>> inflate_at_most(std::span<const uint8_t> data, uint64_t cap) {
    // The cast keeps the value because the caller limits cap by a tile_bytes result, which never
    // exceeds SIZE_MAX.
    std::vector<uint8_t> out(static_cast<size_t>(cap));
    const auto produced = inflate_into(data, out);
    if (!produced) return std::nullopt;
    out.resize(*produced);
    return out;
}

// Refuses a declared size no stream of `stored` bytes can inflate to,
// before anything is allocated for it.
void check_inflatable(uint64_t expected_len, size_t stored) {
    // Dividing instead of multiplying cannot overflow. The division rounds down, so the test is
    // slightly lenient: with 20 stored bytes, 21671 gives 20 and passes, while 21672 gives 21 and
    // is refused.
    if (expected_len / kMaxInflateRatio > stored) {
        throw common::ValueError("GZIP decode: expected " + std::to_string(expected_len) +
                                 " decompressed bytes, more than a " + std::to_string(stored) +
                                 "-byte gzip stream can hold");
    }
}

}  // namespace

void gzip_decompress_into(std::span<const uint8_t> data, std::span<uint8_t> out) {
    const uint64_t expected_len = out.size();
    check_inflatable(expected_len, data.size());
    const auto produced = inflate_into(data, out);
    // Inflation stopped when `out` was full, so the member's real length is unknown and the
    // message can only say "more than".
    if (!produced) {
        throw common::ValueError("GZIP decode: expected " + std::to_string(expected_len) +
                                 " decompressed bytes, got more than " + std::to_string(expected_len));
    }
    if (*produced != expected_len) {
        throw common::ValueError("GZIP decode: expected " + std::to_string(expected_len) +
                                 " decompressed bytes, got " + std::to_string(*produced));
    }
}

std::vector<uint8_t> gzip_decompress(std::span<const uint8_t> data, uint64_t expected_len) {
    // Keeps the size_t cast below from truncating the length.
    if (expected_len > SIZE_MAX) {
        throw common::ValueError("GZIP decode: expected " + std::to_string(expected_len) +
                                 " decompressed bytes, which overflows usize");
    }
    check_inflatable(expected_len, data.size());
    std::vector<uint8_t> out(static_cast<size_t>(expected_len));
    gzip_decompress_into(data, out);
    return out;
}

std::vector<uint8_t> decode_gzip1(std::span<const uint8_t> data, uint64_t n_pixels, uint32_t bytepix) {
    check_bytepix(bytepix, "GZIP_1 decode");
    std::vector<uint8_t> out = gzip_decompress(data, tile_bytes(n_pixels, bytepix, "GZIP_1 decode"));
    // The swap is unconditional for wider pixels, so the result is native order on a little-endian
    // host. Single bytes have no order to change.
    if (bytepix > 1) common::byteswap_in_place(out.data(), out.size(), bytepix);
    return out;
}

namespace {

// Gathers byte p of each element into plane p. With W = 2 and n = 3, A0 A1 B0 B1 C0 C1 becomes A0
// B0 C0 A1 B1 C1. `planes` needs n * W bytes and must not overlap `in`. W is a template argument
// so that the inner loop has a constant length.
template <unsigned W>
void shuffle_planes(const uint8_t* in, uint8_t* planes, size_t n) {
    for (size_t k = 0; k < n; ++k) {
        const uint8_t* e = in + k * W;
        for (unsigned p = 0; p < W; ++p) planes[p * n + k] = e[p];
    }
}

}  // namespace

namespace {

std::vector<uint8_t> decode_gzip2_in(std::span<const uint8_t> data, uint64_t n_pixels, uint32_t bytepix,
                                     PlaneOrder order, std::vector<uint8_t>* scratch) {
    check_bytepix(bytepix, "GZIP_2 decode");
    const uint64_t bytes = tile_bytes(n_pixels, bytepix, "GZIP_2 decode");
    // One-byte elements form a single plane that is already in pixel order, so the inflated buffer
    // is the result and a given scratch stays untouched.
    if (bytepix == 1 || scratch == nullptr) {
        std::vector<uint8_t> planes = gzip_decompress(data, bytes);
        if (bytepix == 1) return planes;
        std::vector<uint8_t> out(planes.size());
        join_planes(planes.data(), static_cast<size_t>(n_pixels), bytepix, order, out.data());
        return out;
    }
    check_inflatable(bytes, data.size());  // before the scratch grows
    // The scratch never shrinks, so after a larger tile it can be longer than this one. The span
    // below is therefore cut to `bytes`: gzip_decompress_into takes the span's size as the exact
    // length expected.
    if (scratch->size() < bytes) scratch->resize(static_cast<size_t>(bytes));
    const std::span<uint8_t> planes(scratch->data(), static_cast<size_t>(bytes));
    gzip_decompress_into(data, planes);
    std::vector<uint8_t> out(planes.size());
    join_planes(planes.data(), static_cast<size_t>(n_pixels), bytepix, order, out.data());
    return out;
}

}  // namespace

std::vector<uint8_t> decode_gzip2(std::span<const uint8_t> data, uint64_t n_pixels, uint32_t bytepix) {
    return decode_gzip2_in(data, n_pixels, bytepix, PlaneOrder::Native, nullptr);
}

std::vector<uint8_t> decode_gzip2_big_endian(std::span<const uint8_t> data, uint64_t n_pixels, uint32_t bytepix,
                                             std::vector<uint8_t>* planes) {
    return decode_gzip2_in(data, n_pixels, bytepix, PlaneOrder::BigEndian, planes);
}

namespace {

// Element k of `n` big-endian elements of `w` bytes (shuffled: w planes of n
// bytes, most significant first), as a signed value; 1-byte elements are
// unsigned.
int64_t load_element(const uint8_t* in, size_t n, size_t k, unsigned w, bool shuffled) {
    uint64_t v = 0;
    // Byte p of element k lies at p * n + k in planes and at k * w + p otherwise; taking p upward
    // puts the most significant byte first.
    for (unsigned p = 0; p < w; ++p) v = (v << 8) | (shuffled ? in[p * n + k] : in[k * w + p]);
    if (w == 1) return static_cast<int64_t>(v);
    // Moves the element's sign bit to bit 63 so that the arithmetic right shift copies it
    // downward. For w = 2 and bytes FF FE the shift is 48 and the result is -2; for w = 8 it is 0.
    const unsigned shift = 64 - 8 * w;
    return static_cast<int64_t>(v << shift) >> shift;
}

}  // namespace

std::vector<uint8_t> decode_gzip_integers(std::span<const uint8_t> data, uint64_t n_pixels, uint32_t bytepix,
                                          bool shuffled) {
    const char* what = shuffled ? "GZIP_2 decode" : "GZIP_1 decode";
    check_bytepix(bytepix, what);
    // Room for the widest elements, but no more than the input could plausibly fill, so a large
    // n_pixels alone cannot force a large allocation. For 100 input bytes and 1,000,000 pixels
    // this is min(8000000, 103458) = 103458. The saturating arithmetic keeps an oversized product
    // from wrapping to a small cap.
    const uint64_t cap = std::min<uint64_t>(tile_bytes(n_pixels, 8, what),
                                            common::sat_add(common::sat_mul(data.size(), kMaxInflateRatio), 258));
    auto raw = inflate_at_most(data, cap);
    if (!raw) {
        throw common::ValueError(std::string(what) + ": tile of " + std::to_string(n_pixels) +
                                 " pixels inflates past " + std::to_string(cap) +
                                 " bytes (8 bytes per pixel at most)");
    }
    const uint64_t got = raw->size();
    unsigned w = 0;
    // With pixels present the four products differ, so at most one matches: 300 pixels in 1200
    // bytes give w = 4, while 900 bytes leave w at 0 and are refused. The product cannot overflow,
    // since tile_bytes accepted 8 bytes per pixel.
    for (unsigned c : {1u, 2u, 4u, 8u}) {
        if (n_pixels != 0 && got == n_pixels * c) w = c;
    }
    // An empty tile says nothing about its width; taking bytepix leads to the equal-width path and
    // an empty result.
    if (n_pixels == 0 && got == 0) w = bytepix;
    if (w == 0) {
        throw common::ValueError(std::string(what) + ": inflated " + std::to_string(got) + " bytes, not " +
                                 std::to_string(n_pixels) + " pixels of 1, 2, 4 or 8 bytes");
    }
    if (w == bytepix) {
        if (!shuffled) {
            if (w > 1) common::byteswap_in_place(raw->data(), raw->size(), w);
            // `raw` is an optional, so the explicit move is what hands over its vector without a
            // copy.
            return std::move(*raw);
        }
        if (w == 1) return std::move(*raw);
        std::vector<uint8_t> out(raw->size());
        join_planes(raw->data(), static_cast<size_t>(n_pixels), w, PlaneOrder::Native, out.data());
        return out;
    }
    // Stored at another width: each value sign-extended or cut to bytepix
    // (native order), as the image's integer type holds it.
    const size_t n = static_cast<size_t>(n_pixels);
    std::vector<uint8_t> out(n * bytepix);
    for (size_t k = 0; k < n; ++k) {
        const uint64_t v = static_cast<uint64_t>(load_element(raw->data(), n, k, w, shuffled));
        // Stored FF FE (w = 2) becomes FE FF FF FF for bytepix 4, still -2; stored 00 01 00 05 cut
        // to bytepix 2 becomes 05 00, which is 5.
        std::memcpy(out.data() + k * bytepix, &v, bytepix);  // little-endian: the low bytes
    }
    return out;
}

std::vector<uint8_t> encode_gzip2(std::span<const uint8_t> data, uint32_t bytepix, std::optional<uint32_t> level) {
    check_bytepix(bytepix, "GZIP_2 encode");
    // A trailing partial element would have no place in the planes, whose length is a whole number
    // of elements.
    if (data.size() % bytepix != 0) {
        throw common::ValueError("GZIP_2 encode: input length " + std::to_string(data.size()) +
                                 " not a multiple of bytepix " + std::to_string(bytepix));
    }
    if (bytepix == 1) return gzip_compress(data, "GZIP_2", level);
    std::vector<uint8_t> planes(data.size());
    const size_t n = data.size() / bytepix;
    switch (bytepix) {
        case 2: shuffle_planes<2>(data.data(), planes.data(), n); break;
        case 4: shuffle_planes<4>(data.data(), planes.data(), n); break;
        // Only 8 reaches the default, because check_bytepix has refused the rest and 1 has already
        // returned.
        default: shuffle_planes<8>(data.data(), planes.data(), n); break;
    }
    return gzip_compress(planes, "GZIP_2", level);
}

}  // namespace zimage::gzip
