// The compression settings of a compressed image as its header records
// them (algorithm, tile shape, heap format, the algorithm's ZNAMEn
// parameters). The gzip level is written nowhere, so it comes back absent.
// Pure: no lock, no file, no Python.
#pragma once

#include "hdu_image_compressed/meta.h"
#include "zimage/compression_config.h"

namespace hdu_image_compressed {

// ValueError "compressed HDU missing ZCMPTYPE", "unknown ZCMPTYPE '{}'" and
// the shape errors of parse_compressed_image_shape.
zimage::compression_config::CompressionConfigKind compression_config_from_cards(const Cards& cards);

}  // namespace hdu_image_compressed
