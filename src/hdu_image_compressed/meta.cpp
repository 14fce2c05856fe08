/*
 * Turns the header cards of a tile-compressed image table into the numbers a tile reader needs:
 * pixel type, image and tile shape, byte offsets of the table columns, heap bounds and codec
 * parameters. parse_compressed_image_meta drives the work and calls the smaller parsers in
 * dependency order, since the quantization context needs the column offsets and the tile grid
 * needs the image shape. Shapes are held slowest axis first, the reverse of the FITS axis numbers,
 * so index i stands for axis naxis - i. Required cards that are absent, and values that contradict
 * each other, raise ValueError; several optional cards fall back to defaults instead. Nothing here
 * keeps state between calls.
 */
#include "hdu_image_compressed/meta.h"

#include <tuple>
#include <string_view>

#include "common/checked.h"
#include "common/errors.h"
#include "common/keywords.h"
#include "common/text.h"
#include "hdu/kind.h"
#include "hdu_image/types.h"
#include "hdu_table/columns.h"

namespace hdu_image_compressed {

namespace {

using common::ValueError;

using common::ascii_upper;
using common::trim;

std::string key_n(const char* stem, uint64_t n) { return stem + std::to_string(n); }

using hdu_table::columns::TformPrefix;

// A descriptor column: Q when the letter is Q, P otherwise; its elements are
// as wide as the inner letter (1 for an unknown letter or a non-P/Q type).
ZimageColumnInfo descriptor_column(uint64_t offset, const TformPrefix& f) {
    ZimageColumnInfo c;
    c.offset = offset;
    c.kind = f.letter == 'Q' ? 'Q' : 'P';
    c.elem_width = (f.letter == 'P' || f.letter == 'Q') ? hdu_table::columns::bytes_per_element(f.after).value_or(1) : 1;
    return c;
}

// Reads a card that has no usable default; `missing` is the whole error text. The value itself is
// not checked, so callers test the sign or range before narrowing or casting it.
int64_t required_int(const Cards& cards, const char* key, const char* missing) {
    auto v = common::parse_keyword(cards, key);
    if (!v) throw ValueError(missing);
    return *v;
}

}  // namespace

bool header_has_zimage(const Cards& cards) { return hdu::header_flag_is_true(cards, "ZIMAGE"); }

// Returns ZBITPIX and the image shape, last FITS axis first. ZNAXIS1=100 with ZNAXIS2=50 gives
// {50, 100}, because n=1 is stored at index 2-1=1 and n=2 at index 0.
std::pair<int32_t, std::vector<uint64_t>> parse_compressed_image_shape(const Cards& cards) {
    const int64_t zb = required_int(cards, "ZBITPIX", "compressed image HDU missing ZBITPIX");
    // Guards the narrowing to int32_t at the end. Whether the value is a supported pixel type is
    // decided later, by the callers.
    if (zb < INT32_MIN || zb > INT32_MAX) throw ValueError("unsupported ZBITPIX " + std::to_string(zb));
    int64_t naxis = common::parse_keyword(cards, "ZNAXIS").value_or(0);
    if (naxis < 0) naxis = 0;
    // Must come before the vector is sized, so that a damaged ZNAXIS cannot ask for a huge
    // allocation or a very long loop. Negative counts were already raised to 0, which makes the
    // cast exact.
    if (static_cast<uint64_t>(naxis) > MAX_NAXIS) {
        throw ValueError("compressed image HDU has ZNAXIS=" + std::to_string(naxis) +
                         "; at most MAX_NAXIS=" + std::to_string(MAX_NAXIS) + " axes are supported");
    }
    std::vector<uint64_t> dims(static_cast<size_t>(naxis));
    for (int64_t n = 1; n <= naxis; ++n) {
        // An absent or negative axis length counts as 0 pixels, which makes compute_n_tiles return
        // 0 for the image.
        const int64_t v = common::parse_keyword(cards, key_n("ZNAXIS", n)).value_or(0);
        dims[static_cast<size_t>(naxis - n)] = v > 0 ? static_cast<uint64_t>(v) : 0;
    }
    return {static_cast<int32_t>(zb), std::move(dims)};
}

// Returns the tile extents in the same reversed order as `dims`. Without ZTILEn cards a tile is
// one image row: the full first FITS axis and 1 on the others, so dims {50, 100} gives {1, 100}.
std::vector<uint64_t> parse_tile_shape(const Cards& cards, const std::vector<uint64_t>& dims, size_t naxis) {
    std::vector<uint64_t> tiles(naxis);
    for (size_t n = 1; n <= naxis; ++n) {
        auto v = common::parse_keyword(cards, key_n("ZTILE", n));
        uint64_t t;
        if (!v) {
            t = n == 1 ? (dims.size() >= 1 ? dims.back() : 0) : 1;
        } else {
            // A zero or negative extent is kept as 0 rather than refused here;
            // parse_compressed_image_meta refuses it when the axis has pixels.
            t = *v > 0 ? static_cast<uint64_t>(*v) : 0;
        }
        tiles[naxis - n] = t;
    }
    return tiles;
}

// Walks the columns in order and keeps a running byte offset, so each recorded offset is the sum
// of the widths before it: after two columns of 8 bytes, the third starts at 16. If a name occurs
// twice, the later column replaces the earlier one.
ZimageDataColumns find_data_columns(const Cards& cards) {
    const int64_t tfields = common::parse_keyword(cards, "TFIELDS").value_or(0);
    if (tfields <= 0) throw ValueError("ZIMAGE BINTABLE has TFIELDS=0");
    const common::KeywordIndex index(cards);
    ZimageDataColumns cols;
    uint64_t offset = 0;
    for (int64_t n = 1; n <= tfields; ++n) {
        auto tform = index.string(key_n("TFORM", n));
        // Without this column's width the offsets of all later columns would be unknown, so the
        // walk cannot skip it.
        if (!tform) throw ValueError("ZIMAGE BINTABLE column " + std::to_string(n) + " missing TFORM");
        const std::string name(trim(index.string(key_n("TTYPE", n)).value_or("")));
        const TformPrefix f = hdu_table::columns::parse_tform_prefix(*tform, "ZIMAGE BINTABLE");
        if (name == "COMPRESSED_DATA") {
            cols.compressed = descriptor_column(offset, f);
        } else if (name == "GZIP_COMPRESSED_DATA") {
            cols.gzip_compressed = descriptor_column(offset, f);
        } else if (name == "UNCOMPRESSED_DATA") {
            cols.uncompressed = descriptor_column(offset, f);
        } else if (name == "ZSCALE") {
            cols.zscale = offset;
        } else if (name == "ZZERO") {
            cols.zzero = offset;
        } else if (name == "ZBLANK") {
            // The per-tile null value is read as an integer of this width, so letters without an
            // integer width are refused.
            uint32_t w = 0;
            switch (f.letter) {
                case 'B': w = 1; break;
                case 'I': w = 2; break;
                case 'J': w = 4; break;
                case 'K': w = 8; break;
                default:
                    throw ValueError("ZIMAGE BINTABLE column ZBLANK has TFORM '" + std::string(trim(*tform)) +
                                     "'; expected an integer column (B, I, J or K)");
            }
            cols.zblank = ZimageIntColumn{offset, w};
        }
        // Columns with unrecognised names add their width too; leaving one out would shift every
        // offset after it.
        offset = common::checked_add(offset, f.width, "ZIMAGE BINTABLE row width");
    }
    // The other columns are optional and stay empty when the table lacks them.
    if (!cols.compressed) throw ValueError("ZIMAGE BINTABLE missing COMPRESSED_DATA column");
    return cols;
}

// Scans the ZNAMEn/ZVALn pairs from n=1 and stops at the first missing ZNAMEn, so pairs after a
// gap are not seen. When a name is repeated, the last usable value wins, unlike first_named, which
// takes the first.
std::pair<std::optional<uint32_t>, std::optional<uint32_t>> parse_rice_params(const Cards& cards) {
    std::optional<uint32_t> blocksize, bytepix;
    const common::KeywordIndex index(cards);
    for (uint64_t n = 1;; ++n) {
        auto name = index.string(key_n("ZNAME", n));
        if (!name) break;
        const std::string_view nm = trim(*name);
        if (nm != "BLOCKSIZE" && nm != "BYTEPIX") continue;
        auto v = index.integer(key_n("ZVAL", n));
        // An unusable value leaves the parameter unset, or at an earlier pair's value, so the
        // caller's default can still apply.
        if (!v || *v <= 0) continue;
        const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(*v) & 0xFFFFFFFFu);
        (nm == "BLOCKSIZE" ? blocksize : bytepix) = low;
    }
    return {blocksize, bytepix};
}

