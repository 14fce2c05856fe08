/*
 * Maps compression names to enum codes and hands each tile to the codec its code selects. A caller
 * typically turns header text into a code with parse_algorithm, then passes that code to the
 * decode or encode dispatcher, which forwards only the arguments that codec takes. Nothing is kept
 * between calls, and codec exceptions pass through unchanged. The dispatchers themselves check
 * only the code and, for HCOMPRESS_1, the number of tile dimensions.
 */
#include "zimage/tile_codec.h"

#include <string>

#include "common/errors.h"
#include "zimage/gzip.h"
#include "zimage/hcompress.h"
#include "zimage/plio.h"
#include "zimage/rice.h"
#include "zimage/text.h"

namespace zimage {

std::string_view algorithm_name(CompressionAlgorithm algorithm) {
    switch (algorithm) {
        case CompressionAlgorithm::RICE_1: return "RICE_1";
        case CompressionAlgorithm::GZIP_1: return "GZIP_1";
        case CompressionAlgorithm::GZIP_2: return "GZIP_2";
        case CompressionAlgorithm::HCOMPRESS_1: return "HCOMPRESS_1";
        case CompressionAlgorithm::PLIO_1: return "PLIO_1";
    }
    // Reached only when the enum holds a value outside its enumerators, such as an unchecked cast
    // from a stored byte. Having no default case lets compilers warn when a new enumerator is not
    // handled.
    throw common::InternalError("algorithm_name: invalid CompressionAlgorithm code");
}

// Aliases collapse onto one code, so the original spelling is lost: " GZIP " parses to GZIP_1, and
// algorithm_name then gives "GZIP_1".
CompressionAlgorithm parse_algorithm(std::string_view text) {
    const std::string_view t = text::trim(text);
    if (t == "RICE_1" || t == "RICE_ONE") return CompressionAlgorithm::RICE_1;
    if (t == "GZIP_1" || t == "GZIP") return CompressionAlgorithm::GZIP_1;
    if (t == "GZIP_2") return CompressionAlgorithm::GZIP_2;
    if (t == "HCOMPRESS_1" || t == "HCOMPRESS") return CompressionAlgorithm::HCOMPRESS_1;
    if (t == "PLIO_1") return CompressionAlgorithm::PLIO_1;
    throw common::ValueError("unknown ZCMPTYPE '" + std::string(t) + "'");
}

// Here n_pixels comes before bytepix, while encode_tile_from_bytes takes them the other way round.
// Both are integers, so swapped arguments would still compile.
std::vector<uint8_t> decode_tile_to_bytes(CompressionAlgorithm algorithm, std::span<const uint8_t> data,
                                          uint64_t n_pixels, uint32_t bytepix, uint32_t blocksize,
                                          int32_t zbitpix, std::span<const uint64_t> tile_shape, bool smooth) {
    switch (algorithm) {
        case CompressionAlgorithm::GZIP_1: return gzip::decode_gzip1(data, n_pixels, bytepix);
        case CompressionAlgorithm::GZIP_2: return gzip::decode_gzip2(data, n_pixels, bytepix);
        case CompressionAlgorithm::RICE_1: return rice::decode_rice(data, n_pixels, bytepix, blocksize, zbitpix);
        case CompressionAlgorithm::PLIO_1: return plio::decode_plio(data, n_pixels, bytepix, zbitpix);
        case CompressionAlgorithm::HCOMPRESS_1:
            // Must precede the indexing below, since a span does not check its bounds. The sample
            // count comes from these two entries; n_pixels is not consulted.
            if (tile_shape.size() != 2) {
                throw common::ValueError("HCOMPRESS_1 only supports 2-D tiles; got tile shape of " +
                                         std::to_string(tile_shape.size()) + " dimensions");
            }
            return hcompress::decode_hcompress(data, tile_shape[0], tile_shape[1], bytepix, zbitpix, smooth);
    }
    throw common::InternalError("decode_tile_to_bytes: invalid CompressionAlgorithm code");
}

std::vector<uint8_t> encode_tile_from_bytes(CompressionAlgorithm algorithm, std::span<const uint8_t> data,
                                            uint32_t bytepix, uint64_t n_pixels, int32_t zbitpix,
                                            const TileEncodeParams& params) {
    switch (algorithm) {
        // GZIP_1 compresses the bytes as they stand and needs no pixel width; GZIP_2 takes bytepix
        // because it groups bytes by their position within a pixel.
        case CompressionAlgorithm::GZIP_1: return gzip::gzip_compress(data, "GZIP_1", params.level);
        case CompressionAlgorithm::GZIP_2: return gzip::encode_gzip2(data, bytepix, params.level);
        case CompressionAlgorithm::RICE_1: return rice::encode_rice(data, n_pixels, bytepix, params.blocksize);
        case CompressionAlgorithm::PLIO_1: return plio::encode_plio(data, n_pixels, bytepix, zbitpix);
        case CompressionAlgorithm::HCOMPRESS_1:
            // An empty tile_shape, the default in TileEncodeParams, is refused here too, before
            // either entry is read.
            if (params.tile_shape.size() != 2) {
                throw common::ValueError("HCOMPRESS_1 encode: tile shape must be 2-D; got " +
                                         std::to_string(params.tile_shape.size()) + " dimensions");
            }
            return hcompress::encode_hcompress(data, params.tile_shape[0], params.tile_shape[1], bytepix, zbitpix,
                                               params.scale);
    }
    throw common::InternalError("encode_tile_from_bytes: invalid CompressionAlgorithm code");
}

}  // namespace zimage
