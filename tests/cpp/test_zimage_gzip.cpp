// GZIP_1 / GZIP_2: framing checked against an independent gzip codec (zlib),
// byte-plane shuffling, length checks and the refusals.
#include <zlib.h>

#include <algorithm>

#include "test_zimage_util.h"
#include "zimage/byte_planes.h"
#include "zimage/gzip.h"

using namespace zimage_test;
using common::ValueError;
namespace gz = zimage::gzip;

namespace {

// A gzip member written by zlib, with a file name in its header.
std::vector<uint8_t> zlib_gzip(const std::vector<uint8_t>& data, int level = 6) {
    z_stream s{};
    // Window bits of 15 plus 16 ask zlib for a gzip wrapper instead of its own zlib one, so the
    // result carries the 10-byte header and the CRC and length trailer that the decoder under test
    // has to parse.
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    gz_header h{};
    static char name[] = "tile.bin";
    h.name = reinterpret_cast<Bytef*>(name);
    // zlib keeps the pointer to h and reads it while deflating, so h and the name buffer must
    // outlive the deflate call. The header has to be set after deflateInit2 and before the first
    // deflate.
    deflateSetHeader(&s, &h);
    std::vector<uint8_t> out(deflateBound(&s, data.size()) + 64);
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH in a single call returns Z_STREAM_END only when the whole member fits in the
    // output, which is why the buffer is sized from deflateBound beforehand.
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// Inflates one gzip member with zlib.
std::vector<uint8_t> zlib_gunzip(const std::vector<uint8_t>& member, size_t expected) {
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
    // The spare byte exposes an overlong member: one byte too many gives a result longer than
    // expected, and more than that keeps inflate from reaching Z_STREAM_END.
    std::vector<uint8_t> out(expected + 1);
    s.next_in = const_cast<Bytef*>(member.data());
    s.avail_in = static_cast<uInt>(member.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    inflateEnd(&s);
    return out;
}

std::vector<uint8_t> sample_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> out;
    // The limits 0 and 255 are those of a byte, and the fixed seed gives the same data on each
    // run.
    for (int64_t v : noisy_ints(n, 128, 20, 0, 255, seed)) out.push_back(static_cast<uint8_t>(v));
    return out;
}

TEST(ZimageGzip, MemberIsStandardGzipWithAPlainHeader) {
    const auto data = sample_bytes(5000, 1);
    for (uint32_t level : {0u, 1u, 6u, 9u}) {
        SCOPED_TRACE(level);
        const auto member = gz::gzip_compress(data, "GZIP_1", level);
        // 18 bytes are the fixed cost of a member with no optional fields: a 10-byte header plus 4
        // bytes of CRC-32 and 4 bytes of length.
        ASSERT_GE(member.size(), 18u);
        EXPECT_EQ(member[0], 0x1F);
        EXPECT_EQ(member[1], 0x8B);
        EXPECT_EQ(member[2], 8);  // DEFLATE
        EXPECT_EQ(member[3], 0);  // no extra field, name or comment
        // Bytes 4 to 7 are the modification time. Keeping it zero makes the member depend on the
        // data and level alone, which the tests that compare whole members rely on.
        EXPECT_EQ((std::vector<uint8_t>(member.begin() + 4, member.begin() + 8)), (std::vector<uint8_t>(4, 0)));
        // zlib verifies the CRC and length trailer before it reports the end of the stream, so
        // this checks the trailer as well as the data.
        EXPECT_EQ(zlib_gunzip(member, data.size()), data);
    }
}

TEST(ZimageGzip, AbsentLevelIsLevelSix) {
    const auto data = sample_bytes(10000, 2);
    EXPECT_EQ(gz::gzip_compress(data, "GZIP_1", std::nullopt), gz::gzip_compress(data, "GZIP_1", 6u));
    EXPECT_EQ(gz::encode_gzip1(data, std::nullopt), gz::gzip_compress(data, "GZIP_1", 6u));
    // Without this inequality the two checks above would also pass if the level were ignored
    // altogether.
    EXPECT_NE(gz::gzip_compress(data, "GZIP_1", 0u), gz::gzip_compress(data, "GZIP_1", 6u));
}

TEST(ZimageGzip, DecodesMembersOfAnotherWriter) {
    const std::vector<int64_t> pixels = random_ints(321, -2147483648LL, 2147483647LL, 3);
    // The file name written by zlib_gzip puts an optional field between the fixed header and the
    // data, so the decoder must step over it to find the first DEFLATE byte. Pixels go in
    // big-endian and come back in host order.
    const auto member = zlib_gzip(be_bytes(pixels, 4));
    const auto out = native_values<int32_t>(gz::decode_gzip1(member, pixels.size(), 4));
    EXPECT_EQ(std::vector<int64_t>(out.begin(), out.end()), pixels);
}

TEST(ZimageGzip, RoundTripsEveryWidthAndLevel) {
    for (uint32_t bytepix : {1u, 2u, 4u, 8u}) {
        for (uint32_t level : {0u, 1u, 5u, 9u}) {
            SCOPED_TRACE(std::to_string(bytepix) + "/" + std::to_string(level));
            // The 8-byte limits are spelled out because 1 << 63 does not fit a positive int64_t,
            // and the negation and the subtraction would overflow. For bytepix 2 the shift is 15,
            // giving -32768 to 32767.
            const int64_t lo = bytepix == 8 ? INT64_MIN : -(int64_t{1} << (8 * bytepix - 1));
            const int64_t hi = bytepix == 8 ? INT64_MAX : (int64_t{1} << (8 * bytepix - 1)) - 1;
            for (const auto& pixels : {std::vector<int64_t>{lo}, std::vector<int64_t>(1001, 0),
                                       random_ints(777, lo, hi, bytepix + level)}) {
                const auto be = be_bytes(pixels, bytepix);
                std::vector<uint8_t> native = be;
                // Reversing each element turns big-endian into little-endian, so the expected
                // bytes are the native ones on a little-endian host. With bytepix 4, element k
                // covers bytes 4k to 4k + 3.
                for (size_t k = 0; k < pixels.size(); ++k) std::reverse(native.begin() + k * bytepix, native.begin() + (k + 1) * bytepix);
                EXPECT_EQ(gz::decode_gzip1(gz::gzip_compress(be, "GZIP_1", level), pixels.size(), bytepix), native);
                EXPECT_EQ(gz::decode_gzip2(gz::encode_gzip2(be, bytepix, level), pixels.size(), bytepix), native);
            }
        }
    }
}

TEST(ZimageGzip, Gzip2StoresMostSignificantBytePlaneFirst) {
    // Two 2-byte elements, 0x0102 and 0x0304. The plane of high bytes is 01 03 and the plane of
    // low bytes 02 04, stored one after the other.
    const std::vector<uint8_t> be = {0x01, 0x02, 0x03, 0x04};
    const auto member = gz::encode_gzip2(be, 2, std::nullopt);
    EXPECT_EQ(zlib_gunzip(member, 4), (std::vector<uint8_t>{0x01, 0x03, 0x02, 0x04}));
    EXPECT_EQ(native_values<uint16_t>(gz::decode_gzip2(member, 2, 2)), (std::vector<uint16_t>{0x0102, 0x0304}));
}

// Every element count around the 16-element groups of the vector path, each
// width, both byte orders, against the definition byte by byte.
TEST(ZimageGzip, PlanesJoinIntoEitherByteOrder) {
    for (unsigned width : {1u, 2u, 4u, 8u}) {
        for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{31}, size_t{33},
                         size_t{64}, size_t{101}}) {
            SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(n));
            const auto planes = sample_bytes(n * width, static_cast<uint32_t>(n + width));
            for (auto order : {zimage::PlaneOrder::BigEndian, zimage::PlaneOrder::Native}) {
                // The output gets one byte more than the elements need, preset to 0xAB, so that a
                // vector store running past the last element is caught.
                std::vector<uint8_t> want(n * width), got(n * width + 1, 0xAB);
                for (size_t k = 0; k < n; ++k)
                    for (unsigned b = 0; b < width; ++b) {
                        // Plane 0 holds the most significant bytes. Big-endian output takes byte b
                        // from plane b; native output, little-endian here, takes it from the
                        // opposite end, so with width 4 byte 0 comes from plane 3.
                        const unsigned p = order == zimage::PlaneOrder::BigEndian ? b : width - 1 - b;
                        // Each plane is n bytes long, so byte k of plane p sits at p * n + k.
                        want[k * width + b] = planes[p * n + k];
                    }
                zimage::join_planes(planes.data(), n, width, order, got.data());
                EXPECT_EQ(got.back(), 0xAB);  // nothing written past the elements
                got.pop_back();
                EXPECT_EQ(got, want);
            }
        }
    }
}

