// Growing a tile-compressed image along its slow axis (numpy axis 0):
// hdu.extend(rows) and the drains of the extending() context.
//
// Under a shared hold of the file's mutation lock: the partial last row of
// tiles is decoded and encoded again with the first new rows merged in (a
// quantized tile keeps its stored scale), the tiles made of new rows only
// are encoded, the new descriptor rows are built, all in memory. Then,
// under the mutation lock itself (to the clearing of the tile cache) and
// only when no header change was committed meanwhile (else the encode
// starts again), one data-unit resize moves the old heap behind the longer
// descriptor table, writes the table and the new blobs and sets NAXIS2,
// ZNAXISn (slow axis), PCOUNT (and THEAP when the header has it) in the
// same header rewrite. The old blobs of the re-encoded tiles stay as
// orphans until repack. No Python: the Python faces run it with the
// interpreter lock released when the rows are many.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "hdu_image_compressed/compressed_image_hdu.h"
#include "hdu_image_compressed/write.h"

namespace hdu_image_compressed::extend {

// `rows_be`: `nrows` rows of the image's inner shape `inner` (dims[1..]),
// stored pixels of type `zbitpix` in big-endian order, C order. With
// `generation` (hdu.generation() read before the header the rows were
// converted against): false, with nothing written, when a header change
// was committed since (the caller converts the rows again); the drains of
// extending() pass none, their rows were buffered across many changes and
// are only checked for their shape. ValueError
// "compressed extend: the image changed while the rows were being prepared;
// nothing was written" when the header no longer has that inner shape or
// type; the edit-state refusals (edit_state.h) with the prefix "compressed
// extend:", "compressed extend: the heap does not follow the descriptor
// table (THEAP={}); rows cannot be added", the encoders' errors, the
// P-descriptor overflow; then the resize's (data_resize.h).
bool extend_rows(const CompressedImageHDU& hdu, std::span<const uint64_t> inner, int32_t zbitpix,
                 std::span<const uint8_t> rows_be, uint64_t nrows, const write::KeptSettings& kept,
                 std::optional<uint64_t> generation);

// The rows of an extending() buffer that can be written now: those that
// complete the partial last tile row of an image of slow length `g` with
// tiles `f` rows deep, plus whole tile rows; 0 when `c` buffered rows
// cannot complete it.
uint64_t aligned_drain_rows(uint64_t f, uint64_t g, uint64_t c);

}  // namespace hdu_image_compressed::extend
