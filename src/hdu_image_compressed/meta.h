// The on-disk layout of a tile-compressed image and its parsed metadata.
//
// A compressed image is a BINTABLE with ZIMAGE = T: one row per tile, each
// row holding descriptors into the heap where the tile's compressed bytes
// lie, plus (for quantized floats) the tile's scale and zero point. Tiles
// are numbered row-major over the tile grid in numpy order (FITS axis 1
// fastest); each tile's pixels are stored row-major over its clipped extent.
//
// Every function here is pure: no lock, no file, no Python. Failures throw
// common::ValueError with the message the caller raises.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/keywords.h"
#include "hdu_table/descriptor.h"
#include "zimage/quantize.h"
#include "zimage/tile_codec.h"

namespace hdu_image_compressed {

using Cards = common::Cards;

// Tile geometry handles at most this many axes.
inline constexpr size_t MAX_NAXIS = 8;

using zimage::quantize::DitherMethod;

// A descriptor column: the cell's byte offset in the row, the bytes per
// element of the array it points to, and 'P' (8-byte) or 'Q' (16-byte).
struct ZimageColumnInfo {
    uint64_t offset = 0;
    uint64_t elem_width = 1;
    char kind = 'P';
    uint64_t descriptor_size() const { return hdu_table::descriptor::size(kind); }
};

// A per-tile integer cell (the ZBLANK column): offset in the row and width
// (1, 2, 4 or 8 bytes, big-endian signed).
struct ZimageIntColumn {
    uint64_t offset = 0;
    uint32_t width = 4;
};

struct ZimageDataColumns {
    std::optional<uint64_t> zscale;  // row offset of ZSCALE (big-endian double)
    std::optional<uint64_t> zzero;   // row offset of ZZERO
    std::optional<ZimageColumnInfo> compressed;
    std::optional<ZimageColumnInfo> gzip_compressed;
    std::optional<ZimageColumnInfo> uncompressed;
    std::optional<ZimageIntColumn> zblank;  // per-tile null value
};

struct ZimageQuantContext {
    int64_t seed = 1;             // ZDITHER0 (values below 2 read as 1)
    uint64_t zscale_offset = 0;   // row offsets of ZSCALE and ZZERO
    uint64_t zzero_offset = 0;
    int32_t output_zbitpix = -32;  // -32 or -64
    DitherMethod method = DitherMethod::NO_DITHER;  // never NONE
};

// The parsed metadata; immutable once built and shared by reference count.
struct CompressedImageMeta {
    std::vector<uint64_t> dims;        // numpy order
    std::vector<uint64_t> tile_shape;  // numpy order, same length
    zimage::CompressionAlgorithm algorithm = zimage::CompressionAlgorithm::RICE_1;
    int32_t zbitpix = 0;
    uint32_t bytepix = 0;
    uint32_t blocksize = 32;
    bool smooth = false;
    ZimageDataColumns columns;
    std::optional<ZimageQuantContext> quant;
    std::optional<int64_t> zblank;  // ZBLANK keyword
    double bscale = 1.0;
    double bzero = 0.0;
    int64_t naxis1 = 0;       // row width in bytes
    int64_t naxis2 = 0;       // row count = tile count
    int64_t heap_offset = 0;  // heap start relative to the data unit
    uint64_t heap_end = 0;    // NAXIS1 x NAXIS2 + PCOUNT: end of the heap relative to the data unit

    uint64_t n_tiles() const { return static_cast<uint64_t>(naxis2); }
    // 32 for a negative ZBITPIX (quantized values), ZBITPIX itself otherwise.
    int32_t codec_zbitpix() const { return zbitpix < 0 ? 32 : zbitpix; }
};

// The recognition rule: some card with keyword ZIMAGE whose value after the
// first "=" begins with T.
bool header_has_zimage(const Cards& cards);

// The whole parse; the first failure is reported.
CompressedImageMeta parse_compressed_image_meta(const Cards& cards);

// ZBITPIX (required) and the ZNAXISn in numpy order. ZNAXIS absent or <= 0
// gives no dims; more than MAX_NAXIS axes is refused.
std::pair<int32_t, std::vector<uint64_t>> parse_compressed_image_shape(const Cards& cards);

// The ZTILEn in numpy order: absent gives ZTILE1 = ZNAXIS1 and 1 elsewhere;
// present and <= 0 gives 0.
std::vector<uint64_t> parse_tile_shape(const Cards& cards, const std::vector<uint64_t>& dims, size_t naxis);

// The data columns by the column walk.
ZimageDataColumns find_data_columns(const Cards& cards);

// BLOCKSIZE and BYTEPIX from the ZNAMEn / ZVALn walk (each absent when not
// given); the HCOMPRESS scale (0 when absent) and smoothing flag.
std::pair<std::optional<uint32_t>, std::optional<uint32_t>> parse_rice_params(const Cards& cards);
int32_t parse_hcompress_scale(const Cards& cards);
bool parse_hcompress_smooth(const Cards& cards);

// The quantization context of a float image, or none (ZQUANTIZ = NONE, or no
// ZSCALE / ZZERO column).
std::optional<ZimageQuantContext> build_quant_context(const Cards& cards, const ZimageDataColumns& columns);

// numpy type code of the stored pixels: "u1" "i2" "i4" "i8" "f4" "f8";
// ValueError "unsupported ZBITPIX {}" otherwise.
const char* zbitpix_to_native_dtype(int32_t zbitpix);

// Bytes per pixel of the output type (|ZBITPIX| / 8).
uint32_t output_item_size(int32_t zbitpix);

// Tile count of the grid: 0 without dims, 1 without a tile shape, 0 when any
// dim or tile length is 0, else the product of ceil(dim / tile), saturating.
uint64_t compute_n_tiles(const std::vector<uint64_t>& dims, const std::vector<uint64_t>& tile_shape);

// Bytes per element of a variable-length TFORM ("1PB", "1QI(20)", ...): the
// letter after P or Q (A B L 1, I 2, E J 4, C D K 8, M 16); none otherwise.
std::optional<uint64_t> tform_vla_inner_byte_width(const std::string& tform);

// The heap format of the image: 'Q' when the trimmed TFORM1 begins "1Q" or
// "Q", else 'P'.
char heap_format_from_cards(const Cards& cards);

}  // namespace hdu_image_compressed
