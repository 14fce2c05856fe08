/*
 * Turns user-supplied compression and quantization settings into checked records, and reads those
 * records back as text, header values and algorithm codes. The make_* functions run the shared
 * validators one after another and throw ValueError at the first bad argument, so the order of the
 * checks decides which message the user sees. Signed 64-bit inputs are range-checked before they
 * are narrowed into record fields. CompressionConfigKind wraps one record in a variant, and its
 * accessors work either by visiting a field common to the records or by testing for a particular
 * type.
 */
#include "zimage/compression_config.h"

#include <cmath>

#include "common/errors.h"
#include "zimage/text.h"
#include "common/text.h"

namespace zimage::compression_config {

namespace {

using common::ValueError;

// Inclusive limit. The error text in make_quantize spells the same number out, so the two must
// change together.
constexpr int64_t kDitherSeedMax = 10000;

// An absent shape stays absent and passes, while a shape that is present but empty is an error.
TileShape checked_shape(const std::optional<std::vector<int64_t>>& shape) {
    if (!shape) return std::nullopt;
    return validate_tile_shape(*shape);
}

std::string shape_text(const TileShape& shape) {
    if (!shape) return "None";
    return common::list_text(*shape);
}

std::string level_text(const std::optional<uint32_t>& level) {
    return level ? std::to_string(*level) : "None";
}

// Both gzip records have the same fields, so one body serves them and keeps their checks in the
// same order.
template <class Gzip>
Gzip make_gzip(const std::optional<std::vector<int64_t>>& tile_shape, std::string_view heap_format,
               std::optional<uint32_t> level) {
    Gzip c;
    c.tile_shape = checked_shape(tile_shape);
    c.heap_format = validate_heap_format(heap_format);
    c.level = validate_gzip_level(level);
    return c;
}

}  // namespace

// Stops at the first entry below 1, so {4, 0, -1} reports tile_shape[1] = 0. The cast to unsigned
// comes after that test and therefore cannot wrap a negative size into a huge one.
std::vector<uint64_t> validate_tile_shape(std::span<const int64_t> shape) {
    if (shape.empty()) {
        throw ValueError("tile_shape must be a non-empty sequence of positive integers (got an empty tuple)");
    }
    std::vector<uint64_t> out;
    out.reserve(shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] < 1) {
            throw ValueError("tile_shape[" + std::to_string(i) + "] = " + std::to_string(shape[i]) +
                             " (must be positive)");
        }
        out.push_back(static_cast<uint64_t>(shape[i]));
    }
    return out;
}

// The text is matched whole, with no trimming, so " P" and an empty string are both rejected.
// Later code can rely on the upper-case letter.
char validate_heap_format(std::string_view text) {
    if (text == "P" || text == "p") return 'P';
    if (text == "Q" || text == "q") return 'Q';
    throw ValueError("heap_format must be 'P' or 'Q', got '" + std::string(text) + "'");
}

// Level 0 is a real setting and differs from an absent level, which passes through unchanged for
// the codec to settle.
std::optional<uint32_t> validate_gzip_level(std::optional<uint32_t> level) {
    if (level && *level > 9) {
        throw ValueError(
            "level must be in 0..=9 (0=none, 1=fastest, 9=best), or None for the codec default (6).  Got " +
            std::to_string(*level) + ".");
    }
    return level;
}

Gzip1 make_gzip1(const std::optional<std::vector<int64_t>>& tile_shape, std::string_view heap_format,
                 std::optional<uint32_t> level) {
    return make_gzip<Gzip1>(tile_shape, heap_format, level);
}

Gzip2 make_gzip2(const std::optional<std::vector<int64_t>>& tile_shape, std::string_view heap_format,
                 std::optional<uint32_t> level) {
    return make_gzip<Gzip2>(tile_shape, heap_format, level);
}

Rice1 make_rice1(const std::optional<std::vector<int64_t>>& tile_shape, std::string_view heap_format,
                 int64_t blocksize) {
    Rice1 c;
    c.tile_shape = checked_shape(tile_shape);
    c.heap_format = validate_heap_format(heap_format);
    // Both bounds are tested on the 64-bit value, because the cast below would wrap: 4294967296
    // would become 0.
    if (blocksize <= 0) throw ValueError("blocksize must be > 0, got " + std::to_string(blocksize));
    if (blocksize > int64_t{UINT32_MAX}) throw ValueError("blocksize " + std::to_string(blocksize) + " exceeds u32::MAX");
    c.blocksize = static_cast<uint32_t>(blocksize);
    return c;
}

