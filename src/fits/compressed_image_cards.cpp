/*
 * Turns a request for a tile-compressed image into the header cards of the binary table that holds
 * it, plus the tile count, the padded size of the table rows and the settings for encoding.
 * Combinations of pixel type, algorithm, quantization and blank value that cannot be stored are
 * refused first; then the tile shape is settled, and the row width, column formats and cards are
 * derived from it. Shapes are held slowest axis first and reversed only when the axis cards are
 * written. Nothing is written to a file here.
 */
#include "fits/compressed_image_cards.h"

#include <algorithm>
#include <cstdint>
#include <variant>

#include "common/checked.h"
#include "common/errors.h"
#include "fits/image_cards.h"
#include "header/builders.h"
#include "header/card_text.h"
#include "hdu_image/types.h"
#include "hdu_image_compressed/meta.h"

namespace fits {

namespace cc = zimage::compression_config;
using common::NotImplementedError;
using common::ValueError;

// Chooses the tile length along the slow axis when the caller gives none. Up to 30 the whole axis
// is one tile. Beyond that the first listed length that fits wins: 100 gives 16 (remainder 4), 33
// gives 24 (16 would leave 1, 24 leaves 9), and 50 gives 20 (16 and 24 both leave 2).
uint64_t hcompress_default_slow_tile(uint64_t n) {
    if (n <= 30) return n;
    // A length fits when it divides the axis exactly or leaves a last tile of at least 4.
    auto fits_well = [n](uint64_t t) { return n % t == 0 || n % t >= 4; };
    // The order is the order of preference, not of size, so rearranging the list changes the tiles
    // of new images.
    for (uint64_t t : {16, 24, 20, 30, 28, 26, 22, 18, 14}) {
        if (fits_well(t)) return t;
    }
    // No tile of the usual lengths avoids a last tile of 1-3 rows, which
    // HCOMPRESS_1 cannot code: take the next length that does.
    for (uint64_t t = 17; t < n; ++t) {
        if (fits_well(t)) return t;
    }
    // One tile as long as the axis leaves no remainder.
    return n;
}

// Takes the type string with or without its byte-order mark: "<f4", ">f8" and "f4" are float here,
// while "<i4" and "<f2" are not.
bool is_float_dtype(const std::string& dtype_str) {
    std::string s = dtype_str;
    while (!s.empty() && (s[0] == '<' || s[0] == '>' || s[0] == '=' || s[0] == '|')) s.erase(s.begin());
    return s == "f4" || s == "f8";
}

namespace {

// Returns one tile length per axis, in the order of req.dims, from the caller's shape or a
// default. For HCOMPRESS the caller must already have made sure that the image has two axes, since
// the default reads dims[1].
std::vector<uint64_t> resolve_tile_shape(const CompressedImageRequest& req, bool hcompress) {
    const size_t naxis = req.dims.size();
    std::vector<uint64_t> dims(req.dims.begin(), req.dims.end());
    std::vector<uint64_t> tile;
    if (const auto& given = req.config.tile_shape()) {
        if (given->size() != naxis) {
            throw ValueError("tile_shape has " + std::to_string(given->size()) + " dimensions but image has " +
                             std::to_string(naxis));
        }
        // A tile longer than its axis is the whole axis, as the grid clips
        // an edge tile: ZTILEn never exceeds ZNAXISn (other readers size
        // their tile buffers from it). The slow axis of an image created
        // without rows keeps its length, which is how many rows each tile
        // holds once the image is extended, up to the largest ZTILEn other
        // readers hold (a 32-bit signed integer).
        tile = *given;
        // An image of {300, 512} with a requested tile of {500, 600} gets {300, 512}. An image of
        // {0, 512} with {100, 1024} gets {100, 512}: the slow length survives although there are
        // no rows yet.
        for (size_t i = 0; i < naxis; ++i)
            tile[i] = std::min(tile[i], i == 0 && dims[0] == 0 ? uint64_t{INT32_MAX} : dims[i]);
    } else if (hcompress) {
        // Tiles span the full fast axis, so an image of {100, 200} gets tiles of {16, 200}.
        tile = {hcompress_default_slow_tile(dims[0]), dims[1]};
    } else {
        // Row by row; an image whose rows are empty still gets tiles of one
        // pixel (a ZTILEn of 0 is no tile, and other readers divide by it).
        tile.assign(naxis, 1);
        // An image of {10, 20, 300} gets tiles of {1, 1, 300}, one row each.
        tile.back() = std::max<uint64_t>(dims.back(), 1);
    }
    // The default is checked along with a given shape, because the fast axis of the image may
    // itself be too short.
    if (hcompress) {
        for (size_t i = 0; i < naxis; ++i) {
            const std::string ax = std::to_string(i);
            if (dims[i] < 4) {
                throw ValueError("Hcompress1: image axis " + ax + " has size " + std::to_string(dims[i]) +
                                 ", below the HCOMPRESS_1 minimum of 4 pixels per dimension");
            }
            // Besides enforcing the minimum, this keeps a tile length of 0 away from the modulo
            // below.
            if (tile[i] < 4) {
                throw ValueError("Hcompress1: tile_shape[" + ax + "]=" + std::to_string(tile[i]) +
                                 " is below the HCOMPRESS_1 minimum of 4 pixels per dimension");
            }
            // A remainder of 0 means the tiles divide the axis exactly; only 1 to 3 left-over
            // pixels are a problem.
            const uint64_t rem = dims[i] % tile[i];
            if (rem >= 1 && rem <= 3) {
                const uint64_t per = dims[i] / tile[i];
                const uint64_t suggestion = tile[i] + (rem + per - 1) / per;
                throw ValueError("Hcompress1: image axis " + ax + " (size " + std::to_string(dims[i]) +
                                 ") with tile_shape[" + ax + "]=" + std::to_string(tile[i]) + " leaves a last tile of " +
                                 std::to_string(rem) + " pixels, below the HCOMPRESS_1 minimum of 4. Try tile_shape[" +
                                 ax + "]=" + std::to_string(suggestion) + " (last tile " +
                                 std::to_string(dims[i] % suggestion) + " pixels) to satisfy the constraint.");
            }
        }
    }
    return tile;
}

}  // namespace

// The checks run before the first card is built, and they depend on their order: later steps index
// the dimensions and count tiles on the strength of the earlier refusals.
CompressedImageHeader build_compressed_image_header(const CompressedImageRequest& req) {
    // Has to come first, since the default tile shape reads the first and last dimension.
    if (req.dims.empty()) throw ValueError("compressed images must have NAXIS >= 1");
    check_image_dims(req.dims);
    // Other readers and verifiers take at most 6 axes of a compressed
    // image (our tile geometry takes 8): more would make an HDU they refuse
    // or, beyond 8, one that nothing can read.
    if (req.dims.size() > kMaxCompressedAxes)
        throw ValueError("create_image_hdu: a compressed image has at most " + std::to_string(kMaxCompressedAxes) +
                         " axes (other FITS readers take no more), got " + std::to_string(req.dims.size()));
    const hdu_image::BitpixForDtype type = hdu_image::dtype_to_bitpix(req.dtype_str);
    const int64_t bitpix = type.bitpix;
    // FITS marks floating-point pixels with a negative BITPIX, -32 or -64.
    const bool is_float = bitpix < 0;
    const zimage::CompressionAlgorithm algorithm = req.config.algorithm();
    using A = zimage::CompressionAlgorithm;
    // Decides between the one-column and the four-column table, and with it the row width, TFIELDS
    // and the quantization cards.
    const bool quantized = is_float && req.quantize.has_value();

    if (is_float) {
        if (algorithm == A::PLIO_1) {
            throw NotImplementedError(
                "PLIO_1 does not support float dtypes: PLIO is designed for mask images with non-negative integer "
                "values.  For float data, use Gzip2 or Rice1 with a quantize= argument.");
        }
    } else {
        if (req.quantize) {
            throw ValueError(
                "quantize= is only valid for floating-point dtypes (f4/f8); for integer images, omit quantize=");
        }
        // Tested ahead of the offset check, so 64-bit integers are refused here with or without a
        // BZERO.
        if (algorithm == A::PLIO_1 && bitpix == 64) {
            throw NotImplementedError(
                "PLIO_1 does not support 64-bit pixels (i8 dtype): PLIO is designed for mask images with small "
                "non-negative integer values; use i2 or i4 instead.");
        }
        // Unsigned 16-bit images store their unsigned values in the line
        // list (as other writers do); the other scaled types would hold
        // negatives or values PLIO cannot code.
        if (algorithm == A::PLIO_1 && type.bzero && bitpix != 16) {
            throw NotImplementedError(
                "PLIO_1 does not support unsigned-int trick dtypes (i1/u4/u8): the FITS unsigned-int convention "
                "reverse-transforms unsigned input into signed stored values, which include negatives that PLIO's "
                "non-negative-only encoder rejects.  Use u1, u2 or plain signed integer dtypes (i2/i4) instead.");
        }
        // Only integers reach this test. Float images may use RICE_1 when quantized, and are dealt
        // with further down.
        if (algorithm == A::RICE_1 && bitpix == 64) {
            throw NotImplementedError(
                "RICE_1 does not support 64-bit pixels (i8 dtype): the FITS Tile Compression Convention defines "
                "RICE_1 for 8, 16 and 32-bit samples only, and other readers cannot decode 64-bit RICE streams. "
                "Use Gzip2 for i64 imaging data.");
        }
    }
    // Applies to integer and float images alike. The 64-bit test matches integers only, as 64-bit
    // floats have a BITPIX of -64.
    if (algorithm == A::HCOMPRESS_1) {
        // Must stay before resolve_tile_shape, which reads exactly two axes for HCOMPRESS.
        if (req.dims.size() != 2) {
            throw ValueError("Hcompress1 only supports 2-D images; got " + std::to_string(req.dims.size()) + "-D");
        }
        if (bitpix == 64) {
            throw NotImplementedError(
                "HCOMPRESS_1 does not support 64-bit pixels (i8 dtype): the FITS Tile Compression Convention has no "
                "64-bit HCOMPRESS variant. Use Gzip2 for i64 imaging data.");
        }
    }
    // Without quantization the tiles hold raw float bytes, which only the two GZIP algorithms
    // carry. PLIO_1 has already been refused for floats.
    if (is_float && !quantized && algorithm != A::GZIP_1 && algorithm != A::GZIP_2) {
        throw ValueError(
            "unquantized float compression (quantize=None) requires compress=Gzip1(...) or compress=Gzip2(...). "
            "Got compress=" + std::string(req.config.zcmptype()) +
            ".  Other algorithms only round-trip quantized integer streams; using them on raw float bytes silently "
            "corrupts the data.  Either pass quantize=Quantize(...) to enable lossy quantization, or switch to "
            "compress=Gzip2(...) for lossless float compression (typically 3-5% better than Gzip1 on float data "
            "thanks to byte-shuffling).");
    }
    const std::vector<uint64_t> tile = resolve_tile_shape(req, algorithm == A::HCOMPRESS_1);
    const std::vector<uint64_t> dims(req.dims.begin(), req.dims.end());
    // Each tile is one table row, so this becomes NAXIS2: {100, 200} in tiles of {16, 200} makes
    // 7.
    const uint64_t n_tiles = hdu_image_compressed::compute_n_tiles(dims, tile);

    // Checked here too (not only while the cards are built) so that a
    // refused blank leaves nothing behind.
    std::optional<int64_t> stored_blank;
    if (req.blank) {
        if (is_float) {
            throw ValueError(
                "blank= is not valid on float dtypes (compressed). For quantized-float HDUs, NaN is automatically "
                "preserved via the i32 sentinel; for unquantized float HDUs (quantize=None), NaN is preserved "
                "directly in the lossless float bytes.  Omit blank=.");
        }
        // The blank arrives as a pixel value in the caller's terms, but ZBLANK is compared with
        // stored integers, so the BITPIX and the offset enter the conversion.
        stored_blank = physical_blank_to_stored(*req.blank, bitpix, type.bzero);
    }

    const char heap = req.config.heap_format();
    // A Q descriptor is a pair of 64-bit integers, 16 bytes; a P descriptor is a pair of 32-bit
    // ones, 8 bytes.
    const uint64_t d = heap == 'Q' ? 16 : 8;
    // A quantized row has two descriptors and two 8-byte doubles: 32 bytes with P, 48 with Q.
    // Otherwise it is a single descriptor. This must match the sum of the TFORM widths below, so a
    // change of columns has to be made in both places.
    const uint64_t naxis1 = quantized ? 2 * d + 16 : d;
    // PLIO line lists are made of 16-bit words, hence element type I; the other algorithms produce
    // bytes. With P descriptors that gives "1PI" or "1PB".
    const std::string data_tform = std::string("1") + heap + (algorithm == A::PLIO_1 ? "I" : "B");
    const std::string byte_tform = std::string("1") + heap + "B";
    const size_t naxis = dims.size();

    std::vector<std::string> c;
    // The FITS standard fixes the order of the cards from XTENSION to TFIELDS, so nothing may be
    // inserted among them.
    c.push_back(header::card_string("XTENSION", "BINTABLE", "binary table extension"));
    c.push_back(header::card_int("BITPIX", 8, "8-bit bytes"));
    c.push_back(header::card_int("NAXIS", 2, "2-dimensional binary table"));
    c.push_back(header::card_int("NAXIS1", static_cast<int64_t>(naxis1), "width of table row in bytes"));
    c.push_back(header::card_int("NAXIS2", static_cast<int64_t>(n_tiles), "number of rows in table (= n_tiles)"));
    // No tile has been compressed yet, so the heap starts out empty.
    c.push_back(header::card_int("PCOUNT", 0, "size of heap in bytes"));
    c.push_back(header::card_int("GCOUNT", 1, "one data group"));
    c.push_back(header::card_int("TFIELDS", quantized ? 4 : 1, "number of fields per row"));
    c.push_back(header::card_string("TFORM1", data_tform, "compressed data descriptor"));
    c.push_back(header::card_string("TTYPE1", "COMPRESSED_DATA", "label for column 1"));
    // These three columns, with the one above, make up the TFIELDS of 4 and the wider row.
    if (quantized) {
        c.push_back(header::card_string("TFORM2", "1D", "per-tile linear-scale factor"));
        c.push_back(header::card_string("TTYPE2", "ZSCALE", "label for column 2"));
        c.push_back(header::card_string("TFORM3", "1D", "per-tile linear-scale zero point"));
        c.push_back(header::card_string("TTYPE3", "ZZERO", "label for column 3"));
        c.push_back(header::card_string("TFORM4", byte_tform, "lossless GZIP fallback for unquantizable tiles"));
        c.push_back(header::card_string("TTYPE4", "GZIP_COMPRESSED_DATA", "label for column 4"));
    }
    c.push_back(header::card_logical("ZIMAGE", true, "tile-compressed image"));
    c.push_back(header::card_string("ZCMPTYPE", std::string(req.config.zcmptype()), "compression algorithm"));
    // This is the pixel type of the image, whereas the BITPIX of 8 above belongs to the table.
    c.push_back(header::card_int("ZBITPIX", bitpix, "image bits per pixel"));
    c.push_back(header::card_int("ZNAXIS", static_cast<int64_t>(naxis), "image dimensions"));
    for (size_t n = 1; n <= naxis; ++n) {
        // FITS numbers axes from the fastest, so the order is reversed: dims {100, 200} give
        // ZNAXIS1 = 200 and ZNAXIS2 = 100.
        c.push_back(header::card_int("ZNAXIS" + std::to_string(n), static_cast<int64_t>(dims[naxis - n]),
                                     "image axis " + std::to_string(n)));
    }
    for (size_t n = 1; n <= naxis; ++n) {
        // Reversed in the same way, so that ZTILEn belongs to ZNAXISn: tiles of {16, 200} give
        // ZTILE1 = 200 and ZTILE2 = 16.
        c.push_back(header::card_int("ZTILE" + std::to_string(n), static_cast<int64_t>(tile[naxis - n]),
                                     "tile size on axis " + std::to_string(n)));
    }
    if (quantized) {
        const auto method = req.quantize->method;
        c.push_back(header::card_string("ZQUANTIZ", std::string(zimage::quantize::dither_method_name(method)),
                                        "dithering method"));
        // A seed of 2 or more is recorded as given, and anything lower as 1: seed 7 gives 7, seed
        // 0 gives 1.
        c.push_back(header::card_int("ZDITHER0", req.quantize->seed >= 2 ? req.quantize->seed : 1,
                                     "dithering offset/seed"));
        // Cannot clash with the ZBLANK near the end: that one needs a blank value, which is
        // refused for float images, and only those are quantized.
        c.push_back(header::card_int("ZBLANK", zimage::quantize::kNullValue, "quantized null-pixel sentinel"));
    }
    const auto extra = req.config.extra_z_cards(static_cast<int32_t>(bitpix));
    // The names and values form numbered pairs counted from 1, while the list itself is indexed
    // from 0.
    for (size_t k = 1; k <= extra.size(); ++k) {
        c.push_back(header::card_string("ZNAME" + std::to_string(k), extra[k - 1].first,
                                        "compression parameter " + std::to_string(k)));
        c.push_back(header::card_int("ZVAL" + std::to_string(k), extra[k - 1].second,
                                     "value of ZNAME" + std::to_string(k)));
    }
    if (req.extname) c.push_back(header::string_card_keeping_value("EXTNAME", *req.extname, "name of this HDU"));
    if (req.extver) c.push_back(header::card_int("EXTVER", *req.extver, "extension version"));
    // Present only for pixel types stored with an offset; the two cards let a reader restore the
    // unsigned or signed-byte values.
    if (type.bzero) {
        c.push_back(header::card_int("BSCALE", 1, "default linear scaling"));
        // The offset of unsigned 64-bit pixels is 2^63, about 9.22e18, one more than int64_t can
        // hold, so it needs the unsigned card. Smaller offsets such as 32768 go through the signed
        // one.
        if (*type.bzero > 9.2e18) {
            c.push_back(header::card_uint("BZERO", static_cast<uint64_t>(*type.bzero), "offset for unsigned-int storage"));
        } else {
            c.push_back(header::card_int("BZERO", static_cast<int64_t>(*type.bzero), "offset for unsigned-int storage"));
        }
    }
    if (stored_blank) c.push_back(header::card_int("ZBLANK", *stored_blank, "integer sentinel for blank pixels"));
    // END closes the header, so further cards have to be added above this line.
    c.push_back(header::pad_to_card("END"));

    // The returned configuration carries the resolved tile shape and not the requested one, so
    // that encoding by it cuts the same tiles as the ZTILEn cards describe. data_size is filled in
    // next.
    CompressedImageHeader out{std::move(c), 0, n_tiles, cc::CompressionConfigKind::with_resolved_tile_shape(req.config, tile),
                              quantized ? req.quantize : std::nullopt};
    // Covers the table rows only, rounded up to whole FITS blocks: 7 rows of 8 bytes are 56 bytes
    // and take one block of 2880. An image without tiles has no data, and a product that overflows
    // is refused.
    out.data_size = n_tiles == 0 ? 0
                                 : common::padded_to_block(common::checked_mul(naxis1, n_tiles, "compressed image size"),
                                                           "compressed image size");
    return out;
}

}  // namespace fits