namespace {
// The index of the first ZNAMEn whose value matches `want` in any letter
// case and whose ZVALn passes `has_value`.
template <class HasValue>
std::optional<uint64_t> first_named(const common::KeywordIndex& index, std::string_view want, HasValue has_value) {
    // `want` must be upper case, as only the card's name is folded. A matching name with an
    // unusable value is passed over and the search goes on; callers rely on this to read the value
    // without checking for its presence again.
    for (uint64_t n = 1;; ++n) {
        auto name = index.string(key_n("ZNAME", n));
        if (!name) return std::nullopt;
        if (ascii_upper(trim(*name)) == want && has_value(key_n("ZVAL", n))) return n;
    }
}
}  // namespace

// Writers store SCALE as an integer or as a real ("2.0"); a real is taken
// toward zero and saturated to 32 bits. A negative real is how those writers
// mark an absolute scale (a positive one is relative to the noise): its
// magnitude is the scale.
int32_t parse_hcompress_scale(const Cards& cards) {
    const common::KeywordIndex index(cards);
    auto n = first_named(index, "SCALE", [&](const std::string& k) {
        return index.integer(k).has_value() || index.floating(k).has_value();
    });
    if (!n) return 0;
    const std::string key = key_n("ZVAL", *n);
    if (auto v = index.integer(key)) {
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*v) & 0xFFFFFFFFu));
    }
    // Safe to dereference: first_named accepted this key as an integer or a real, and the integer
    // reading has just failed.
    double d = *index.floating(key);
    // NaN is the one value that differs from itself. It must be caught here because it would pass
    // both comparisons below and reach a cast that is undefined for it.
    if (!(d == d)) return 0;
    if (d < 0) d = -d;
    // Tested before the cast, since converting a double outside the int32_t range is undefined;
    // infinity ends here too. A value of -2.5 becomes 2.5 above and is returned as 2.
    if (d >= 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(d);
}