// The stored form is the native decoding with each element reversed.
TEST(ZimageGzip, Gzip2DecodesToTheStoredBigEndianElements) {
    for (uint32_t bytepix : {1u, 2u, 4u, 8u}) {
        SCOPED_TRACE(bytepix);
        const auto be = sample_bytes(bytepix * 77, bytepix);
        const auto member = gz::encode_gzip2(be, bytepix, std::nullopt);
        EXPECT_EQ(gz::decode_gzip2_big_endian(member, 77, bytepix), be);
        auto native = gz::decode_gzip2(member, 77, bytepix);
        for (size_t k = 0; k < 77; ++k) std::reverse(native.begin() + k * bytepix, native.begin() + (k + 1) * bytepix);
        EXPECT_EQ(native, be);
    }
    // The width is refused under the same GZIP_2 prefix that decode_gzip2 uses; the eight zero
    // bytes are not a gzip member, so the width must be checked before the stream is opened.
    expect_error<ValueError>([] { gz::decode_gzip2_big_endian(std::vector<uint8_t>(8), 4, 3); },
                             "GZIP_2 decode: unsupported bytepix 3 (must be 1/2/4/8)");
}

TEST(ZimageGzip, Gzip2OfBytesIsGzip1) {
    const auto data = sample_bytes(999, 4);
    // One-byte elements have a single plane, so shuffling leaves the data as it is and both
    // encoders must give identical members.
    EXPECT_EQ(gz::encode_gzip2(data, 1, 3u), gz::gzip_compress(data, "GZIP_1", 3u));
    EXPECT_EQ(gz::decode_gzip2(gz::gzip_compress(data, "GZIP_1", 3u), data.size(), 1), data);
}

