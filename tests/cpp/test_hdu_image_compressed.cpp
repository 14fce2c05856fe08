// Compressed image read side: metadata parse, tile geometry, tile fetch
// and decode through the tile cache, on headers and data units built here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/storage.h"
#include "hdu_image_compressed/dequantize.h"
#include "hdu_image_compressed/geometry.h"
#include "hdu_image_compressed/image_read.h"
#include "hdu_image_compressed/meta.h"
#include "hdu_image_compressed/tile_read.h"
#include "zimage/gzip.h"
#include "zimage/tile_codec.h"
#include "test_expect.h"

namespace {

namespace hic = hdu_image_compressed;
using common::Cards;

// Builds a full 80-column card. Quoted strings start right after "= ", and other values are
// right-justified to column 30. The value must not be empty, since its first character is looked
// at; text beyond column 80 is cut.
std::string kv(const std::string& key, const std::string& value) {
    std::string c = key;
    c.resize(8, ' ');
    c += "= ";
    std::string v = value;
    if (v.size() < 20 && v.front() != '\'') v = std::string(20 - v.size(), ' ') + v;
    c += v;
    c.resize(80, ' ');
    return c;
}
std::string kv(const std::string& key, int64_t v) { return kv(key, std::to_string(v)); }
// The text is quoted as given: it is not padded to 8 characters, and a quote inside it is not
// doubled.
std::string ks(const std::string& key, const std::string& v) { return kv(key, "'" + v + "'"); }

// A 2-D 16-bit RICE image of ny x nx pixels with the given Z-cards added.
Cards image_cards(int64_t nx, int64_t ny, int64_t naxis2, const Cards& extra = {}) {
    // The row count is a parameter of its own, so a test can make it disagree with the tile count
    // that nx, ny and the tile size imply. A row is 8 bytes, one P descriptor.
    Cards c = {ks("XTENSION", "BINTABLE"), kv("BITPIX", 8),     kv("NAXIS", 2),
               kv("NAXIS1", 8),           kv("NAXIS2", naxis2), kv("PCOUNT", 0),
               kv("GCOUNT", 1),           kv("TFIELDS", 1),     ks("TTYPE1", "COMPRESSED_DATA"),
               ks("TFORM1", "1PB(10)"),   kv("ZIMAGE", "T"),    ks("ZCMPTYPE", "RICE_1"),
               kv("ZBITPIX", 16),         kv("ZNAXIS", 2),      kv("ZNAXIS1", nx),
               kv("ZNAXIS2", ny)};
    // Extra cards go behind the fixed ones and before END. They are added, not substituted, so
    // tests that need a different value for a fixed card rewrite it in the returned list.
    c.insert(c.end(), extra.begin(), extra.end());
    c.push_back("END");
    return c;
}

// ---- metadata ---------------------------------------------------------------

TEST(CompressedImageMeta, RowTilesWhenNoZtile) {
    auto m = hic::parse_compressed_image_meta(image_cards(200, 100, 100));
    // ZNAXIS1 is the fastest axis and comes last. Without ZTILE cards a tile is one full row, so
    // 100 rows give 100 tiles, which must equal NAXIS2.
    EXPECT_EQ(m.dims, (std::vector<uint64_t>{100, 200}));
    EXPECT_EQ(m.tile_shape, (std::vector<uint64_t>{1, 200}));
    EXPECT_EQ(m.n_tiles(), 100u);
    EXPECT_EQ(m.bytepix, 4u);  // RICE_1 without BYTEPIX: 4 whatever ZBITPIX says
    EXPECT_EQ(m.blocksize, 32u);
    // With no THEAP card the heap starts right behind the table: 8 bytes * 100 rows.
    EXPECT_EQ(m.heap_offset, 800);
    EXPECT_FALSE(m.quant);
}

TEST(CompressedImageMeta, ZeroOrNegativeZtileOnANonEmptyAxisIsRefused) {
    // The message quotes the FITS axis number and its length, so axis 1 is the fast one although
    // it comes last in dims.
    expect_error<common::ValueError>(
        [] { hic::parse_compressed_image_meta(image_cards(10, 10, 0, {kv("ZTILE1", 0), kv("ZTILE2", 5)})); },
        "ZTILE1=0 must be > 0 for an axis of 10 pixels (ZNAXIS1)");
    expect_error<common::ValueError>(
        [] { hic::parse_compressed_image_meta(image_cards(10, 10, 0, {kv("ZTILE1", 10), kv("ZTILE2", -3)})); },
        "ZTILE2=-3 must be > 0 for an axis of 10 pixels (ZNAXIS2)");
}

TEST(CompressedImageMeta, ZeroLengthAxisHasNoTiles) {
    // An image with an empty axis is valid and agrees with a table of 0 rows. The default tile of
    // one row must not be turned into a tile count of 1.
    auto m = hic::parse_compressed_image_meta(image_cards(10, 0, 0));
    EXPECT_EQ(m.n_tiles(), 0u);
    EXPECT_EQ(m.dims, (std::vector<uint64_t>{0, 10}));
}

TEST(CompressedImageMeta, MoreThanEightAxesIsAValueErrorAtParse) {
    Cards c = image_cards(2, 2, 1, {});
    // The two blanks in the prefix keep ZNAXIS1 and ZNAXIS2 from matching. There are no cards for
    // the further axes, so the message about the limit also shows that the count is checked first.
    for (auto& card : c)
        if (card.starts_with("ZNAXIS  ")) card = kv("ZNAXIS", 9);
    expect_error<common::ValueError>([&] { hic::parse_compressed_image_meta(c); },
                                     "compressed image HDU has ZNAXIS=9; at most MAX_NAXIS=8 axes are supported");
    // A huge count is refused before any per-axis walk.
    for (auto& card : c)
        if (card.starts_with("ZNAXIS  ")) card = kv("ZNAXIS", 4000000000000LL);
    EXPECT_THROW(hic::parse_compressed_image_meta(c), common::ValueError);
}

TEST(CompressedImageMeta, RowCountMustMatchTileCount) {
    // A 10 x 10 image in row tiles needs 10 rows, one per tile, and the table says 3.
    expect_error<common::ValueError>([] { hic::parse_compressed_image_meta(image_cards(10, 10, 3)); },
                                     "ZIMAGE row count NAXIS2=3 disagrees with tile count 10");
}

TEST(CompressedImageMeta, ZnameWalkStopsAtTheFirstGap) {
    // ZNAME2 is absent, so the walk ends after the first pair.
    auto m = hic::parse_compressed_image_meta(image_cards(
        10, 10, 10, {ks("ZNAME1", "BLOCKSIZE"), kv("ZVAL1", 16), ks("ZNAME3", "BYTEPIX"), kv("ZVAL3", 1)}));
    EXPECT_EQ(m.blocksize, 16u);
    EXPECT_EQ(m.bytepix, 4u);  // ZNAME3 is never reached: the RICE_1 default
}

TEST(CompressedImageMeta, NameCaseRules) {
    Cards c = image_cards(10, 10, 10,
                          {ks("ZNAME1", "blocksize"), kv("ZVAL1", 16), ks("ZNAME2", "smooth"), kv("ZVAL2", 1)});
    auto m = hic::parse_compressed_image_meta(c);
    // Parameter names differ in how they treat case: a lower-case "blocksize" is ignored and the
    // default of 32 stays, while a lower-case "smooth" is recognised.
    EXPECT_EQ(m.blocksize, 32u);
    EXPECT_TRUE(m.smooth);
}

// A quantized float header with ZSCALE/ZZERO columns.
Cards float_cards(const Cards& extra) {
    // A row is 24 bytes: an 8-byte P descriptor, then ZSCALE at byte 8 and ZZERO at byte 16, both
    // doubles. Two rows of 4 pixels make two row tiles, matching NAXIS2.
    Cards c = {ks("XTENSION", "BINTABLE"), kv("BITPIX", 8),      kv("NAXIS", 2),
               kv("NAXIS1", 24),          kv("NAXIS2", 2),      kv("PCOUNT", 0),
               kv("GCOUNT", 1),           kv("TFIELDS", 3),     ks("TTYPE1", "COMPRESSED_DATA"),
               ks("TFORM1", "1PB"),       ks("TTYPE2", "ZSCALE"), ks("TFORM2", "1D"),
               ks("TTYPE3", "ZZERO"),     ks("TFORM3", "1D"),   kv("ZIMAGE", "T"),
               ks("ZCMPTYPE", "RICE_1"),  kv("ZBITPIX", -32),   kv("ZNAXIS", 2),
               kv("ZNAXIS1", 4),          kv("ZNAXIS2", 2)};
    c.insert(c.end(), extra.begin(), extra.end());
    c.push_back("END");
    return c;
}

TEST(CompressedImageMeta, DitherSeedAndMethod) {
    // A seed of 0 is raised to 1, the same value as when ZDITHER0 is absent. Others are kept
    // unchanged up to 9379 here.
    for (auto [seed, want] : std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {1, 1}, {2, 2}, {9379, 9379}}) {
        auto m = hic::parse_compressed_image_meta(float_cards({kv("ZDITHER0", seed), ks("ZQUANTIZ", "SUBTRACTIVE_DITHER_2")}));
        ASSERT_TRUE(m.quant);
        EXPECT_EQ(m.quant->seed, want);
        EXPECT_EQ(m.quant->method, hic::DitherMethod::SUBTRACTIVE_DITHER_2);
        EXPECT_EQ(m.quant->zscale_offset, 8u);
        EXPECT_EQ(m.quant->zzero_offset, 16u);
    }
    EXPECT_EQ(hic::parse_compressed_image_meta(float_cards({})).quant->seed, 1);
    // NONE switches quantization off even though the ZSCALE and ZZERO columns are there. The
    // method names are compared with case, so the lower-case form below is an error and not a
    // silent fallback.
    EXPECT_FALSE(hic::parse_compressed_image_meta(float_cards({ks("ZQUANTIZ", "NONE")})).quant);
    expect_error<common::ValueError>(
        [] { hic::parse_compressed_image_meta(float_cards({ks("ZQUANTIZ", "subtractive_dither_1")})); },
        "unsupported ZQUANTIZ 'subtractive_dither_1'");
}