// SMOOTH as an integer (non-zero: on) or a logical (T: on).
bool parse_hcompress_smooth(const Cards& cards) {
    const common::KeywordIndex index(cards);
    auto n = first_named(index, "SMOOTH", [&](const std::string& k) {
        return index.integer(k).has_value() || index.logical(k).has_value();
    });
    if (!n) return false;
    const std::string key = key_n("ZVAL", *n);
    if (auto v = index.integer(key)) return *v != 0;
    return *index.logical(key);
}

// Gathers what is needed to undo dithered quantization. The result is empty when no dither method
// applies or when either the ZSCALE or the ZZERO column is absent, as both offsets are required.
std::optional<ZimageQuantContext> build_quant_context(const Cards& cards, const ZimageDataColumns& columns) {
    const auto zquantiz = common::parse_string_keyword(cards, "ZQUANTIZ");
    const DitherMethod method = zimage::quantize::parse_dither_method(
        zquantiz ? std::optional<std::string_view>(*zquantiz) : std::nullopt);
    if (method == DitherMethod::NONE || !columns.zscale || !columns.zzero) return std::nullopt;
    ZimageQuantContext q;
    const int64_t seed = common::parse_keyword(cards, "ZDITHER0").value_or(1);
    // Seeds start at 1: an absent, zero or negative ZDITHER0 all give 1, while 2 and above are
    // kept.
    q.seed = seed < 2 ? 1 : seed;
    q.zscale_offset = *columns.zscale;
    q.zzero_offset = *columns.zzero;
    q.method = method;
    const int64_t zb = required_int(cards, "ZBITPIX", "compressed HDU missing ZBITPIX");
    if (zb != -32 && zb != -64)
        throw ValueError("build_quant_context called for non-float ZBITPIX=" + std::to_string(zb));
    q.output_zbitpix = static_cast<int32_t>(zb);
    return q;
}