TEST(ZimageGzip, MemberOfTheWrongLengthNamesBothLengths) {
    const auto member = gz::gzip_compress(std::vector<uint8_t>(198, 7), "GZIP_1", std::nullopt);
    // 100 pixels of 2 bytes need 200 bytes and the member holds 198, so the shortfall can be
    // reported exactly. In the opposite case below, decoding stops at the limit and the message
    // can say no more than that there was too much.
    expect_error<ValueError>([&] { gz::decode_gzip1(member, 100, 2); },
                             "GZIP decode: expected 200 decompressed bytes, got 198");
    expect_error<ValueError>([&] { gz::decode_gzip1(member, 98, 2); },
                             "GZIP decode: expected 196 decompressed bytes, got more than 196");
    // Into the caller's buffer: the same refusals.
    std::vector<uint8_t> out(200);
    expect_error<ValueError>([&] { gz::gzip_decompress_into(member, out); },
                             "GZIP decode: expected 200 decompressed bytes, got 198");
    expect_error<ValueError>([&] { gz::gzip_decompress_into(member, std::span(out).first(196)); },
                             "GZIP decode: expected 196 decompressed bytes, got more than 196");
    // A span of exactly 198 bytes is accepted, even though the refused calls above were given the
    // same buffer.
    gz::gzip_decompress_into(member, std::span(out).first(198));
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 198), std::vector<uint8_t>(198, 7));
}

// A planes buffer kept from tile to tile, larger or smaller than the next
// tile's planes, changes nothing in what is decoded or refused.
TEST(ZimageGzip, Gzip2PlanesBufferKeptAcrossTiles) {
    std::vector<uint8_t> planes;
    // The sizes go up and down on purpose, so bytes left from a larger tile lie in the buffer when
    // a smaller one is decoded; 0 covers an empty tile.
    for (size_t n : {size_t{500}, size_t{3}, size_t{17}, size_t{900}, size_t{0}, size_t{64}}) {
        SCOPED_TRACE(n);
        const auto be = sample_bytes(n * 4, static_cast<uint32_t>(n));
        const auto member = gz::encode_gzip2(be, 4, std::nullopt);
        EXPECT_EQ(gz::decode_gzip2_big_endian(member, n, 4, &planes), be);
        // Asking for n + 1 elements is refused but still sizes the buffer, which is where the 901
        // in the check after the loop comes from: 900 + 1 elements of 4 bytes are 3604 bytes.
        expect_error_prefix<ValueError>([&] { gz::decode_gzip2_big_endian(member, n + 1, 4, &planes); },
                                        "GZIP decode: expected ");
    }
    EXPECT_EQ(planes.size(), 901u * 4);  // grown to the largest tile asked for, never shrunk
    const auto tiny = gz::encode_gzip2(std::vector<uint8_t>(8), 4, std::nullopt);
    // 2^28 elements of 4 bytes are 1073741824 bytes. The size is weighed against the length of the
    // compressed stream, so no memory is taken for a claim the stream cannot meet.
    expect_error<ValueError>([&] { gz::decode_gzip2_big_endian(tiny, 1u << 28, 4, &planes); },
                             "GZIP decode: expected 1073741824 decompressed bytes, more than a " +
                                 std::to_string(tiny.size()) + "-byte gzip stream can hold");
    EXPECT_EQ(planes.size(), 901u * 4);  // refused before the buffer grows
}

