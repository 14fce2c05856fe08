/*
 * Rebuilds the image one line at a time from decoded tiles and feeds the big-endian bytes to a
 * running ones'-complement sum, so the whole image is never held in memory. The add functions take
 * the mutation guard, sum the pixels, then open a header transaction and write the sums as cards.
 * The verify functions take a header snapshot, repeat the sum and compare; they return no value
 * when the header holds nothing to check against.
 */
#include "hdu_image_compressed/checksum.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "checksum/cards.h"
#include "checksum/checksum_hdu.h"
#include "checksum/encoding.h"
#include "checksum/restored_header.h"
#include "checksum/stream.h"
#include "common/byteswap.h"
#include "common/checked.h"
#include "common/errors.h"
#include "common/keywords.h"
#include "common/storage.h"
#include "hdu_image_compressed/geometry.h"
#include "header/builders.h"
#include "header/transaction.h"

namespace hdu_image_compressed::checksum {

namespace {

using common::ValueError;

// Bytes per pixel. The sign of ZBITPIX only tells float from integer, so 32 and -32 share a width.
// Other values throw here, before the width enters a size calculation.
uint32_t pixel_width(int32_t zbitpix) {
    switch (zbitpix) {
        case 8: return 1;
        case 16: return 2;
        case 32: case -32: return 4;
        case 64: case -64: return 8;
        default: throw ValueError("compressed checksum: unsupported ZBITPIX " + std::to_string(zbitpix));
    }
}

constexpr const char* kZhecksumComment = "checksum of equivalent uncompressed HDU";

}  // namespace

// The seed lets header and data be summed in one pass: compressed_verify_checksum passes the
// header sum, the other callers pass 0.
uint32_t stream_uncompressed_image_be_checksum(const CompressedImageHDU& hdu, uint32_t seed) {
    common::check_not_tainted(hdu.files().taint);
    const SharedMeta meta = hdu.meta();
    const uint32_t width = pixel_width(meta->zbitpix);
    // Must come before naxis - 1 below, which would wrap around for an empty dims.
    if (meta->dims.empty()) throw ValueError("compressed HDU has ZNAXIS=0 (no image data)");
    const auto& dims = meta->dims;
    const auto& tshape = meta->tile_shape;
    const size_t naxis = dims.size();
    const size_t last = naxis - 1;
    ::checksum::ChecksumStream stream(seed);
    uint64_t pixels = 1;
    for (uint64_t d : dims) pixels = common::sat_mul(pixels, d);

    // An axis of length 0 makes the product 0: no tile is decoded, the padding is 0 too, and the
    // result is that of the seed alone.
    if (pixels != 0) {
        std::array<uint64_t, MAX_NAXIS> grid{};  // tiles along each axis
        for (size_t i = 0; i < naxis; ++i) grid[i] = tiles_along(dims[i], tshape[i]);
        const uint64_t tiles_x = grid[last];
        // One image line at a time; a line longer than memory is a damaged ZNAXIS1.
        static const uint64_t memory = common::physical_memory_bytes();
        const uint64_t line_bytes = common::checked_mul(dims[last], width, "compressed checksum: line size");
        if (memory != 0 && line_bytes > memory)
            throw ValueError("compressed checksum: an image line of " + std::to_string(line_bytes) +
                             " bytes is more than this machine's memory; ZNAXIS1 is damaged");
        std::vector<uint8_t> line(static_cast<size_t>(line_bytes));
        std::vector<cache::SharedBytes> band(static_cast<size_t>(tiles_x));
        std::vector<TileBox> boxes(static_cast<size_t>(tiles_x));
        std::array<uint64_t, MAX_NAXIS> pos{}, band_key{};
        // band_key starts as all zeros, which is also the key of the first line, so without this
        // flag the first tiles would not be loaded.
        bool have_band = false;
        uint64_t lines = 1;
        for (size_t i = 0; i < last; ++i) lines *= dims[i];
        for (uint64_t l = 0; l < lines; ++l) {
            std::array<uint64_t, MAX_NAXIS> key{};
            // Lines with equal keys cut through the same tiles: with a tile length of 10,
            // positions 20 to 29 all give 2.
            for (size_t i = 0; i < last; ++i) key[i] = pos[i] / tshape[i];
            if (!have_band || key != band_key) {
                // Row-major number of the band. For grid {2, 3, 4} and key {1, 2}, base is 1 * 3 +
                // 2 = 5, and the line crosses tiles 20 to 23.
                uint64_t base = 0;
                for (size_t i = 0; i < last; ++i) base = base * grid[i] + key[i];
                for (uint64_t j = 0; j < tiles_x; ++j) {
                    const uint64_t t = base * tiles_x + j;
                    boxes[j] = tile_origin_and_shape(t, dims, tshape);
                    // The handles stay in band until the key changes, so the following lines copy
                    // from them without asking the cache again.
                    band[j] = get_or_decode_tile(*hdu.tile_cache(), hdu.files().storage, hdu.files().taint, *meta,
                                                 *hdu.offsets(), t,
                                                 std::span<const uint64_t>(boxes[j].extent.data(), naxis));
                }
                band_key = key;
                have_band = true;
            }
            for (uint64_t j = 0; j < tiles_x; ++j) {
                const TileBox& b = boxes[j];
                uint64_t row = 0;  // the line's row inside the tile, C order over its slow axes
                // Uses the tile's own extent, not the nominal tile shape. With slow extents {4,
                // 10} and offsets {1, 3}, row is 1 * 10 + 3 = 13; a run of 100 bytes then starts
                // at byte 1300.
                for (size_t i = 0; i < last; ++i) row = row * b.extent[i] + (pos[i] - b.origin[i]);
                const uint64_t run = b.extent[last] * width;
                std::memcpy(line.data() + b.origin[last] * width, band[j]->data() + row * run, static_cast<size_t>(run));
            }
            // Swapped in the line buffer after the copy, because the tile bytes are shared with
            // the cache and must stay as decoded.
            if (width > 1) common::byteswap_in_place(line.data(), line.size(), width);
            stream.feed(line.data(), line.size());
            // Steps pos like an odometer, the last slow axis fastest: with slow dims {2, 3}, {0,
            // 2} becomes {1, 0}. A one-dimensional image has no slow axis and a single line.
            for (size_t i = last; i-- > 0;) {
                if (++pos[i] < dims[i]) break;
                pos[i] = 0;
            }
        }
    }
    const uint64_t size = common::sat_mul(pixels, width);
    // 5000 bytes leave 2120 in the last block, so 760 zeros follow. The outer remainder turns a
    // full 2880 into 0 when the data already ends on a block.
    const uint64_t pad = (2880 - size % 2880) % 2880;
    static const std::array<uint8_t, 2880> zeros{};
    stream.feed(zeros.data(), static_cast<size_t>(pad));
    return stream.finish();
}

// Stores the sum as decimal text in ZDATASUM, which compressed_verify_datasum parses back. No
// other checksum card is recomputed here.
void compressed_add_datasum(const CompressedImageHDU& hdu) {
    const auto h = header::HeaderHandles::of(hdu);
    header::MutationGuard mutation = header::lock_mutation(h.files);
    const uint32_t d = stream_uncompressed_image_be_checksum(hdu, 0);
    header::HeaderTransaction tx(h, mutation);
    tx.write_and_commit(header::edit_with_reserved_room(tx.cards(), [&](common::Cards& c) {
        ::checksum::set_or_insert_string_card(c, "ZDATASUM", std::to_string(d), "data unit checksum");
    }));
}

void compressed_add_checksum(const CompressedImageHDU& hdu) {
    const auto h = header::HeaderHandles::of(hdu);
    header::MutationGuard mutation = header::lock_mutation(h.files);
    const uint32_t d = stream_uncompressed_image_be_checksum(hdu, 0);
    const common::Cards snap = hdu.header_snapshot();
    const std::string dtext = std::to_string(d);
    const bool table_datasum = common::parse_string_keyword(snap, "DATASUM").has_value();
    const bool table_checksum = common::parse_string_keyword(snap, "CHECKSUM").has_value();
    // Only the header is edited below, so one sum of the table's data serves both cards. The pass
    // is skipped when neither card is present.
    const uint32_t table_sum =
        (table_datasum || table_checksum) ? ::checksum::stream_data_section_checksum(hdu, 0) : 0;

    header::HeaderTransaction tx(h, mutation);
    // ZDATASUM and the placeholder go in before the layout, so that the final ZHECKSUM only
    // replaces text in a card that already has its place.
    common::Cards next = header::edit_with_reserved_room(tx.cards(), [&](common::Cards& c) {
        // So that unpackers keep the sums on the image they restore.
        ::checksum::add_original_extension_cards(c);
        ::checksum::set_or_insert_string_card(c, "ZDATASUM", dtext, "checksum of uncompressed data");
        ::checksum::set_or_insert_string_card(c, "ZHECKSUM", "0000000000000000", kZhecksumComment);
        if (table_datasum) c = ::checksum::cards_with_datasum(c, table_sum, "DATASUM");
        // Provisional: it is computed again once ZHECKSUM has its final text. DATASUM depends on
        // the data alone and is final here.
        if (table_checksum) c = ::checksum::cards_with_checksum(c, table_sum, "CHECKSUM");
    });
    // Both checksums cover the header as it goes to disk: lay it out over its
    // blocks first. ZHECKSUM is summed over the header an unpacker restores,
    // which holds this very card as CHECKSUM: with the placeholder of the same
    // width in place, then the text. The table's CHECKSUM covers ZHECKSUM, so
    // it comes last.
    next = header::fit_cards_to_blocks(std::move(next), tx.reserved_blocks());
    const common::Cards restored = ::checksum::restored_image_header(next, common::blocks_for_cards(next.size()));
    // Ones'-complement addition gives the same total in either order, so adding d here matches the
    // verifier, which starts from the header sum and streams the pixels.
    const uint32_t total = ::checksum::ones_complement_add(::checksum::header_sum(restored), d);
    ::checksum::set_or_insert_string_card(next, "ZHECKSUM", ::checksum::encode_checksum_ascii(total, true),
                                          kZhecksumComment);
    if (table_checksum) next = ::checksum::cards_with_checksum(next, table_sum, "CHECKSUM");
    tx.write_and_commit(std::move(next));
}

// A missing ZDATASUM and one that does not parse both give no value; false means that the pixels
// really sum to something else.
std::optional<bool> compressed_verify_datasum(const CompressedImageHDU& hdu) {
    const common::Cards snap = hdu.header_snapshot();
    const auto text = common::parse_string_keyword(snap, "ZDATASUM");
    if (!text) return std::nullopt;
    const auto want = ::checksum::parse_datasum(*text);
    if (!want) return std::nullopt;
    return stream_uncompressed_image_be_checksum(hdu, 0) == *want;
}

// Without ZHECKSUM there is nothing to check, but ZHECKSUM without ZDATASUM counts as a failure.
std::optional<bool> compressed_verify_checksum(const CompressedImageHDU& hdu) {
    const common::Cards snap = hdu.header_snapshot();
    if (!common::parse_string_keyword(snap, "ZHECKSUM")) return std::nullopt;
    if (!common::parse_string_keyword(snap, "ZDATASUM")) return false;
    const uint32_t hs = ::checksum::header_sum(::checksum::restored_image_header(snap, hdu.offsets()->hb()));
    // A sum plus its complement is all ones, as in 0x00000005 + 0xFFFFFFFA, so this is the total
    // of a header and data that match their checksum.
    return stream_uncompressed_image_be_checksum(hdu, hs) == 0xFFFFFFFFu;
}

}  // namespace hdu_image_compressed::checksum