const char* zbitpix_to_native_dtype(int32_t zbitpix) {
    switch (zbitpix) {
        case 8: return "u1";
        case 16: return "i2";
        case 32: return "i4";
        case 64: return "i8";
        case -32: return "f4";
        case -64: return "f8";
        default: throw ValueError("unsupported ZBITPIX " + std::to_string(zbitpix));
    }
}

uint32_t output_item_size(int32_t zbitpix) {
    zbitpix_to_native_dtype(zbitpix);  // refuses anything else
    return static_cast<uint32_t>((zbitpix < 0 ? -zbitpix : zbitpix) / 8);
}

// Number of tiles covering the image, with partial tiles at the edges counted as whole ones. Both
// shapes must be in the same axis order.
uint64_t compute_n_tiles(const std::vector<uint64_t>& dims, const std::vector<uint64_t>& tile_shape) {
    if (dims.empty()) return 0;
    if (tile_shape.empty()) return 1;
    uint64_t n = 1;
    const size_t axes = std::min(dims.size(), tile_shape.size());
    for (size_t i = 0; i < axes; ++i) {
        // A separate pass before any division: it rules out dividing by zero below and makes an
        // image with an empty axis have no tiles.
        if (dims[i] == 0 || tile_shape[i] == 0) return 0;
    }
    for (size_t i = 0; i < axes; ++i) {
        // Rounds up without the overflow that adding tile - 1 first could cause: 100 pixels in
        // tiles of 30 give 3 + 1 = 4.
        const uint64_t per_axis = dims[i] / tile_shape[i] + (dims[i] % tile_shape[i] != 0);
        n = common::sat_mul(n, per_axis);
    }
    return n;
}

// Element width of a variable-length column, found by skipping the repeat count and reading the
// letter after P or Q. For "1PE(100)" the scan stops at P and E gives 4 bytes. Other column types,
// and a P or Q with nothing after it, give no value.
std::optional<uint64_t> tform_vla_inner_byte_width(const std::string& tform) {
    const std::string_view t = trim(tform);
    size_t i = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i + 1 >= t.size() || (t[i] != 'P' && t[i] != 'Q')) return std::nullopt;
    return hdu_table::columns::bytes_per_element(t[i + 1]);
}

// Looks at the first column only; an absent TFORM1 or any other form counts as P.
char heap_format_from_cards(const Cards& cards) {
    auto tform = common::parse_string_keyword(cards, "TFORM1");
    if (!tform) return 'P';
    const std::string_view t = trim(*tform);
    return (t.starts_with("1Q") || t.starts_with("Q")) ? 'Q' : 'P';
}

