// Reclaiming the orphaned heap bytes of a tile-compressed image: every live
// blob is checked and read into a compact heap in descriptor order (tile
// order, then COMPRESSED_DATA, GZIP_COMPRESSED_DATA, UNCOMPRESSED_DATA),
// the descriptors rewritten, all in memory; then one shrinking data-unit
// resize writes the table and the heap, moves what follows down (or cuts
// the file) and sets PCOUNT. A compact heap is left alone (tile cache
// included). Under the file's mutation lock throughout. No Python.
#pragma once

#include "hdu_image_compressed/compressed_image_hdu.h"

namespace hdu_image_compressed::repack {

// ValueErrors before anything changes: "repack: file has non-default
// THEAP={} (main rows end at {}); repack would write the new heap at the
// default position and corrupt the file", "repack: tile row {}: descriptor
// points past heap end (offset+bytes={} > PCOUNT={})", the edit-state
// refusals with the prefix "repack:", the P-descriptor overflow; OsErrors of
// the reads; then the resize's (data_resize.h).
void repack_compressed_heap(const CompressedImageHDU& hdu);

}  // namespace hdu_image_compressed::repack