TEST(CompressedImageMeta, DescriptorColumns) {
    Cards c = image_cards(10, 10, 10);
    for (auto& card : c)
        if (card.starts_with("TFORM1")) card = ks("TFORM1", "1QI");
    auto m = hic::parse_compressed_image_meta(c);
    EXPECT_EQ(m.columns.compressed->kind, 'Q');
    EXPECT_EQ(m.columns.compressed->elem_width, 2u);
    // Column names are matched with case, so the lower-case name leaves the table without its
    // required column.
    for (auto& card : c)
        if (card.starts_with("TTYPE1")) card = ks("TTYPE1", "compressed_data");
    expect_error<common::ValueError>([&] { hic::parse_compressed_image_meta(c); },
                                     "ZIMAGE BINTABLE missing COMPRESSED_DATA column");
}

TEST(CompressedImageMeta, HeapStartAndEnd) {
    auto m = hic::parse_compressed_image_meta(image_cards(10, 10, 10, {kv("THEAP", -5)}));
    // A negative THEAP is clamped to 0, so later sums of heap offsets cannot start before the data
    // unit.
    EXPECT_EQ(m.heap_offset, 0);
    m = hic::parse_compressed_image_meta(image_cards(10, 10, 10, {kv("THEAP", 1000)}));
    // A heap start beyond the end is accepted by the parse. heap_end is worked out from the table
    // size alone, 8 * 10 + 0 = 80, and it is the limit that descriptors are checked against when a
    // tile is fetched.
    EXPECT_EQ(m.heap_offset, 1000);
    EXPECT_EQ(m.heap_end, 80u);  // PCOUNT 0
}