TEST(ZimageGzip, BytesAfterTheFirstMemberAreIgnored) {
    const std::vector<uint8_t> a(64, 1), b(64, 2);
    auto two = gz::gzip_compress(a, "GZIP_1", std::nullopt);
    const auto second = gz::gzip_compress(b, "GZIP_1", std::nullopt);
    two.insert(two.end(), second.begin(), second.end());
    // gzip allows members to be concatenated, and a reader that carried on would produce 128 bytes
    // here. Exactly 64 are expected, those of the first member.
    EXPECT_EQ(gz::gzip_decompress(two, 64), a);
    auto garbage = gz::gzip_compress(a, "GZIP_1", std::nullopt);
    garbage.insert(garbage.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    EXPECT_EQ(gz::gzip_decompress(garbage, 64), a);
}

TEST(ZimageGzip, EmptyTileFromAnEmptyMember) {
    const auto member = gz::gzip_compress({}, "GZIP_1", std::nullopt);
    // Zero pixels need zero bytes whatever the width, so one empty member serves both decoders.
    EXPECT_TRUE(gz::decode_gzip1(member, 0, 4).empty());
    EXPECT_TRUE(gz::decode_gzip2(member, 0, 8).empty());
}

TEST(ZimageGzip, ChecksumOrLengthTrailerMismatchIsRefused) {
    const auto data = sample_bytes(300, 5);
    auto crc = gz::gzip_compress(data, "GZIP_1", std::nullopt);
    // The last 8 bytes are the CRC-32 and then the length, both little-endian, so this flips the
    // lowest bit of the checksum while the compressed data stays valid.
    crc[crc.size() - 8] ^= 0x01;
    expect_error_prefix<ValueError>([&] { gz::gzip_decompress(crc, 300); }, "GZIP decode: gzip decompression failed: ");
    auto isize = gz::gzip_compress(data, "GZIP_1", std::nullopt);
    // This is the low byte of the stored length: 300 is 0x012C, and the flip makes it 0x012D, or
    // 301. The data still inflates to the expected 300 bytes, so the trailer is what gets refused.
    isize[isize.size() - 4] ^= 0x01;
    expect_error_prefix<ValueError>([&] { gz::gzip_decompress(isize, 300); }, "GZIP decode: gzip decompression failed: ");
}

TEST(ZimageGzip, ParameterRefusals) {
    const auto member = gz::gzip_compress(std::vector<uint8_t>(12), "GZIP_1", std::nullopt);
    // The member holds 12 bytes, which is 4 pixels of 3, so the length would fit and the width is
    // the one thing to refuse.
    expect_error<ValueError>([&] { gz::decode_gzip1(member, 4, 3); }, "GZIP_1 decode: unsupported bytepix 3 (must be 1/2/4/8)");
    expect_error<ValueError>([&] { gz::decode_gzip2(member, 4, 3); }, "GZIP_2 decode: unsupported bytepix 3 (must be 1/2/4/8)");
    // UINT64_MAX / 4 is 2^62 - 1; times 8 that is 2^65 - 8, which would wrap in 64 bits to a wrong
    // byte count.
    expect_error<ValueError>([&] { gz::decode_gzip1(member, UINT64_MAX / 4, 8); },
                             "GZIP_1 decode: n_pixels * bytepix overflowed usize");
    expect_error<ValueError>([&] { gz::decode_gzip2(member, UINT64_MAX / 4, 8); },
                             "GZIP_2 decode: n_pixels * bytepix overflowed usize");
    expect_error<ValueError>([] { gz::encode_gzip2(std::vector<uint8_t>(10), 4, std::nullopt); },
                             "GZIP_2 encode: input length 10 not a multiple of bytepix 4");
    // 10 is not a multiple of 3 either, so this also fixes the order of the checks: width first,
    // then length.
    expect_error<ValueError>([] { gz::encode_gzip2(std::vector<uint8_t>(10), 3, std::nullopt); },
                             "GZIP_2 encode: unsupported bytepix 3 (must be 1/2/4/8)");
    // Level 10 lies outside zlib's 0 to 9. The label passed as the second argument opens the
    // message, so a failure names the codec that asked for the compression.
    expect_error_prefix<ValueError>([] { gz::gzip_compress(std::vector<uint8_t>(10), "GZIP_2", 10u); },
                                    "GZIP_2 encode: write failed: ");
}

}  // namespace
