// Cross-checks against the fpack/funpack programs, run as independent
// checkers when installed: HCOMPRESS_1 smoothing as funpack applies it, and
// lossy HCOMPRESS_1 streams byte for byte as fpack writes them.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "test_temp.h"
#include "test_zimage_util.h"
#include "zimage/hcompress.h"
#include "zimage/tile_codec.h"

using namespace zimage_test;
namespace fs = std::filesystem;

namespace {

// The shell's own lookup decides: `command -v` exits with 0 when the program is on the PATH, and
// its output is discarded. Each test skips itself when this returns false.
bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A fresh temporary directory, removed with the object.
struct TempDir {
    fs::path path;
    TempDir() : path(make_temp_dir("zimage-peer-")) {}
    ~TempDir() { fs::remove_all(path); }
    std::string file(const char* name) const { return (path / name).string(); }
};

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Cards are padded with blanks, or cut, to 80 characters, and an END card is added, so callers
// must not pass one. The whole is then filled with blanks to a multiple of 2880 bytes: five cards
// and END make 480 bytes, which become 2880.
std::vector<uint8_t> header_block(const std::vector<std::string>& cards) {
    std::string h;
    for (std::string c : cards) {
        c.resize(80, ' ');
        h += c;
    }
    std::string end = "END";
    end.resize(80, ' ');
    h += end;
    h.resize((h.size() + 2879) / 2880 * 2880, ' ');
    return std::vector<uint8_t>(h.begin(), h.end());
}

// The value is right-justified to end in column 30. Even the longest long long with its sign has
// 20 characters, so the count of blanks cannot go below zero.
std::string card(const std::string& key, long long value) {
    std::string k = key;
    k.resize(8, ' ');
    std::string v = std::to_string(value);
    return k + "= " + std::string(20 - v.size(), ' ') + v;
}

// The int16 pixels of the one image a plain FITS file written by funpack
// holds (primary array).
std::vector<int16_t> read_plain_i16(const std::string& path, size_t n) {
    const auto bytes = read_file(path);
    size_t pos = 0;
    for (;; pos += 80) {
        if (std::string(bytes.begin() + static_cast<long>(pos), bytes.begin() + static_cast<long>(pos + 3)) == "END") break;
    }
    // Here pos is at the END card. Adding 80 steps past it, and rounding up to 2880 reaches the
    // data: END at 400 gives 480, then 2880.
    pos = (pos + 80 + 2879) / 2880 * 2880;
    std::vector<int16_t> out(n);
    // Pixels are stored high byte first. The checked at() makes a file with too few pixels throw
    // instead of reading past the end.
    for (size_t k = 0; k < n; ++k) out[k] = static_cast<int16_t>((bytes.at(pos + 2 * k) << 8) | bytes.at(pos + 2 * k + 1));
    return out;
}

TEST(ZimagePeer, SmoothingMatchesFunpack) {
    if (!have("funpack")) GTEST_SKIP() << "funpack not installed";
    TempDir tmp;
    auto bytes = read_file(fixture_path("hcomp_i16_s.fits.fz"));
    // Both cards have the same length, so the overwrite below changes one digit and shifts no byte
    // of the header or of the compressed data.
    const std::string from = "ZVAL2   =                    0", to = "ZVAL2   =                    1";
    const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    ASSERT_NE(at, bytes.end());
    std::copy(to.begin(), to.end(), at);
    write_file(tmp.file("smooth.fits.fz"), bytes);
    ASSERT_EQ(std::system(("funpack -O " + tmp.file("out.fits") + " " + tmp.file("smooth.fits.fz") + " >/dev/null 2>&1").c_str()), 0);
    const std::vector<int16_t> want = read_plain_i16(tmp.file("out.fits"), 65 * 101);

    const CompressedFixture fx = read_compressed_file(tmp.file("smooth.fits.fz"));
    size_t differs_from_plain = 0;
    const NpyArray plain = read_npy(fixture_path("hcomp_i16_s.npy"));
    for (uint64_t t = 0; t < fx.naxis2; ++t) {
        std::vector<uint64_t> extent;
        // Entry k of where is the position in the whole image of pixel k of this tile, which lets
        // a tile be compared with arrays that cover the full image.
        const auto where = tile_pixel_indexes(fx.znaxis(), fx.ztile(), t, &extent);
        const auto got = native_values<int16_t>(
            zimage::hcompress::decode_hcompress(fx.cell("COMPRESSED_DATA", t), extent[0], extent[1], 2, 16, true));
        for (size_t k = 0; k < where.size(); ++k) {
            ASSERT_EQ(got[k], want[where[k]]) << "tile " << t << " pixel " << k;
            differs_from_plain += got[k] != plain.as_int(where[k]);
        }
    }
    // Without this count the test could also pass if both sides ignored the changed ZVAL2 card.
    EXPECT_GT(differs_from_plain, 100u) << "smoothing should change a lossy image";
}

TEST(ZimagePeer, LossyStreamsEqualFpacks) {
    if (!have("fpack")) GTEST_SKIP() << "fpack not installed";
    TempDir tmp;
    const size_t ny = 65, nx = 101;  // numpy shape (65, 101)
    std::vector<int64_t> px(ny * nx);
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0, 5);
    for (size_t i = 0; i < ny; ++i) {
        for (size_t j = 0; j < nx; ++j) {
            px[i * nx + j] = static_cast<int64_t>(1000 + 300 * std::sin(i / 7.0) * std::cos(j / 9.0) + noise(rng));
        }
    }
    auto file = header_block({"SIMPLE  =                    T", card("BITPIX", 16), card("NAXIS", 2), card("NAXIS1", nx),
                              card("NAXIS2", ny)});
    auto data = be_bytes(px, 2);
    // The 65 * 101 pixels take 13130 bytes, which zero bytes fill up to 14400, five blocks of
    // 2880.
    data.resize((data.size() + 2879) / 2880 * 2880, 0);
    file.insert(file.end(), data.begin(), data.end());
    write_file(tmp.file("plain.fits"), file);
    for (const char* scale : {"-8", "-1", "2.5"}) {
        SCOPED_TRACE(scale);
        const std::string fz = tmp.file("lossy.fits.fz");
        // The output name is reused for each scale, so the old file goes first and the streams
        // read below can only come from this run.
        fs::remove(fz);
        // Tiles of 24 rows split the 65 rows into 24, 24 and 17, so a short last tile is compared
        // too.
        ASSERT_EQ(std::system(("fpack -h -s " + std::string(scale) + " -t 101,24 -O " + fz + " " + tmp.file("plain.fits") +
                               " >/dev/null 2>&1").c_str()), 0);
        const CompressedFixture fx = read_compressed_file(fz);
        for (uint64_t t = 0; t < fx.naxis2; ++t) {
            std::vector<uint64_t> extent;
            const auto where = tile_pixel_indexes(fx.znaxis(), fx.ztile(), t, &extent);
            const auto theirs = fx.cell("COMPRESSED_DATA", t);
            ASSERT_GE(theirs.size(), 14u);
            // Bytes 10 to 13 hold the scale, high byte first. Our encoder is given this integer
            // rather than the command-line value, because the test compares the coding and not how
            // fpack arrives at a scale such as the one for 2.5.
            const auto stream_scale = static_cast<int32_t>((uint32_t(theirs[10]) << 24) | (uint32_t(theirs[11]) << 16) |
                                                           (uint32_t(theirs[12]) << 8) | theirs[13]);
            std::vector<int64_t> tile;
            for (size_t k : where) tile.push_back(px[k]);
            const auto ours = zimage::hcompress::encode_hcompress(be_bytes(tile, 2), extent[0], extent[1], 2, 16, stream_scale);
            ASSERT_EQ(ours, theirs) << "tile " << t << " scale " << stream_scale;
        }
    }
}

}  // namespace