Hcompress1 make_hcompress1(const std::optional<std::vector<int64_t>>& tile_shape, std::string_view heap_format,
                           int64_t scale, bool smooth) {
    Hcompress1 c;
    c.tile_shape = checked_shape(tile_shape);
    // Runs before the heap format check, so a 3-D shape is reported first when both are wrong. An
    // absent shape passes.
    if (c.tile_shape && c.tile_shape->size() != 2) {
        throw ValueError("Hcompress1 only supports 2-D tiles; got tile_shape with " +
                         std::to_string(c.tile_shape->size()) + " dimensions");
    }
    c.heap_format = validate_heap_format(heap_format);
    if (scale < 0) throw ValueError("scale must be >= 0, got " + std::to_string(scale));
    // With both bounds tested, the narrowing to int32_t keeps the value exactly.
    if (scale > int64_t{INT32_MAX}) throw ValueError("scale " + std::to_string(scale) + " exceeds i32::MAX");
    c.scale = static_cast<int32_t>(scale);
    c.smooth = smooth;
    return c;
}

Plio1 make_plio1(const std::optional<std::vector<int64_t>>& tile_shape, std::string_view heap_format) {
    Plio1 c;
    c.tile_shape = checked_shape(tile_shape);
    c.heap_format = validate_heap_format(heap_format);
    return c;
}

std::string repr(const Gzip1& c) {
    // heap_format is a char, so + appends the letter itself; std::to_string would print its
    // numeric code.
    return "Gzip1(tile_shape=" + shape_text(c.tile_shape) + ", heap_format='" + c.heap_format +
           "', level=" + level_text(c.level) + ")";
}
std::string repr(const Gzip2& c) {
    return "Gzip2(tile_shape=" + shape_text(c.tile_shape) + ", heap_format='" + c.heap_format +
           "', level=" + level_text(c.level) + ")";
}
std::string repr(const Rice1& c) {
    return "Rice1(tile_shape=" + shape_text(c.tile_shape) + ", heap_format='" + c.heap_format +
           "', blocksize=" + std::to_string(c.blocksize) + ")";
}
std::string repr(const Hcompress1& c) {
    return "Hcompress1(tile_shape=" + shape_text(c.tile_shape) + ", heap_format='" + c.heap_format +
           "', scale=" + std::to_string(c.scale) + ", smooth=" + (c.smooth ? "True" : "False") + ")";
}
std::string repr(const Plio1& c) {
    return "Plio1(tile_shape=" + shape_text(c.tile_shape) + ", heap_format='" + c.heap_format + "')";
}

// Matching uses the normalized copy, so " rice " gives a default Rice1, while the error quotes the
// caller's own spelling.
CompressionConfigKind CompressionConfigKind::from_str(std::string_view name) {
    const std::string n = text::ascii_upper(text::trim(name));
    if (n == "GZIP_1" || n == "GZIP") return Gzip1{};
    if (n == "GZIP_2") return Gzip2{};
    if (n == "RICE_1" || n == "RICE" || n == "RICE_ONE") return Rice1{};
    if (n == "HCOMPRESS_1" || n == "HCOMPRESS") return Hcompress1{};
    if (n == "PLIO_1" || n == "PLIO") return Plio1{};
    throw ValueError("unknown compression algorithm name '" + std::string(name) +
                     "'; recognized: GZIP_1 (or GZIP), GZIP_2, RICE_1 (or RICE / RICE_ONE), "
                     "HCOMPRESS_1 (or HCOMPRESS), PLIO_1 (or PLIO)");
}

// Works on a copy, so the input config is untouched. The new shape is not validated here; the
// caller must supply one that suits the algorithm, such as two entries for Hcompress1.
CompressionConfigKind CompressionConfigKind::with_resolved_tile_shape(const CompressionConfigKind& config,
                                                                      std::vector<uint64_t> tile_shape) {
    CompressionConfigKind out = config;
    // The visitor runs once, for the record actually held, so moving from tile_shape is sound.
    std::visit([&](auto& c) { c.tile_shape = std::move(tile_shape); }, out.v_);
    return out;
}