TEST(CompressedImageMeta, ZblankColumnAndKeyword) {
    Cards c = float_cards({kv("ZBLANK", -2147483648LL)});
    for (auto& card : c)
        if (card.starts_with("TFIELDS")) card = kv("TFIELDS", 4);
    // The new column has to go in before the last card, which is END. Its offset follows from the
    // widths of the columns before it: 8 + 8 + 8 = 24.
    c.insert(c.end() - 1, {ks("TTYPE4", "ZBLANK"), ks("TFORM4", "1J")});
    auto m = hic::parse_compressed_image_meta(c);
    ASSERT_TRUE(m.columns.zblank);
    EXPECT_EQ(m.columns.zblank->offset, 24u);
    EXPECT_EQ(m.columns.zblank->width, 4u);
    // The keyword is kept beside the column, so the presence of one does not hide the other.
    EXPECT_EQ(m.zblank, -2147483648LL);
}

// ---- geometry ---------------------------------------------------------------

TEST(CompressedImageGeometry, TileOriginAndExtent) {
    const std::vector<uint64_t> dims{10, 10}, tiles{4, 4};
    // Ten pixels in tiles of 4 give 3 tiles per axis, so tile 5 is row 1, column 2 of the grid.
    // Its origin is (4, 8), and its width is cut to 10 - 8 = 2 at the image edge.
    auto box = hic::tile_origin_and_shape(5, dims, tiles);
    EXPECT_EQ(box.origin[0], 4u);
    EXPECT_EQ(box.origin[1], 8u);
    EXPECT_EQ(box.extent[0], 4u);
    EXPECT_EQ(box.extent[1], 2u);
    // The box keeps its axes in arrays of MAX_NAXIS entries, so a ninth axis has to be refused.
    const std::vector<uint64_t> nine(9, 1);
    expect_error<common::ValueError>([&] { hic::tile_origin_and_shape(0, nine, nine); },
                                     "tile_origin_and_shape: image NAXIS=9 exceeds MAX_NAXIS=8");
}

