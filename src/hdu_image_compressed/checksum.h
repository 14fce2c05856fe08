// ZDATASUM and ZHECKSUM of a tile-compressed image: the checksums of the
// equivalent uncompressed image (its pixels as BITPIX = ZBITPIX would store
// them, big-endian, padded to 2880 bytes, and the header an unpacker
// restores from this one, checksum::restored_image_header), not of the
// table that stores it. Refreshed only by the add functions.
//
// Locks: the image stream decodes tile by tile through the tile cache
// (cache and storage locks, briefly, per tile); the add functions take the
// file's mutation lock first, so that no change lands between their sums
// and their header write, then the header transaction for that one write.
// No Python: the Python face runs them with the interpreter lock released.
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "hdu_image_compressed/compressed_image_hdu.h"

namespace hdu_image_compressed::checksum {

// The ones'-complement sum, from `seed`, of the equivalent uncompressed
// image data. OsError (taint), metadata and tile errors, ValueError
// "compressed checksum: unsupported ZBITPIX {}".
uint32_t stream_uncompressed_image_be_checksum(const CompressedImageHDU& hdu, uint32_t seed);

void compressed_add_datasum(const CompressedImageHDU& hdu);
// Also refreshes the table's own DATASUM and CHECKSUM when the header holds
// them, so that a file that verified before still verifies afterwards.
void compressed_add_checksum(const CompressedImageHDU& hdu);
std::optional<bool> compressed_verify_datasum(const CompressedImageHDU& hdu);
std::optional<bool> compressed_verify_checksum(const CompressedImageHDU& hdu);

}  // namespace hdu_image_compressed::checksum