std::vector<std::pair<std::string, int64_t>> CompressionConfigKind::extra_z_cards(int32_t zbitpix) const {
    if (const auto* r = std::get_if<Rice1>(&v_)) {
        // Negative values are handled before the division, since -32 / 8 would give -4. An integer
        // image of 16 bits gives 2.
        const int64_t bytepix = zbitpix < 0 ? 4 : zbitpix / 8;
        return {{"BLOCKSIZE", r->blocksize}, {"BYTEPIX", bytepix}};
    }
    if (const auto* h = std::get_if<Hcompress1>(&v_)) {
        return {{"SCALE", h->scale}, {"SMOOTH", h->smooth ? 1 : 0}};
    }
    return {};
}

CompressionAlgorithm CompressionConfigKind::algorithm() const {
    // The case numbers are positions in Variant, so reordering its alternatives changes this
    // mapping as well as tag().
    switch (v_.index()) {
        case 0: return CompressionAlgorithm::GZIP_1;
        case 1: return CompressionAlgorithm::GZIP_2;
        case 2: return CompressionAlgorithm::RICE_1;
        case 3: return CompressionAlgorithm::HCOMPRESS_1;
        default: return CompressionAlgorithm::PLIO_1;
    }
}

std::string_view CompressionConfigKind::zcmptype() const { return algorithm_name(algorithm()); }

char CompressionConfigKind::heap_format() const {
    // The generic lambda is compiled for each alternative, so a new record type needs a
    // heap_format member too.
    return std::visit([](const auto& c) { return c.heap_format; }, v_);
}

const TileShape& CompressionConfigKind::tile_shape() const {
    // The explicit return type keeps this a reference. Plain auto would return a copy, and the
    // caller would be left with a reference to a dead temporary.
    return std::visit([](const auto& c) -> const TileShape& { return c.tile_shape; }, v_);
}

// An empty result has two meanings: a gzip record with no level set, or an algorithm that has no
// gzip level.
std::optional<uint32_t> CompressionConfigKind::gzip_level() const {
    if (const auto* g = std::get_if<Gzip1>(&v_)) return g->level;
    if (const auto* g = std::get_if<Gzip2>(&v_)) return g->level;
    return std::nullopt;
}

// Checks the method, then the level, then the seed. Unlike from_str, the unknown-method message
// quotes the trimmed, lower-cased text.
Quantize make_quantize(double level, std::string_view method, int64_t seed) {
    using quantize::DitherMethod;
    const std::string m = text::ascii_lower(text::trim(method));
    Quantize q;
    if (m == "no_dither" || m == "nodither") {
        q.method = DitherMethod::NO_DITHER;
    } else if (m == "dither1" || m == "dither_1" || m == "subtractive_dither_1") {
        q.method = DitherMethod::SUBTRACTIVE_DITHER_1;
    } else if (m == "dither2" || m == "dither_2" || m == "subtractive_dither_2") {
        q.method = DitherMethod::SUBTRACTIVE_DITHER_2;
    } else {
        throw ValueError("Quantize: unknown method '" + m +
                         "'; expected one of 'no_dither', 'dither1', 'dither2'.  For unquantized lossless "
                         "storage, pass quantize=None (or omit the kwarg) instead of constructing a Quantize.");
    }
    // Rejects NaN and both infinities; zero and negative levels pass this test.
    if (!std::isfinite(level)) throw ValueError("Quantize: level must be finite, got " + text::plain_double(level));
    if (seed < 0 || seed > kDitherSeedMax) {
        throw ValueError("Quantize: seed must be in 0..=10000 (ZDITHER0 runs from 1 to 10000; 0 and 1 both "
                         "start at the first dither value), got " + std::to_string(seed));
    }
    q.level = level;
    q.seed = seed;
    return q;
}

// The three names are all spellings that make_quantize accepts, so a method it stored can be
// written out and parsed back.
std::string_view quantize_method_text(quantize::DitherMethod method) {
    switch (method) {
        case quantize::DitherMethod::NO_DITHER: return "no_dither";
        case quantize::DitherMethod::SUBTRACTIVE_DITHER_2: return "dither2";
        default: return "dither1";
    }
}

std::string repr(const Quantize& q) {
    return "Quantize(level=" + text::plain_double(q.level) + ", method='" +
           std::string(quantize_method_text(q.method)) + "', seed=" + std::to_string(q.seed) + ")";
}

}  // namespace zimage::compression_config