TEST(CompressedImageGeometry, OverlappingRangeVisitsTouchedTilesInOrder) {
    const std::vector<uint64_t> dims{10, 10}, tiles{4, 4};
    const std::vector<hic::AxisSel> sel{{3, 1, 2, false}, {5, 1, 4, false}};  // rows 3-4, cols 5-8
    auto r = hic::OverlappingTileRange::make(dims, tiles, sel);
    // Rows 3-4 touch tile rows 0 and 1, and columns 5-8 touch tile columns 1 and 2. With 3 tiles
    // per grid row that gives 1, 2, 4 and 5: the range skips the tiles in between that the box
    // does not touch.
    ASSERT_EQ(r.total, 4u);
    EXPECT_EQ(r.tile_index(0), 1u);
    EXPECT_EQ(r.tile_index(1), 2u);
    EXPECT_EQ(r.tile_index(2), 4u);
    EXPECT_EQ(r.tile_index(3), 5u);
}

TEST(CompressedImageGeometry, AxisOverlap) {
    // Integer index inside and outside the tile.
    auto o = hic::axis_overlap(4, 4, hic::AxisSel{6, 1, 1, true});
    ASSERT_TRUE(o);
    // The tile covers 4 to 7, so index 6 is its element 2. Index 8 is the first one past the tile
    // and must give no overlap.
    EXPECT_EQ(o->tile_start, 2u);
    EXPECT_FALSE(hic::axis_overlap(4, 4, hic::AxisSel{8, 1, 1, true}));
    // Step 3 from 1: positions 1, 4, 7, 10 over a tile [4, 8): 4 and 7.
    o = hic::axis_overlap(4, 4, hic::AxisSel{1, 3, 4, false});
    ASSERT_TRUE(o);
    // tile_start counts from the tile's own origin: position 4 is its element 0. out_start is 1
    // because position 1, the first output element, belongs to the tile before.
    EXPECT_EQ(o->tile_start, 0u);
    EXPECT_EQ(o->step, 3u);
    EXPECT_EQ(o->count, 2u);
    EXPECT_EQ(o->out_start, 1u);
    // Step 5 from 0 jumps over the tile [1, 5).
    EXPECT_FALSE(hic::axis_overlap(1, 4, hic::AxisSel{0, 5, 2, false}));
}

// ---- tile fetch and decode ---------------------------------------------------

std::vector<uint8_t> be16(const std::vector<int16_t>& v) {
    // High byte first, as FITS stores integers: -7 becomes 0xFF 0xF9. The cast to unsigned keeps
    // the shift from working on a negative number.
    std::vector<uint8_t> out;
    for (int16_t x : v) {
        out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(x) >> 8));
        out.push_back(static_cast<uint8_t>(x));
    }
    return out;
}

// Overwrites four bytes in place. The vector is not grown, so at + 4 must not exceed its size.
void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void put_be64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// A 16-bit GZIP_1 image of two 2 x 3 tiles (dims 4 x 3), in a storage whose
// data unit starts at byte 2880.
struct Fixture {
    static constexpr uint64_t kDataStart = 2880;
    // Tests change meta and file directly to build a damaged or different layout. The two must be
    // kept in step by hand: descriptor width, naxis1, heap_offset and heap_end all describe the
    // bytes in file.
    hic::CompressedImageMeta meta;
    std::vector<uint8_t> file;
    std::vector<std::vector<int16_t>> tiles{{1, 2, 3, 4, 5, 6}, {-7, 8, -9, 10, 11, 12}};

