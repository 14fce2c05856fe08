// The header of a new tile-compressed image: the checks of a compress=
// request against the pixel type and shape, the default tile shapes, and
// the BINTABLE card list with its Z-keywords, in the order other readers
// and this library's own reader and writer expect.
// Pure: no locks, no I/O, no Python. Failures are ValueError or
// NotImplementedError (a combination the tile codecs cannot store).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zimage/compression_config.h"

namespace fits {

// Default HCOMPRESS_1 tile length along the slow axis of length n: n when
// n <= 30; else the first of 16, 24, 20, 30, 28, 26, 22, 18, 14 that leaves
// no last tile of 1-3 rows; else the smallest length from 17 up that leaves
// none (n itself at worst).
uint64_t hcompress_default_slow_tile(uint64_t n);

// The most axes a new compressed image may have: what other FITS readers
// and verifiers take (the tile geometry here takes 8).
inline constexpr size_t kMaxCompressedAxes = 6;

struct CompressedImageRequest {
    std::string dtype_str;  // numpy's dtype string
    std::vector<int64_t> dims;
    std::optional<std::string> extname;
    std::optional<int64_t> extver;
    zimage::compression_config::CompressionConfigKind config;
    std::optional<zimage::compression_config::Quantize> quantize;  // given (and the dtype is a float)
    std::optional<int64_t> blank;
};

struct CompressedImageHeader {
    std::vector<std::string> cards;  // 80 columns each, END last
    uint64_t data_size = 0;          // NAXIS1 x n_tiles rounded up to 2880
    uint64_t n_tiles = 0;
    zimage::compression_config::CompressionConfigKind resolved;  // tile shape filled in
    std::optional<zimage::compression_config::Quantize> quantize;
};

// Whether a dtype string names a float type (f4, f8), after numpy's
// byte-order prefix.
bool is_float_dtype(const std::string& dtype_str);

// Every check of the request (dims, codec and dtype, tile shape, blank),
// then the cards. Nothing is written anywhere.
CompressedImageHeader build_compressed_image_header(const CompressedImageRequest& req);

}  // namespace fits
