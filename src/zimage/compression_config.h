// Compression settings chosen by the user: the five algorithm records behind
// the Python classes Gzip1, Gzip2, Rice1, Hcompress1 and Plio1, their union
// CompressionConfigKind (the native form of a `compress=` value), and the
// Quantize record behind the `quantize=` value.
//
// All records are immutable values once made (the make_* functions validate
// exactly as the Python constructors do) and safe to share between threads.
// Nothing here touches Python except the two conversions declared as
// templates below, whose definitions live in zimage/compression_config_py.h
// for binding code to include.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zimage/quantize.h"
#include "zimage/tile_codec.h"

namespace zimage::compression_config {

// Tile sizes in numpy axis order (slowest first); absent = the algorithm's
// default, picked at image creation.
using TileShape = std::optional<std::vector<uint64_t>>;

struct Gzip1 {
    TileShape tile_shape;
    char heap_format = 'P';          // 'P' (32-bit descriptors) or 'Q'
    std::optional<uint32_t> level;   // 0..9; absent = 6
    bool operator==(const Gzip1&) const = default;
};
struct Gzip2 {
    TileShape tile_shape;
    char heap_format = 'P';
    std::optional<uint32_t> level;
    bool operator==(const Gzip2&) const = default;
};
struct Rice1 {
    TileShape tile_shape;
    char heap_format = 'P';
    uint32_t blocksize = 32;         // 1..4294967295
    bool operator==(const Rice1&) const = default;
};
struct Hcompress1 {
    TileShape tile_shape;            // 2 entries when present
    char heap_format = 'P';
    int32_t scale = 0;               // 0..2147483647; 0 and 1 lossless
    bool smooth = false;
    bool operator==(const Hcompress1&) const = default;
};
struct Plio1 {
    TileShape tile_shape;
    char heap_format = 'P';
    bool operator==(const Plio1&) const = default;
};

// The shared checks of the constructors; each throws ValueError.
// validate_tile_shape: "tile_shape must be a non-empty sequence of positive
// integers (got an empty tuple)" / "tile_shape[{}] = {} (must be positive)".
std::vector<uint64_t> validate_tile_shape(std::span<const int64_t> shape);
// Exactly P, p, Q or q (stored upper case), else "heap_format must be 'P' or
// 'Q', got '{}'".
char validate_heap_format(std::string_view text);
// A level above 9: "level must be in 0..=9 (0=none, 1=fastest, 9=best), or
// None for the codec default (6).  Got {}."
std::optional<uint32_t> validate_gzip_level(std::optional<uint32_t> level);

// Validated records, checks in the constructors' order: tile shape, (2-D for
// Hcompress1), heap format, the algorithm's own field.
Gzip1 make_gzip1(const std::optional<std::vector<int64_t>>& tile_shape, std::string_view heap_format,
                 std::optional<uint32_t> level);
Gzip2 make_gzip2(const std::optional<std::vector<int64_t>>& tile_shape, std::string_view heap_format,
                 std::optional<uint32_t> level);
Rice1 make_rice1(const std::optional<std::vector<int64_t>>& tile_shape, std::string_view heap_format,
                 int64_t blocksize);
Hcompress1 make_hcompress1(const std::optional<std::vector<int64_t>>& tile_shape, std::string_view heap_format,
                           int64_t scale, bool smooth);
Plio1 make_plio1(const std::optional<std::vector<int64_t>>& tile_shape, std::string_view heap_format);

// The Python reprs, e.g. "Rice1(tile_shape=[1, 100], heap_format='Q', blocksize=32)".
std::string repr(const Gzip1& c);
std::string repr(const Gzip2& c);
std::string repr(const Rice1& c);
std::string repr(const Hcompress1& c);
std::string repr(const Plio1& c);

// One of the five records. Immutable; copies are independent.
class CompressionConfigKind {
public:
    using Variant = std::variant<Gzip1, Gzip2, Rice1, Hcompress1, Plio1>;

    CompressionConfigKind(Gzip1 c) : v_(std::move(c)) {}
    CompressionConfigKind(Gzip2 c) : v_(std::move(c)) {}
    CompressionConfigKind(Rice1 c) : v_(std::move(c)) {}
    CompressionConfigKind(Hcompress1 c) : v_(std::move(c)) {}
    CompressionConfigKind(Plio1 c) : v_(std::move(c)) {}

    // The default configuration of an algorithm name: trimmed, upper-cased,
    // one of GZIP_1/GZIP, GZIP_2, RICE_1/RICE/RICE_ONE, HCOMPRESS_1/HCOMPRESS,
    // PLIO_1/PLIO (no tile shape, heap format 'P'); else ValueError "unknown
    // compression algorithm name '{}'; recognized: ..." quoting the name as
    // passed.
    static CompressionConfigKind from_str(std::string_view name);

    // A `compress=` value: a str goes through from_str, an instance of one of
    // the five classes is copied; anything else is TypeError. Calls Python:
    // call with no engine lock held. Defined in zimage/compression_config_py.h.
    template <class PyHandle>
    static CompressionConfigKind from_pyany(const PyHandle& obj);

    // `config` with its tile shape replaced; every other field unchanged.
    static CompressionConfigKind with_resolved_tile_shape(const CompressionConfigKind& config,
                                                          std::vector<uint64_t> tile_shape);

    // ZNAMEn/ZVALn pairs for an image of this ZBITPIX: Rice1 gives BLOCKSIZE
    // then BYTEPIX (zbitpix / 8, or 4 for float images, coded as quantized
    // 32-bit integers); Hcompress1 gives SCALE then SMOOTH (1/0); the others
    // none.
    std::vector<std::pair<std::string, int64_t>> extra_z_cards(int32_t zbitpix) const;

    std::string_view zcmptype() const;        // "GZIP_1", "GZIP_2", "RICE_1", "HCOMPRESS_1", "PLIO_1"
    CompressionAlgorithm algorithm() const;
    char heap_format() const;                 // 'P' or 'Q'
    const TileShape& tile_shape() const;
    std::optional<uint32_t> gzip_level() const;  // a Gzip1/Gzip2 level, if any
    uint8_t tag() const { return static_cast<uint8_t>(v_.index()); }  // 0 Gzip1 .. 4 Plio1

    const Variant& variant() const { return v_; }
    bool operator==(const CompressionConfigKind&) const = default;

private:
    Variant v_;
};

// The `quantize=` settings. seed is recorded as ZDITHER0 (image creation
// writes 1 for seeds below 2).
struct Quantize {
    double level = 4.0;  // finite
    quantize::DitherMethod method = quantize::DitherMethod::SUBTRACTIVE_DITHER_1;
    int64_t seed = 0;    // 0..10000

    // The settings of a Python Quantize object; TypeError for any other
    // object (the caller handles None). Calls Python: no engine lock held.
    // Defined in zimage/compression_config_py.h.
    template <class PyHandle>
    static Quantize extract(const PyHandle& obj);

    bool operator==(const Quantize&) const = default;
};

// Validated Quantize: the method (trimmed, ASCII lower-cased: no_dither,
// nodither, dither1, dither_1, subtractive_dither_1, dither2, dither_2,
// subtractive_dither_2), then a finite level, then a seed in 0..10000.
Quantize make_quantize(double level, std::string_view method, int64_t seed);

// 'no_dither', 'dither1' or 'dither2' (the Python `method` getter).
std::string_view quantize_method_text(quantize::DitherMethod method);

std::string repr(const Quantize& q);

}  // namespace zimage::compression_config