    Fixture() {
        meta.dims = {4, 3};
        meta.tile_shape = {2, 3};
        meta.algorithm = zimage::CompressionAlgorithm::GZIP_1;
        meta.zbitpix = 16;
        meta.bytepix = 2;
        // Column offset 0 in the row, elements of 1 byte, 32-bit descriptors. A count in the
        // descriptor is therefore a number of bytes.
        meta.columns.compressed = hic::ZimageColumnInfo{0, 1, 'P'};
        meta.naxis1 = 8;
        meta.naxis2 = 2;
        meta.heap_offset = 16;
        // The zeros cover the header block and the table of two 8-byte descriptors; the blobs are
        // appended behind them as the heap.
        file.assign(kDataStart + 16, 0);
        for (size_t t = 0; t < tiles.size(); ++t) {
            auto blob = zimage::gzip::encode_gzip1(be16(tiles[t]), std::nullopt);
            // The heap offset must be taken before the blob is appended. It counts from the start
            // of the heap, so both the header and the 16 table bytes are subtracted, and the first
            // blob gets 0.
            const uint64_t at = file.size() - kDataStart - 16;
            // A P descriptor is the element count followed by the heap offset, both big-endian
            // 32-bit numbers.
            put_be32(file, kDataStart + 8 * t, static_cast<uint32_t>(blob.size()));
            put_be32(file, kDataStart + 8 * t + 4, static_cast<uint32_t>(at));
            file.insert(file.end(), blob.begin(), blob.end());
        }
        // Measured from the start of the data unit, not of the heap, so it includes the 16 table
        // bytes.
        meta.heap_end = file.size() - kDataStart;
    }
    // Wraps the bytes as they stand at the call, so tests edit file first and then ask for a
    // storage.
    common::SharedStorage storage() const {
        auto slot = std::make_shared<common::StorageSlot>();
        *slot->guarded.lock() = common::Storage::from_memory(file);
        return slot;
    }
    // The extent comes from the box and not from tile_shape, so an edge tile would be decoded at
    // its cut size. Decoded pixels are in native byte order, which is why they can be copied
    // straight into int16 values.
    std::vector<int16_t> decode(uint64_t t, hic::TileCache& cache, const common::Taint& taint,
                                const common::SharedStorage& s) const {
        auto box = hic::tile_origin_and_shape(t, meta.dims, meta.tile_shape);
        auto bytes = hic::get_or_decode_tile(cache, s, taint, meta, *common::new_offsets(0, 1, kDataStart), t,
                                             std::span<const uint64_t>(box.extent.data(), box.naxis));
        std::vector<int16_t> v(bytes->size() / 2);
        std::memcpy(v.data(), bytes->data(), bytes->size());
        return v;
    }
};

TEST(CompressedImageTiles, DecodesAndCaches) {
    Fixture f;
    hic::TileCache cache;
    auto taint = common::new_taint();
    auto s = f.storage();
    EXPECT_EQ(f.decode(1, cache, taint, s), f.tiles[1]);
    // The cache counts decoded bytes, 6 pixels of 2 bytes, not the size of the gzip blob.
    EXPECT_EQ(cache.used_bytes(), 12u);
    // Served from the cache although the file is tainted now...
    common::set_taint(taint);
    EXPECT_EQ(f.decode(1, cache, taint, s), f.tiles[1]);
    // ...but an uncached tile refuses.
    expect_error<common::OsError>([&] { f.decode(0, cache, taint, s); }, common::kTaintMessage);
}

TEST(CompressedImageTiles, ReadSelectionAssemblesTheImage) {
    Fixture f;
    hic::TileCache cache;
    auto meta = std::make_shared<const hic::CompressedImageMeta>(f.meta);
    hic::TileSource src{cache, f.storage(), common::new_taint(), meta, common::new_offsets(0, 1, Fixture::kDataStart)};
    std::vector<int16_t> out(12);
    // The output is passed as bytes, so its length must be the pixel count times 2: 12 pixels need
    // 24 bytes.
    hic::read_compressed_image_data(src, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), 24));
    EXPECT_EQ(out, (std::vector<int16_t>{1, 2, 3, 4, 5, 6, -7, 8, -9, 10, 11, 12}));
    // Column 1 of rows 0..3 step 2: rows 0 and 2 (tile 0 and tile 1).
    cache.clear();
    std::vector<int16_t> col(2);
    // Row 2 is the first row of tile 1. Column 1 of it is 8, and column 1 of row 0 is 2, so one
    // stepped selection draws one pixel from each tile.
    const std::vector<hic::AxisSel> sel{{0, 2, 2, false}, {1, 1, 1, true}};
    hic::read_selection(src, sel, std::span<uint8_t>(reinterpret_cast<uint8_t*>(col.data()), 4));
    EXPECT_EQ(col, (std::vector<int16_t>{2, 8}));
    // Rows 0-1 lie in tile 0 alone: only it is decoded.
    cache.clear();
    std::vector<int16_t> top(6);
    const std::vector<hic::AxisSel> sel2{{0, 1, 2, false}, {0, 1, 3, false}};
    hic::read_selection(src, sel2, std::span<uint8_t>(reinterpret_cast<uint8_t*>(top.data()), 12));
    EXPECT_EQ(top, f.tiles[0]);
    // Two decoded tiles would make 24 bytes, so 12 shows that tile 1 was not touched. This works
    // because the cache was cleared just before.
    EXPECT_EQ(cache.used_bytes(), 12u);
}

