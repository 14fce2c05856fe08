// Tile codec throughput: encodes and decodes every row tile (HCOMPRESS_1:
// every tile of `hrows` rows, as its tiles need 2-D extent) of a big-endian
// int16 image with each codec and prints one line per codec:
//   <codec> <encode seconds> <decode seconds> <compressed bytes>
// (best of `reps` runs each). Every decoded tile is checked against the
// input. Built and driven by bench/bench_zimage.py.
//
// usage: bench_zimage <raw int16 big-endian file> <nx> <ny> <reps> <hrows>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "zimage/tile_codec.h"

using zimage::CompressionAlgorithm;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s raw nx ny reps hrows\n", argv[0]);
        return 2;
    }
    const size_t nx = std::strtoull(argv[2], nullptr, 10);  // row length
    const size_t ny = std::strtoull(argv[3], nullptr, 10);  // rows
    const int reps = std::atoi(argv[4]);
    const size_t hrows = std::strtoull(argv[5], nullptr, 10);
    std::ifstream f(argv[1], std::ios::binary);
    std::vector<uint8_t> image(nx * ny * 2);
    f.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
    if (!f) {
        std::fprintf(stderr, "short read\n");
        return 2;
    }
    std::vector<uint8_t> native(image.size());
    for (size_t i = 0; i < image.size(); i += 2) {
        native[i] = image[i + 1];
        native[i + 1] = image[i];
    }

    const std::pair<const char*, CompressionAlgorithm> codecs[] = {
        {"RICE_1", CompressionAlgorithm::RICE_1},           {"GZIP_1", CompressionAlgorithm::GZIP_1},
        {"GZIP_2", CompressionAlgorithm::GZIP_2},           {"HCOMPRESS_1", CompressionAlgorithm::HCOMPRESS_1},
        {"PLIO_1", CompressionAlgorithm::PLIO_1},
    };
    for (const auto& [name, algorithm] : codecs) {
        const size_t rows = algorithm == CompressionAlgorithm::HCOMPRESS_1 ? hrows : 1;
        const size_t ntiles = ny / rows;
        const size_t tile_pixels = rows * nx;
        const size_t tile_bytes = tile_pixels * 2;
        zimage::TileEncodeParams params;
        params.tile_shape = {rows, nx};
        params.blocksize = 32;
        std::vector<std::vector<uint8_t>> blobs(ntiles);
        double best_enc = 1e30, best_dec = 1e30;
        for (int r = 0; r < reps; ++r) {
            const double t0 = now();
            for (size_t t = 0; t < ntiles; ++t) {
                blobs[t] = zimage::encode_tile_from_bytes(
                    algorithm, std::span<const uint8_t>(image.data() + t * tile_bytes, tile_bytes), 2, tile_pixels, 16,
                    params);
            }
            best_enc = std::min(best_enc, now() - t0);
        }
        size_t total = 0;
        for (const auto& b : blobs) total += b.size();
        for (int r = 0; r < reps; ++r) {
            bool ok = true;
            const double t0 = now();
            for (size_t t = 0; t < ntiles; ++t) {
                const auto out =
                    zimage::decode_tile_to_bytes(algorithm, blobs[t], tile_pixels, 2, 32, 16, params.tile_shape, false);
                ok &= std::memcmp(out.data(), native.data() + t * tile_bytes, tile_bytes) == 0;
            }
            best_dec = std::min(best_dec, now() - t0);
            if (!ok) {
                std::fprintf(stderr, "%s: decoded pixels differ\n", name);
                return 1;
            }
        }
        std::printf("%s %.6f %.6f %zu\n", name, best_enc, best_dec, total);
    }
    return 0;
}