// Builds the full description of the image from its header, and cross-checks the tile grid against
// the table's row count before returning it.
CompressedImageMeta parse_compressed_image_meta(const Cards& cards) {
    CompressedImageMeta m;
    // 1. algorithm
    auto zcmptype = common::parse_string_keyword(cards, "ZCMPTYPE");
    if (!zcmptype) throw ValueError("compressed HDU missing ZCMPTYPE");
    m.algorithm = zimage::parse_algorithm(*zcmptype);
    // 2. pixel type and shape
    auto [zbitpix, dims] = parse_compressed_image_shape(cards);
    if (dims.empty()) throw ValueError("compressed HDU has ZNAXIS=0 (no image data)");
    m.zbitpix = zbitpix;
    m.dims = std::move(dims);
    // 3. default bytes per pixel
    switch (zbitpix) {
        case 8: m.bytepix = 1; break;
        case 16: m.bytepix = 2; break;
        case 32: m.bytepix = 4; break;
        case 64: m.bytepix = 8; break;
        default:
            if (zbitpix >= 0) throw ValueError("unsupported ZBITPIX " + std::to_string(zbitpix));
            // Float images get 4, doubles included, because quantized floats are coded as 32-bit
            // integers.
            m.bytepix = 4;
    }
    // 4. algorithm parameters
    auto [blocksize, bytepix] = parse_rice_params(cards);
    if (blocksize) m.blocksize = *blocksize;
    // A RICE_1 header without BYTEPIX means 4, whatever ZBITPIX says: writers
    // long left the card out and coded 32-bit samples.
    if (bytepix) {
        // An explicit BYTEPIX overrides the ZBITPIX default for any algorithm. Without one, a
        // RICE_1 image with ZBITPIX=16 moves from 2 to 4.
        m.bytepix = *bytepix;
    } else if (m.algorithm == zimage::CompressionAlgorithm::RICE_1) {
        m.bytepix = 4;
    }
    m.smooth = parse_hcompress_smooth(cards);
    // 5. table geometry and heap
    m.naxis1 = required_int(cards, "NAXIS1", "BINTABLE missing NAXIS1");
    m.naxis2 = required_int(cards, "NAXIS2", "BINTABLE missing NAXIS2");
    // Both signs are checked before the casts to unsigned below, where a negative size would turn
    // into a huge one.
    if (m.naxis1 < 0) throw ValueError("ZIMAGE BINTABLE has negative NAXIS1=" + std::to_string(m.naxis1));
    if (m.naxis2 < 0) throw ValueError("ZIMAGE BINTABLE has negative NAXIS2=" + std::to_string(m.naxis2));
    const uint64_t table_bytes = common::checked_mul(static_cast<uint64_t>(m.naxis1),
                                                     static_cast<uint64_t>(m.naxis2), "ZIMAGE BINTABLE size");
    // The product fits 64 unsigned bits by now, but heap_offset is signed and must be able to hold
    // it.
    if (table_bytes > static_cast<uint64_t>(INT64_MAX)) throw ValueError("ZIMAGE BINTABLE size: size overflows 64 bits");
    if (auto theap = common::parse_keyword(cards, "THEAP")) {
        m.heap_offset = *theap < 0 ? 0 : *theap;
    } else {
        // Without THEAP the heap follows the rows directly: 24-byte rows times 50 rows put it at
        // 1200.
        m.heap_offset = static_cast<int64_t>(table_bytes);
    }
    const int64_t pcount = common::parse_keyword(cards, "PCOUNT").value_or(0);
    // PCOUNT counts from the end of the rows, not from THEAP, so any gap before the heap is part
    // of it. With 1200 table bytes, PCOUNT=5000 and THEAP=1300, the heap ends at 6200 and holds
    // 4900 bytes.
    m.heap_end = common::checked_add(table_bytes, pcount > 0 ? static_cast<uint64_t>(pcount) : 0,
                                     "ZIMAGE BINTABLE heap size");
    // 6. columns
    m.columns = find_data_columns(cards);
    // 7. quantization
    if (zbitpix < 0) m.quant = build_quant_context(cards, m.columns);
    // 8. tile grid
    m.tile_shape = parse_tile_shape(cards, m.dims, m.dims.size());
    const size_t naxis = m.dims.size();
    for (size_t i = 0; i < naxis; ++i) {
        // A zero tile extent is tolerated only on an axis without pixels, where there is nothing
        // to divide into tiles.
        if (m.tile_shape[i] != 0 || m.dims[i] == 0) continue;
        const uint64_t n = naxis - i;  // FITS axis number
        // Read again for the message, because tile_shape holds 0 for negative values as well.
        const int64_t given = common::parse_keyword(cards, key_n("ZTILE", n)).value_or(0);
        throw ValueError("ZTILE" + std::to_string(n) + "=" + std::to_string(given) + " must be > 0 for an axis of " +
                         std::to_string(m.dims[i]) + " pixels (ZNAXIS" + std::to_string(n) + ")");
    }
    const uint64_t n_tiles = compute_n_tiles(m.dims, m.tile_shape);
    // Each tile has one table row. Dims {50, 100} with tiles {1, 100} need NAXIS2=50, and an image
    // with an empty axis needs NAXIS2=0.
    if (static_cast<uint64_t>(m.naxis2) != n_tiles) {
        throw ValueError("ZIMAGE row count NAXIS2=" + std::to_string(m.naxis2) + " disagrees with tile count " +
                         std::to_string(n_tiles));
    }
    // 9. scaling and null value
    std::tie(m.bscale, m.bzero) = hdu_image::parse_bscale_bzero(cards);
    // The header-wide null value, left empty when the card is absent. It is separate from the
    // ZBLANK column, which gives a value per tile.
    m.zblank = common::parse_keyword(cards, "ZBLANK");
    return m;
}

}  // namespace hdu_image_compressed