TEST(CompressedImageTiles, ClearDuringDecodeKeepsTheStaleTileOut) {
    Fixture f;
    hic::TileCache cache;
    auto taint = common::new_taint();
    auto s = f.storage();
    auto box = hic::tile_origin_and_shape(0, f.meta.dims, f.meta.tile_shape);
    // The callback runs inside the call, after the cache has missed and before the result would be
    // stored. It stands for another thread that clears the cache while this tile is being decoded,
    // without needing a real race.
    auto bytes = hic::get_or_decode_tile(cache, s, taint, f.meta, *common::new_offsets(0, 1, Fixture::kDataStart), 0,
                                         std::span<const uint64_t>(box.extent.data(), box.naxis),
                                         true, [&] { cache.clear(); });
    EXPECT_EQ(bytes->size(), 12u);          // the caller still gets its tile
    // If the tile were stored after the clear, later readers could be given pixels from before
    // whatever change caused it.
    EXPECT_EQ(cache.get(0), nullptr);       // but the cache does not keep it
    EXPECT_EQ(cache.used_bytes(), 0u);
}

TEST(CompressedImageTiles, ConcurrentReadersAndClearsAgree) {
    Fixture f;
    hic::TileCache cache(12);  // room for one tile: constant eviction
    auto meta = std::make_shared<const hic::CompressedImageMeta>(f.meta);
    const hic::TileSource src{cache, f.storage(), common::new_taint(), meta, common::new_offsets(0, 1, Fixture::kDataStart)};
    const std::vector<int16_t> want{1, 2, 3, 4, 5, 6, -7, 8, -9, 10, 11, 12};
    // Readers count their mismatches here, and the main thread checks the total after the joins.
    // This keeps test assertions out of the worker threads.
    std::atomic<int> wrong{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                std::vector<int16_t> out(12);
                // Each pass needs both tiles, but the cache has room for one, so a reader often
                // holds a tile that another thread evicts or clears. The pixels must stay valid
                // until the copy is done.
                hic::read_compressed_image_data(src, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), 24));
                if (out != want) ++wrong;
            }
        });
    }
    std::thread clearer([&] {
        while (!done) cache.clear();
    });
    // The readers are joined before done is set, so the clears go on for as long as anyone is
    // reading. Setting it earlier would let the later passes run without any clears.
    for (auto& t : readers) t.join();
    done = true;
    clearer.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(cache.used_bytes(), 12u);
}

TEST(CompressedImageTiles, DescriptorPastTheHeapIsRefusedBeforeAllocation) {
    Fixture f;
    // 0xFFFFFFF0 is 4294967280 elements, the number in the expected message. The check against
    // heap_end has to come before a buffer of that size is requested.
    put_be32(f.file, Fixture::kDataStart, 0xFFFFFFF0u);  // 4 GiB of elements
    hic::TileCache cache;
    expect_error<common::ValueError>(
        [&] { f.decode(0, cache, common::new_taint(), f.storage()); },
        "ZIMAGE tile 0: COMPRESSED_DATA descriptor (4294967280 elements at heap offset 0) ends past the heap (" +
            std::to_string(f.meta.heap_end) + " bytes of table and heap per NAXIS1, NAXIS2 and PCOUNT); the file is "
            "damaged");
    // An offset of 0xFFFFFFFF reads as unsigned, not as -1.
    Fixture g;
    // Byte 4 is the offset half of the descriptor. Read as signed it would be -1 and could slip
    // under an upper limit, so the message must show 4294967295.
    put_be32(g.file, Fixture::kDataStart + 4, 0xFFFFFFFFu);
    try {
        g.decode(0, cache, common::new_taint(), g.storage());
        ADD_FAILURE();
    } catch (const common::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("heap offset 4294967295"), std::string::npos) << e.what();
    }
}

TEST(CompressedImageTiles, BlobPastTheEndOfTheFileIsAnOsError) {
    Fixture f;
    // With heap_end at 2^40, a blob of 2^30 bytes passes the check against the header's sizes.
    // What stops it is the real size of the file, and that is reported as an OsError, not as a
    // ValueError.
    f.meta.heap_end = uint64_t{1} << 40;  // a PCOUNT that lies
    put_be32(f.file, Fixture::kDataStart, 1u << 30);
    hic::TileCache cache;
    try {
        f.decode(0, cache, common::new_taint(), f.storage());
        ADD_FAILURE();
    } catch (const common::OsError& e) {
        EXPECT_NE(std::string(e.what()).find("ends past the end of the file"), std::string::npos) << e.what();
    }
}

