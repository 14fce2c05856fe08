/*
 * Rebuilds a codec settings value from header cards alone. ZCMPTYPE picks the algorithm, the image
 * shape supplies the dimensions the tile shape is read against, and parameters belonging to one
 * algorithm are parsed only in its own branch, so the other algorithms never look at them.
 */
#include "hdu_image_compressed/compression.h"

#include "common/errors.h"

namespace hdu_image_compressed {

namespace cc = zimage::compression_config;

cc::CompressionConfigKind compression_config_from_cards(const Cards& cards) {
    auto zcmptype = common::parse_string_keyword(cards, "ZCMPTYPE");
    if (!zcmptype) throw common::ValueError("compressed HDU missing ZCMPTYPE");
    const zimage::CompressionAlgorithm algorithm = zimage::parse_algorithm(*zcmptype);
    const auto dims = parse_compressed_image_shape(cards).second;
    const cc::TileShape tile_shape = parse_tile_shape(cards, dims, dims.size());
    const char heap = heap_format_from_cards(cards);
    switch (algorithm) {
        case zimage::CompressionAlgorithm::RICE_1:
            // Cards that give no value for the first Rice parameter yield 32 here, so the field
            // always holds a number.
            return cc::Rice1{tile_shape, heap, parse_rice_params(cards).first.value_or(32)};
        case zimage::CompressionAlgorithm::GZIP_1:
            return cc::Gzip1{tile_shape, heap, std::nullopt};
        case zimage::CompressionAlgorithm::GZIP_2:
            return cc::Gzip2{tile_shape, heap, std::nullopt};
        case zimage::CompressionAlgorithm::HCOMPRESS_1:
            return cc::Hcompress1{tile_shape, heap, parse_hcompress_scale(cards), parse_hcompress_smooth(cards)};
        case zimage::CompressionAlgorithm::PLIO_1:
            return cc::Plio1{tile_shape, heap};
    }
    // Every case returns, so this is reached only by an enumerator without a case.
    throw common::InternalError("compression_config_from_cards: invalid CompressionAlgorithm code");
}

}  // namespace hdu_image_compressed
