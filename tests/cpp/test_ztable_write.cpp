// Kernel tests of the compressed-table writers' pure parts: the encoded
// rows the pending buffer holds (split and put back in order), the
// tile-aligned drain count, and the variable-length tile layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/endian.h"
#include "hdu_table_compressed/encoded_rows.h"
#include "hdu_table_compressed/pending.h"
#include "hdu_table_compressed/tile_encode.h"
#include "zimage/gzip.h"

using namespace hdu_table_compressed;

namespace {

hdu_table::columns::Column col(char letter, uint64_t width, std::optional<char> var = std::nullopt) {
    hdu_table::columns::Column c;
    c.name = std::string(1, letter);
    c.letter = letter;
    c.width = width;
    c.var_kind = var;
    return c;
}

// Rows first..first+n-1: a 2-byte fixed column holding the row number and
// a variable-length B column whose row r has r % 3 bytes of value r.
EncodedRows rows(uint8_t first, uint8_t n) {
    EncodedRows e;
    e.rows = n;
    e.columns.resize(2);
    for (uint8_t r = first; r < first + n; ++r) {
        e.columns[0].bytes.insert(e.columns[0].bytes.end(), {0, r});
        for (int k = 0; k < r % 3; ++k) e.columns[1].bytes.push_back(r);
        e.columns[1].counts.push_back(r % 3);
        e.columns[1].ends.push_back(e.columns[1].bytes.size());
    }
    return e;
}

const std::vector<hdu_table::columns::Column> kCols = {col('I', 2), col('B', 8, 'P')};

void expect_same(const EncodedRows& a, const EncodedRows& b) {
    ASSERT_EQ(a.rows, b.rows);
    for (size_t c = 0; c < 2; ++c) {
        EXPECT_EQ(a.columns[c].bytes, b.columns[c].bytes) << c;
        EXPECT_EQ(a.columns[c].counts, b.columns[c].counts) << c;
        EXPECT_EQ(a.columns[c].ends, b.columns[c].ends) << c;
    }
}

}  // namespace

TEST(EncodedRows, AppendTakeAndPutBackKeepRowOrder) {
    for (uint8_t k : {0, 1, 4, 7, 9, 20}) {
        EncodedRows buf = rows(0, 4);
        buf.append(rows(4, 5), kCols);
        expect_same(buf, rows(0, 9));
        EncodedRows front = buf.take_front(k, kCols);
        const uint8_t taken = std::min<uint8_t>(k, 9);
        expect_same(front, rows(0, taken));
        expect_same(buf, rows(taken, 9 - taken));
        if (buf.rows > 0) {
            EXPECT_EQ(buf.cell(1, 0).size(), taken % 3u);
        }
        buf.put_back(std::move(front), kCols);
        expect_same(buf, rows(0, 9));
    }
}

TEST(AppendingDrain, CompletesThePartialTileThenWholeTiles) {
    struct Case {
        uint64_t on_disk, z, buffered, want;
    };
    for (const Case& c : std::vector<Case>{{10, 4, 7, 6},   // 2 complete tile 2, one whole tile, 1 stays
                                           {10, 4, 1, 0},   // cannot complete the tile
                                           {10, 4, 2, 2},
                                           {8, 4, 3, 0},    // full last tile, less than a tile buffered
                                           {8, 4, 5, 4},
                                           {0, 4, 9, 8},
                                           {5, 0, 9, 0}}) {
        EXPECT_EQ(aligned_drain_rows(c.on_disk, c.z, c.buffered), c.want) << c.on_disk << " " << c.buffered;
    }
}

TEST(VarTileEncode, CellsFirstThenTheDualDescriptorBlob) {
    // Three rows of a 1PJ column with 2, 0 and 5 elements.
    const auto c = col('J', 8, 'P');
    std::vector<uint8_t> a(8, 1), b(20, 2);
    std::vector<uint8_t> originals(24);
    common::store_be32(originals.data(), 2);
    common::store_be32(originals.data() + 16, 5);
    common::store_be32(originals.data() + 20, 8);
    const std::vector<VarCell> cells = {{a, 2, false}, {{}, 0, false}, {b, 5, false}};
    HeapBuilder heap;
    heap.cursor = 100;
    const BlobPlace p = place_var_tile(c, zimage::CompressionAlgorithm::GZIP_1, std::nullopt, originals, cells, heap);
    ASSERT_EQ(heap.pieces.size(), 3u);
    EXPECT_EQ(heap.pieces[0].offset, 100u);
    EXPECT_EQ(p.offset, heap.pieces[2].offset);
    EXPECT_EQ(p.length, heap.pieces[2].bytes.size());
    const std::vector<uint8_t> dual = zimage::gzip::gzip_decompress(heap.pieces[2].bytes, 3 * 24);
    EXPECT_TRUE(std::equal(originals.begin(), originals.end(), dual.begin()));
    const uint8_t* pairs = dual.data() + 24;
    EXPECT_EQ(common::load_be64(pairs), heap.pieces[0].bytes.size());
    EXPECT_EQ(common::load_be64(pairs + 8), 100u);
    EXPECT_EQ(common::load_be64(pairs + 16), 0u);  // the empty cell: (0, 0), no blob
    EXPECT_EQ(common::load_be64(pairs + 24), 0u);
    EXPECT_EQ(common::load_be64(pairs + 40), heap.pieces[1].offset);
    // 8 bytes of ones do not shrink under gzip: stored raw.
    EXPECT_EQ(heap.pieces[0].bytes, a);
}