TEST(CompressedImageTiles, QDescriptorReads64BitFields) {
    Fixture f;
    f.meta.columns.compressed = hic::ZimageColumnInfo{0, 1, 'Q'};
    f.meta.naxis1 = 16;
    // Rebuild rows as Q descriptors: 2 rows x 16 bytes, heap after them.
    std::vector<uint8_t> heap(f.file.begin() + Fixture::kDataStart + 16, f.file.end());
    std::vector<uint8_t> rows(32, 0);
    uint32_t c0, o0, c1, o1;
    // Reads a field of the old P table. All four must be read before the file is cut back to its
    // header below.
    auto be32 = [&](size_t at) {
        const uint8_t* p = f.file.data() + Fixture::kDataStart + at;
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    };
    c0 = be32(0), o0 = be32(4), c1 = be32(8), o1 = be32(12);
    // A Q row is 16 bytes: the count at 0 and the offset at 8, each 64 bits wide. The offsets can
    // be carried over unchanged because they are relative to the heap, whose content stays the
    // same.
    put_be64(rows, 0, c0);
    put_be64(rows, 8, o0);
    put_be64(rows, 16, c1);
    put_be64(rows, 24, o1);
    f.file.resize(Fixture::kDataStart);
    f.file.insert(f.file.end(), rows.begin(), rows.end());
    f.file.insert(f.file.end(), heap.begin(), heap.end());
    // The table has grown from 16 to 32 bytes, so the heap start and the end of the data unit must
    // both follow.
    f.meta.heap_offset = 32;
    f.meta.heap_end = f.file.size() - Fixture::kDataStart;
    hic::TileCache cache;
    // Tile 1 is the stronger check: its descriptor is found only if the 16-byte row length is used
    // as well as the wide fields.
    EXPECT_EQ(f.decode(1, cache, common::new_taint(), f.storage()), f.tiles[1]);
}

TEST(CompressedImageTiles, EmptyDescriptorsAndUncompressedLength) {
    Fixture f;
    // A count of 0 marks an empty cell. No fallback column is declared in this fixture, so there
    // is nothing left to try and the tile is an error.
    put_be32(f.file, Fixture::kDataStart, 0);
    hic::TileCache cache;
    expect_error<common::ValueError>(
        [&] { f.decode(0, cache, common::new_taint(), f.storage()); },
        "ZIMAGE tile 0 has no data in any of COMPRESSED_DATA / GZIP_COMPRESSED_DATA / UNCOMPRESSED_DATA");

    // UNCOMPRESSED_DATA of 11 bytes for a 6-pixel 16-bit tile.
    Fixture g;
    g.meta.columns.uncompressed = hic::ZimageColumnInfo{0, 1, 'P'};
    g.meta.columns.compressed = hic::ZimageColumnInfo{8, 1, 'P'};  // points at the next row's cell: empty below
    g.meta.naxis1 = 16;
    // All cells start empty. The descriptors written next fill the UNCOMPRESSED_DATA cell of row
    // 0, so the COMPRESSED_DATA cell at byte 8 stays empty and the fetch falls back to the raw
    // bytes.
    std::vector<uint8_t> rows(32, 0);
    std::vector<uint8_t> heap = be16(g.tiles[0]);
    put_be32(rows, 0, 11);
    put_be32(rows, 4, 0);
    g.file.resize(Fixture::kDataStart);
    g.file.insert(g.file.end(), rows.begin(), rows.end());
    g.file.insert(g.file.end(), heap.begin(), heap.end());
    g.meta.heap_offset = 32;
    g.meta.heap_end = g.file.size() - Fixture::kDataStart;
    expect_error<common::ValueError>(
        [&] { g.decode(0, cache, common::new_taint(), g.storage()); },
        "ZIMAGE tile 0: UNCOMPRESSED_DATA payload is 11 bytes but expected 12 (6 pixels * 2 bytes/pixel)");
    // With the right length the bytes are used without inflating, just converted from big-endian.
    // The cache is the one used by the failed reads above, so this also shows that a failure
    // leaves nothing behind for tile 0.
    put_be32(g.file, Fixture::kDataStart, 12);
    EXPECT_EQ(g.decode(0, cache, common::new_taint(), g.storage()), g.tiles[0]);
}

