// Region update of a tile-compressed image: hdu[key] = value re-encodes
// only the tiles the selection touches and appends their new blobs at the
// end of the heap; the old blobs stay as orphans until repack.
//
//   PreparedRegion r = ...;            // Python side: key, value converted
//   update_region(hdu, r, kept);       // engine: no Python
//
// Validate, then mutate: under a shared hold of the file's mutation lock
// the header is read again, every touched tile decoded, patched and encoded
// in memory, every descriptor written into a copy of the descriptor table;
// then, under the mutation lock itself (held to the clearing of the tile
// cache) and only when no header change was committed meanwhile (so two
// updates never append at the same heap end), one data-unit resize
// (header/data_resize.h) appends the blobs, writes the table and raises
// PCOUNT. Every refusal before it leaves the file byte-identical; a failure
// inside it taints the file.
//
// Locks: the mutation lock, shared then exclusive; per tile the cache and
// storage locks (tile_read.h); the resize takes the card, storage and
// layout locks. No Python: the Python face runs it with the interpreter
// lock released.
#pragma once

#include <cstdint>
#include <vector>

#include "hdu_image_compressed/compressed_image_hdu.h"
#include "hdu_image_compressed/geometry.h"
#include "hdu_image_compressed/write.h"

namespace hdu_image_compressed::region {

// A value ready for the engine: the image it was prepared against, the
// normalised selection (every axis selects at least one position) and the
// stored pixels in big-endian order, C order over the selection's shape,
// or one pixel repeated over the whole selection when `scalar`.
struct PreparedRegion {
    std::vector<uint64_t> dims;
    int32_t zbitpix = 0;
    std::vector<AxisSel> sel;
    std::vector<uint8_t> value_be;
    bool scalar = false;
};

// The update of a value prepared from the header of generation `generation`
// (hdu.generation() read before that header): false, with nothing written,
// when a header change was committed since, before the encode or before the
// commit (the caller prepares the value again against the new header). ValueErrors (nothing written):
// "compressed __setitem__: the image changed while the value was being
// prepared; nothing was written",
// the write plan's refusals (write.h), "compressed __setitem__: the header
// declares a data unit of {} bytes, not the {} bytes of its descriptor
// table and heap", "compressed __setitem__: NAXIS2={} rows do not hold the
// {} tiles of the image", "compressed __setitem__: the heap start (THEAP={})
// lies outside the data unit", "compressed __setitem__: the descriptor
// table ends past the end of the file", "compressed __setitem__: tile {} of
// a quantized image is stored without compression and the table has no
// GZIP_COMPRESSED_DATA column", the tile decoder's and encoders' errors,
// the requantize errors and the P-descriptor overflow. Then the resize's
// errors (taint rules of data_resize.h).
bool update_region(const CompressedImageHDU& hdu, const PreparedRegion& r, const write::KeptSettings& kept,
                   uint64_t generation);

}  // namespace hdu_image_compressed::region
