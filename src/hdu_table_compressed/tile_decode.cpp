#include "hdu_table_compressed/tile_decode.h"

#include "common/byteswap.h"
#include "common/checked.h"
#include "common/errors.h"
#include "zimage/gzip.h"
#include "zimage/rice.h"

namespace hdu_table_compressed {

namespace {

using common::ValueError;
using hdu_table::columns::Column;
using zimage::CompressionAlgorithm;

constexpr uint32_t kRiceBlockSize = 32;

bool rice_letter(char c) { return c == 'B' || c == 'I' || c == 'J'; }

std::string letter_text(char c) { return std::string(1, c); }

// The codec's native-order output back to big-endian units of `size`.
void to_big_endian(std::vector<uint8_t>& v, uint64_t size) {
    if (size > 1) common::byteswap_in_place(v.data(), v.size(), static_cast<size_t>(size));
}

std::vector<uint8_t> decode_rice_be(std::span<const uint8_t> blob, uint64_t count, uint64_t size) {
    auto out = zimage::rice::decode_rice(blob, count, static_cast<uint32_t>(size), kRiceBlockSize,
                                         static_cast<int32_t>(8 * size));
    to_big_endian(out, size);
    return out;
}

}  // namespace

uint64_t max_decoded_bytes(CompressionAlgorithm code, uint64_t blob_len, uint64_t elem_size) {
    if (code == CompressionAlgorithm::RICE_1)
        return common::sat_mul(common::sat_mul(blob_len, 3), common::sat_mul(kRiceBlockSize, elem_size));
    return common::sat_add(common::sat_mul(blob_len, 1032), 258);
}

SlabShape slab_shape(const Column& c, uint64_t rows) {
    switch (c.letter) {
        case 'A': case 'B': case 'L': return {1, common::checked_mul(rows, c.repeat, "compressed table slab size")};
        case 'C': case 'M': case 'X': return {1, common::checked_mul(rows, c.width, "compressed table slab size")};
        case 'I': return {2, common::checked_mul(rows, c.repeat, "compressed table slab size")};
        case 'E': case 'J': return {4, common::checked_mul(rows, c.repeat, "compressed table slab size")};
        case 'D': case 'K': return {8, common::checked_mul(rows, c.repeat, "compressed table slab size")};
        default:
            throw ValueError("column '" + c.name + "': TFORM letter '" + letter_text(c.letter) +
                             "' has no fixed element width");
    }
}

std::vector<uint8_t> decompress_column_slab(CompressionAlgorithm code, std::span<const uint8_t> blob, const Column& c,
                                            uint64_t rows, std::vector<uint8_t>* scratch) {
    const SlabShape s = slab_shape(c, rows);
    switch (code) {
        case CompressionAlgorithm::GZIP_1:
            // GZIP_1 keeps the stored byte order: no swap either way.
            return zimage::gzip::gzip_decompress(blob, common::checked_mul(s.count, s.elem_size, "slab size"));
        case CompressionAlgorithm::GZIP_2:
            return zimage::gzip::decode_gzip2_big_endian(blob, s.count, static_cast<uint32_t>(s.elem_size), scratch);
        case CompressionAlgorithm::RICE_1:
            if (!rice_letter(c.letter))
                throw ValueError("column '" + c.name + "' has TFORM letter '" + letter_text(c.letter) +
                                 "' with ZCTYP=RICE_1; table compressors write RICE_1 only for B, I and J "
                                 "columns, so the file is malformed or was written by a non-conforming tool");
            return decode_rice_be(blob, s.count, s.elem_size);
        default:
            throw common::InternalError("compressed table: image-only algorithm reached the column decoder");
    }
}

std::vector<uint8_t> decompress_vla_cell(CompressionAlgorithm code, std::span<const uint8_t> blob, const Column& c,
                                         uint64_t nelem) {
    const auto size = hdu_table::columns::bytes_per_element(c.letter);
    if (!size || c.letter == 'X')
        throw ValueError("column '" + c.name + "': unsupported VLA inner letter '" + letter_text(c.letter) + "'");
    const uint64_t raw = common::checked_mul(nelem, *size, "VLA cell size");
    switch (code) {
        case CompressionAlgorithm::GZIP_1:
            return zimage::gzip::gzip_decompress(blob, raw);
        case CompressionAlgorithm::GZIP_2:
            return zimage::gzip::decode_gzip2_big_endian(blob, nelem, static_cast<uint32_t>(*size));
        case CompressionAlgorithm::RICE_1:
            if (!rice_letter(c.letter))
                throw ValueError("VLA column '" + c.name + "' with inner letter '" + letter_text(c.letter) +
                                 "' + ZCTYP=RICE_1: table compressors write RICE_1 only for B, I and J inner types");
            return decode_rice_be(blob, nelem, *size);
        default:
            throw common::InternalError("compressed table: image-only algorithm reached the cell decoder");
    }
}

std::vector<uint8_t> gzip_decompress_bytes(std::span<const uint8_t> blob, uint64_t expected) {
    try {
        return zimage::gzip::gzip_decompress(blob, expected);
    } catch (const ValueError& e) {
        throw ValueError(std::string("GZIP decompress (VLA descriptor blob): ") + e.what());
    }
}

}  // namespace hdu_table_compressed