TEST(CompressedImageTiles, GzipBlobTooSmallForTheTileIsRefused) {
    Fixture f;
    // The tile now claims 2^19 * 3 pixels of 2 bytes, which is 3145728 bytes. Deflate expands by
    // at most about 1032 to 1, so a blob of a few dozen bytes cannot reach that, and it can be
    // refused from the sizes alone.
    f.meta.dims = {1 << 20, 3};  // claims a million-row tile 0
    f.meta.tile_shape = {1 << 19, 3};
    hic::TileCache cache;
    try {
        f.decode(0, cache, common::new_taint(), f.storage());
        ADD_FAILURE();
    } catch (const common::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot inflate to the 3145728 bytes"), std::string::npos) << e.what();
    }
}

TEST(CompressedImageTiles, HcompressTileOfACubeDecodesAsTwoDimensional) {
    hic::CompressedImageMeta meta;
    // Tiles of a cube have a leading axis of length 1, while HCOMPRESS works on two dimensions.
    // The decoder has to drop that axis and treat the tile as 4 x 5.
    meta.dims = {3, 4, 5};
    meta.tile_shape = {1, 4, 5};
    meta.algorithm = zimage::CompressionAlgorithm::HCOMPRESS_1;
    meta.zbitpix = 16;
    meta.bytepix = 2;
    std::vector<int16_t> pix(20);
    for (size_t i = 0; i < pix.size(); ++i) pix[i] = static_cast<int16_t>(i * 7 - 40);
    zimage::TileEncodeParams params;
    // The encoder is given the two-dimensional shape, and the decoder below gets {1, 4, 5}. Both
    // must describe the same 20 pixels.
    params.tile_shape = {4, 5};
    // The fetch result is filled in by hand, so the decode step is tested without a storage, a
    // table or a cache. The buffer and its size are separate fields and must be set together.
    hic::TileFetch fetch;
    auto blob = zimage::encode_tile_from_bytes(meta.algorithm, be16(pix), 2, 20, 16, params);
    fetch.payload.bytes.data.reset(new uint8_t[blob.size()]);
    std::memcpy(fetch.payload.bytes.data.get(), blob.data(), blob.size());
    fetch.payload.bytes.size = blob.size();
    const std::vector<uint64_t> extent{1, 4, 5};
    // The payload is moved into the call, so fetch must not be used after it.
    auto out = hic::decode_tile_payload(meta, 0, std::move(fetch), extent);
    std::vector<int16_t> got(20);
    std::memcpy(got.data(), out.data(), out.size());
    EXPECT_EQ(got, pix);
}

// ---- dequantization -----------------------------------------------------------

TEST(CompressedImageDequantize, HonoursTheDeclaredNullValue) {
    hic::ZimageQuantContext q;
    q.method = hic::DitherMethod::SUBTRACTIVE_DITHER_1;
    q.seed = 7;
    q.output_zbitpix = -32;
    // Two values that are both plausible null markers, placed between two ordinary pixels. Each
    // run declares one of them, and the other must then come out as a number.
    const std::vector<int32_t> v{10, -2147483647, std::numeric_limits<int32_t>::min(), 11};
    std::vector<uint8_t> raw(v.size() * 4);
    std::memcpy(raw.data(), v.data(), raw.size());
    // Dequantizes the same tile with scale 0.5 and zero 100, varying the declared null. The null
    // is passed as a 64-bit number, like the ZBLANK value in the metadata.
    auto with_null = [&](int64_t null_value) {
        auto out = hic::dequantize_tile(raw, q, 3, 0.5, 100.0, null_value);
        std::vector<float> f(v.size());
        std::memcpy(f.data(), out.data(), out.size());
        return f;
    };
    auto a = with_null(-2147483647);
    EXPECT_TRUE(std::isnan(a[1]));
    EXPECT_FALSE(std::isnan(a[2]));
    auto b = with_null(-2147483648LL);
    EXPECT_FALSE(std::isnan(b[1]));
    EXPECT_TRUE(std::isnan(b[2]));
    // The regular pixels agree with the codec's own dequantizer.
    auto ref = zimage::quantize::dequantize_to_f32(v, q.method, 4, q.seed, 0.5, 100.0);
    // The codec's function is given 4 where dequantize_tile was given 3, since it counts rows from
    // 1. The dither depends on that number, so being off by one would change the pixels.
    std::vector<float> r(v.size());
    std::memcpy(r.data(), ref.data(), ref.size());
    // The first and last pixels are ordinary in both runs. Exact equality is wanted: the last one
    // also shows that a null in the middle still uses up its place in the dither sequence.
    EXPECT_EQ(a[0], r[0]);
    EXPECT_EQ(b[3], r[3]);
}

}  // namespace
