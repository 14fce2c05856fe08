// Kernel tests of the binary-table write side: column transforms and their
// encodings, the new-table letter table, the row writer and the card-list
// updates the table writers share.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/storage.h"
#include "hdu_table/new_table_header.h"
#include "hdu_table/row_writer.h"
#include "hdu_table/write_transform.h"
#include "test_expect.h"

using namespace hdu_table;
using columns::Column;
using write_setup::WriteTransform;
using Kind = WriteTransform::Kind;

namespace {

// Builds a column with the fixed name 'c', which the expected messages below quote. width is the
// cell's bytes in a row, so it differs from repeat for wider types and for bits: 'X' with 12 bits
// has width 2. The offset is left at its default.
Column col(char letter, uint64_t repeat, uint64_t width, double tscal = 1.0, double tzero = 0.0) {
    Column c;
    c.name = "c";
    c.letter = letter;
    c.repeat = repeat;
    c.width = width;
    c.tscal = tscal;
    c.tzero = tzero;
    return c;
}

// Encodes one cell as row 0 of column 'c', the position that the expected errors repeat. The 0xAA
// fill makes output bytes left unwritten visible, and out_size must cover the encoded cell.
std::vector<uint8_t> encode(const WriteTransform& t, const std::vector<uint8_t>& in, size_t out_size) {
    std::vector<uint8_t> out(out_size, 0xAA);
    write_fixed::apply_transform_cell(t, in.data(), out.data(), "c", 0);
    return out;
}

template <class T>
std::vector<uint8_t> bytes_of(std::initializer_list<T> values) {
    std::vector<uint8_t> out(values.size() * sizeof(T));
    size_t i = 0;
    for (T v : values) std::memcpy(out.data() + sizeof(T) * i++, &v, sizeof(T));
    return out;
}

}  // namespace

TEST(TableWriteTransform, SelectionByLetterAndScaling) {
    struct Case {
        Column column;
        const char* kind;
        uint64_t itemsize;
        WriteTransform want;
    };
    // The numbers after the kind are the element size, the element count and, for text, the length
    // of one string. Complex values are swapped as pairs of floats: two 8-byte values of 'C'
    // become four elements of 4 bytes. 'U' input takes 4 bytes a character, so 10 characters have
    // itemsize 40.
    const Case cases[] = {
        {col('A', 10, 10), "S", 10, {Kind::CopyBytes, 1, 10, 10}},
        {col('A', 10, 10), "U", 40, {Kind::UnicodeToAscii, 1, 10, 10}},
        {col('L', 3, 3), "b", 1, {Kind::BoolToTF, 1, 3}},
        {col('X', 12, 2), "b", 1, {Kind::BitsPackMsb, 1, 12}},
        {col('B', 1, 1), "u", 1, {Kind::ByteSwap, 1, 1}},
        {col('I', 6, 12), "i", 2, {Kind::ByteSwap, 2, 6}},
        {col('J', 1, 4, 1.0, 2147483648.0), "u", 4, {Kind::UnsignedOffset, 4, 1}},
        {col('K', 2, 16, 1.0, 9223372036854775808.0), "u", 8, {Kind::UnsignedOffset, 8, 2}},
        {col('C', 2, 16), "c", 8, {Kind::ByteSwap, 4, 4}},
        {col('M', 1, 16), "c", 16, {Kind::ByteSwap, 8, 2}},
        {col('D', 1, 8), "f", 8, {Kind::ByteSwap, 8, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(write_setup::column_transform(c.column, c.kind, c.itemsize), c.want);
}

TEST(TableWriteTransform, RefusalsCarryTheExactMessages) {
    using write_setup::column_transform;
    expect_error<common::ValueError>([] { column_transform(col('A', 10, 10), "S", 8); },
                                     "column 'c' (A, 10 chars/string): expected numpy S10 or U10 input, got kind 'S' "
                                     "itemsize 8");
    // TZERO 32768 marks an unsigned 16-bit column, so signed input of the same size is refused.
    expect_error<common::ValueError>([] { column_transform(col('I', 1, 2, 1.0, 32768.0), "i", 2); },
                                     "column 'c' (I + TZERO unsigned-int trick): expected u16 input, got kind 'i' "
                                     "itemsize 2");
    expect_error<common::ValueError>([] { column_transform(col('E', 1, 4), "f", 8); },
                                     "column 'c' (E): expected input dtype kind 'f' itemsize 4, got kind 'f' itemsize 8");
    // Three near misses of the unsigned trick: a TSCAL that is off by 1e-7, a byte column with an
    // offset of -128, and a float column with a scale of 2.
    for (auto c : {col('J', 1, 4, 1.0000001, 2147483648.0), col('B', 1, 1, 1.0, -128.0), col('E', 1, 4, 2.0)})
        expect_error<common::ValueError>([&] { column_transform(c, "u", 4); },
                                         "column 'c' has TSCAL/TZERO scaling other than the unsigned-int trick; "
                                         "writing scaled columns is not yet supported");
    expect_error<common::ValueError>([] { column_transform(col('L', 1, 1), "bb", 1); },
                                     "column 'c' (L): expected numpy bool input, got kind 'bb' itemsize 1");
    expect_error<common::ValueError>([] { column_transform(col('X', 5, 1), "u", 1); },
                                     "column 'c' (X, 5 bits): expected numpy bool input, got kind 'u' itemsize 1");
    expect_error<common::ValueError>([] { column_transform(col('P', 1, 8), "f", 4); },
                                     "column 'c': unsupported TFORM letter 'P' on write");
}

TEST(TableWriteTransform, ExpectedShapes) {
    Column a = col('A', 30, 30);
    // TDIM lists the fastest axis first, so numpy's shape is the reverse. For text the first axis
    // is the string length and drops out: (10,3) gives the shape {3}.
    a.dims = std::vector<uint64_t>{10, 3};
    EXPECT_EQ(write_setup::column_expected_shape(a), (std::vector<uint64_t>{3}));
    Column t = col('D', 6, 48);
    t.dims = std::vector<uint64_t>{3, 2};
    EXPECT_EQ(write_setup::column_expected_shape(t), (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(write_setup::column_expected_shape(col('D', 6, 48)), (std::vector<uint64_t>{6}));
    EXPECT_EQ(write_setup::column_expected_shape(col('D', 1, 8)), (std::vector<uint64_t>{}));
    // For 'A' the repeat is the string's length, not an array size, so ten characters are one
    // scalar.
    EXPECT_EQ(write_setup::column_expected_shape(col('A', 10, 10)), (std::vector<uint64_t>{}));
}

TEST(TableWriteTransform, CellEncodings) {
    // Subtracting 32768 gives -32768 and 32767, stored big-endian as 80 00 and 7F FF.
    EXPECT_EQ(encode({Kind::UnsignedOffset, 2, 2}, bytes_of<uint16_t>({0, 65535}), 4),
              (std::vector<uint8_t>{0x80, 0x00, 0x7F, 0xFF}));
    EXPECT_EQ(encode({Kind::ByteSwap, 4, 2}, bytes_of<float>({1.0f, -2.0f}), 8),
              (std::vector<uint8_t>{0x3F, 0x80, 0, 0, 0xC0, 0, 0, 0}));
    EXPECT_EQ(encode({Kind::BoolToTF, 1, 3}, {1, 0, 7}, 3), (std::vector<uint8_t>{'T', 'F', 'T'}));
    std::vector<uint8_t> bits(12, 0);
    // Flag 0 goes into the top bit: flags 0 and 7 give 0x80 + 0x01 = 0x81, flags 8 and 11 give
    // 0x80 + 0x10 = 0x90. The four unused low bits of the second byte stay 0.
    bits[0] = bits[7] = bits[8] = bits[11] = 1;
    EXPECT_EQ(encode({Kind::BitsPackMsb, 1, 12}, bits, 2), (std::vector<uint8_t>{0x81, 0x90}));
    EXPECT_EQ(encode({Kind::UnicodeToAscii, 1, 3}, bytes_of<uint32_t>({'a', 'b', 0}), 3),
              (std::vector<uint8_t>{'a', 'b', 0}));
    expect_error<common::ValueError>(
        [] { encode({Kind::UnicodeToAscii, 1, 3}, bytes_of<uint32_t>({'a', 0xE9, 'b'}), 3); },
        "TableHDU.write: column 'c' row 0 char 1: non-ASCII Unicode codepoint U+00E9; FITS A columns are "
        "restricted to 7-bit ASCII");
}

TEST(TableWriteTransform, TextCellsHoldOnlyPrintableAsciiBeforeTheirPadding) {
    // Two strings of 3 per cell (TDIM): the padding of the first may precede the second.
    EXPECT_EQ(encode({Kind::CopyBytes, 1, 6, 3}, {'a', 0, 0, 'b', 'c', 0}, 6),
              (std::vector<uint8_t>{'a', 0, 0, 'b', 'c', 0}));
    EXPECT_EQ(encode({Kind::UnicodeToAscii, 1, 6, 3}, bytes_of<uint32_t>({'a', 0, 0, 'b', 'c', 0}), 6),
              (std::vector<uint8_t>{'a', 0, 0, 'b', 'c', 0}));
    const std::string bytes_rule = "; FITS A columns hold printable ASCII (0x20-0x7E), NUL only as padding after "
                                   "the text";
    expect_error<common::ValueError>([] { encode({Kind::CopyBytes, 1, 3, 3}, {'a', 0xFF, 0}, 3); },
                                     "TableHDU.write: column 'c' row 0 char 1: non-ASCII byte 0xFF" + bytes_rule);
    // The NUL at char 1 is reported, not the 'b' after it: it is that later text which makes the
    // NUL more than padding.
    expect_error<common::ValueError>([] { encode({Kind::CopyBytes, 1, 3, 3}, {'a', 0, 'b'}, 3); },
                                     "TableHDU.write: column 'c' row 0 char 1: control byte 0x00" + bytes_rule);
    // The position runs through the whole cell: the newline is char 1 of the second string, so 3 +
    // 1 = 4.
    expect_error<common::ValueError>([] { encode({Kind::CopyBytes, 1, 6, 3}, {'a', 'b', 'c', 'd', '\n', 0}, 6); },
                                     "TableHDU.write: column 'c' row 0 char 4: control byte 0x0A" + bytes_rule);
    expect_error<common::ValueError>(
        [] { encode({Kind::UnicodeToAscii, 1, 3, 3}, bytes_of<uint32_t>({0x01, 'a', 0}), 3); },
        "TableHDU.write: column 'c' row 0 char 0: control character U+0001; FITS A columns hold printable ASCII "
        "(0x20-0x7E)");
    expect_error<common::ValueError>(
        [] { encode({Kind::UnicodeToAscii, 1, 3, 3}, bytes_of<uint32_t>({'a', 0x7F, 0}), 3); },
        "TableHDU.write: column 'c' row 0 char 1: control character U+007F; FITS A columns hold printable ASCII "
        "(0x20-0x7E)");
    // Raw byte copies (heap cells, descriptors) are not text.
    EXPECT_EQ(encode({Kind::CopyBytes, 1, 3}, {0, 0xFF, 0x01}, 3), (std::vector<uint8_t>{0, 0xFF, 0x01}));
    EXPECT_FALSE(write_fixed::find_non_ascii({Kind::CopyBytes, 1, 3}, std::vector<uint8_t>{0, 0xFF, 1}.data(), 3, 1));
    // The pre-write scan finds what the encoder would refuse, in row order.
    const std::vector<uint8_t> rows = {'a', 'b', 'c', 'd', 0x1B, 0, 'e', 0x80, 0};
    // Rows are 3 bytes long. Row 1 has 0x1B at char 1 and row 2 has 0x80 at char 1; the earlier
    // row is the one reported.
    auto found = write_fixed::find_non_ascii({Kind::CopyBytes, 1, 3, 3}, rows.data(), 3, 3);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, (write_fixed::NonAscii{1, 1, 0x1B, true}));
    EXPECT_FALSE(write_fixed::find_non_ascii({Kind::BoolToTF, 1, 3}, rows.data(), 3, 3).has_value());
}

TEST(TableWriteTransform, InPlaceEqualsCellByCell) {
    // Two rows of (I, 3L, 2D) laid out as FITS rows of 21 bytes.
    const std::vector<WriteTransform> ts = {{Kind::ByteSwap, 2, 1}, {Kind::BoolToTF, 1, 3}, {Kind::ByteSwap, 8, 2}};
    // The cells take 2, 3 and 16 bytes, so the columns start at 0, 2 and 5 and a row ends at 21.
    const uint64_t offsets[] = {0, 2, 5};
    std::vector<uint8_t> rows(42);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i * 37 + 1);
    std::vector<uint8_t> in_place = rows;
    for (size_t c = 0; c < ts.size(); ++c) write_fixed::apply_in_place_transform(in_place.data(), ts[c], offsets[c], 2, 21);
    std::vector<uint8_t> cells(42);
    for (size_t c = 0; c < ts.size(); ++c)
        write_fixed::encode_cells(ts[c], rows.data() + offsets[c], 21, cells.data() + offsets[c], 21, 2, "c", 0);
    EXPECT_EQ(in_place, cells);
    // Packing turns 8 input bytes into 1, so the cell cannot keep its size in place; the request
    // is refused as an internal error.
    expect_error_prefix<common::InternalError>(
        [&] { write_fixed::apply_in_place_transform(in_place.data(), {Kind::BitsPackMsb, 1, 8}, 0, 1, 21); },
        "internal error");
}

TEST(TableNewHeader, LetterTableAndRefusals) {
    using write_setup::classify_scalar_numpy_field;
    // The repeat counts characters, 5 * 2 * 3 = 30, and TDIM puts the string length before the
    // reversed numpy shape.
    auto c = classify_scalar_numpy_field("s", "S", 5, {2, 3}, false);
    EXPECT_EQ(c.letter, 'A');
    EXPECT_EQ(c.repeat, 30u);
    EXPECT_EQ(c.tdim, std::optional<std::string>("(5,3,2)"));
    auto x = classify_scalar_numpy_field("x", "b", 1, {3, 4}, true);
    EXPECT_EQ(x.letter, 'X');
    EXPECT_EQ(x.repeat, 12u);
    EXPECT_EQ(x.width_bytes, 2u);
    EXPECT_EQ(x.tdim, std::optional<std::string>("(4,3)"));
    // Unsigned 8-byte values are stored as signed ones with TZERO 2^63, which is one more than
    // int64 can hold; hence the unsigned type.
    auto u = classify_scalar_numpy_field("u", "u", 8, {}, false);
    EXPECT_EQ(u.tzero, std::optional<uint64_t>(9223372036854775808u));
    expect_error<common::ValueError>([] { classify_scalar_numpy_field("h", "f", 2, {}, false); },
                                     "column 'h': numpy dtype kind 'f' itemsize 2 \u2014 float16 has no FITS BINTABLE "
                                     "code");
    // numpy strings of kind 'U' use 4 bytes a character, so itemsize 6 is not a whole number of
    // characters.
    expect_error<common::ValueError>([] { classify_scalar_numpy_field("u", "U", 6, {}, false); },
                                     "column 'u': numpy dtype kind 'U' itemsize 6 \u2014 unsupported numpy dtype "
                                     "(supported: i2/i4/i8/u1/u2/u4/u8/f4/f8/c8/c16/b1 scalars and S/U strings)");
    for (const char* t : {"<f8", ">f8", "=f8", "|f8", "float64"}) EXPECT_EQ(write_setup::var_element_letter("v", t), 'D');
    for (const char* t : {"S1", "U1", "A", "a"}) EXPECT_EQ(write_setup::var_element_letter("v", t), 'A');
    expect_error_prefix<common::ValueError>([] { write_setup::var_element_letter("v", "s1"); },
                                            "var_dtypes['v'] = 's1': unsupported inner dtype");
}

TEST(TableRowWriter, BatchSizes) {
    // 1048576 / 100 = 10485.76 is rounded down, so a batch stays within 1 MiB.
    EXPECT_EQ(write_fixed::rows_per_batch(100, 100000), 10485u);
    // A row larger than that still gets a batch of one, otherwise no row would be written.
    EXPECT_EQ(write_fixed::rows_per_batch(2 * 1048576, 5), 1u);
    // Rows of zero width use up none of that budget, so all 7 go in one batch. With no rows the
    // result is still 1.
    EXPECT_EQ(write_fixed::rows_per_batch(0, 7), 7u);
    EXPECT_EQ(write_fixed::rows_per_batch(16, 0), 1u);
}

TEST(TableRowWriter, WritesRowsAndRefusesRowsPastTheEnd) {
    auto slot = std::make_shared<common::StorageSlot>();
    *slot->guarded.lock() = common::Storage::from_memory(std::vector<uint8_t>(64, 0xEE));
    std::vector<Column> cols = {col('I', 1, 2), col('L', 1, 1)};
    // The flag follows the 2-byte integer, so a row is 3 bytes; col() does not set offsets.
    cols[1].offset = 2;
    const std::vector<uint8_t> ints = bytes_of<int16_t>({1, -2, 3});
    const std::vector<uint8_t> flags = {1, 0, 1};
    write_fixed::RowInput in;
    in.columns = &cols;
    in.transforms = {{Kind::ByteSwap, 2, 1}, {Kind::BoolToTF, 1, 1}};
    in.sources = {{ints.data(), ints.size(), 0, 2, 2}, {flags.data(), flags.size(), 0, 1, 1}};
    auto taint = common::new_taint();
    // Three rows of 3 bytes fill bytes 10 to 18; the checks below look at 9 and 19 to see that the
    // neighbours keep their 0xEE.
    write_fixed::write_table_data(in, slot, 10, 3, 3, taint);
    std::vector<uint8_t> all = (*slot->guarded.lock())->read_all();
    EXPECT_EQ(std::vector<uint8_t>(all.begin() + 10, all.begin() + 19),
              (std::vector<uint8_t>{0, 1, 'T', 0xFF, 0xFE, 'F', 0, 3, 'T'}));
    EXPECT_EQ(all[9], 0xEE);
    EXPECT_EQ(all[19], 0xEE);
    // 60 + 3 * 3 = 69 lies past the 64 bytes, so the write is refused, and the taint stays unset.
    expect_error<common::OsError>([&] { write_fixed::write_table_data(in, slot, 60, 3, 3, taint); },
                                  "table data unit ends at byte 69, past the end of the file (64 bytes)");
    EXPECT_FALSE(common::is_tainted(taint));
}

TEST(TableRowWriter, MoveBytesUpOverlapping) {
    auto slot = std::make_shared<common::StorageSlot>();
    std::vector<uint8_t> bytes(3 * 1048576 + 100);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    *slot->guarded.lock() = common::Storage::from_memory(bytes);
    // The range is longer than 1 MiB and moves up by only 80 bytes, so source and target overlap.
    // Copying forward would overwrite source bytes before they were read.
    const uint64_t len = 2 * 1048576 + 5;
    write_fixed::move_bytes_up(slot, 10, 90, len);
    std::vector<uint8_t> all = (*slot->guarded.lock())->read_all();
    EXPECT_TRUE(std::equal(all.begin() + 90, all.begin() + 90 + len, bytes.begin() + 10));
    EXPECT_TRUE(std::equal(all.begin(), all.begin() + 90, bytes.begin()));
}

TEST(TableCards, SetPcount) {
    std::vector<std::string> cards = {"XTENSION= 'BINTABLE'", "PCOUNTX =                    5",
                                      "PCOUNT  =                    0", "TFIELDS =                    1", "END"};
    write_fixed::set_pcount_in_cards(cards, 100);
    EXPECT_EQ(cards[1], "PCOUNTX =                    5");
    EXPECT_EQ(cards[2], "PCOUNT  =                  100 / size of special data area");
    std::vector<std::string> none = {"XTENSION= 'BINTABLE'", "TFIELDS =                    1", "END"};
    // Without a PCOUNT card a new one goes in before TFIELDS, which moves to index 2.
    write_fixed::set_pcount_in_cards(none, 7);
    EXPECT_EQ(none[1].substr(0, 30), "PCOUNT  =                    7");
    EXPECT_EQ(none[2].substr(0, 7), "TFIELDS");
    std::vector<std::string> bare = {"XTENSION= 'BINTABLE'", "END"};
    // With no TFIELDS either, the new card goes in before END, which must stay last.
    write_fixed::set_pcount_in_cards(bare, 7);
    EXPECT_EQ(bare.size(), 3u);
    EXPECT_EQ(bare[2], "END");
}

TEST(TableCards, SetVlaBitTformMaximum) {
    auto run = [](std::string tform, uint64_t max) {
        // TFORM10 comes first as a decoy, so that the edit has to find column 3 by its full
        // keyword.
        std::vector<std::string> cards = {"TFORM10 = '1PX(99)'", "TFORM3  = '" + tform + "'", "END"};
        write_fixed::set_x_vla_tform_maxlen_in_cards(cards, 3, 'P', max);
        EXPECT_EQ(cards[0], "TFORM10 = '1PX(99)'");
        return cards[1].substr(0, 20);
    };
    // The maximum is only raised: 5 leaves 12 in place, while 40 replaces it.
    EXPECT_EQ(run("1PX(12)", 5), "TFORM3  = '1PX(12) '");
    EXPECT_EQ(run("1PX(12)", 40), "TFORM3  = '1PX(40) '");
    // A missing maximum is added, and a negative one is replaced as if it were missing.
    EXPECT_EQ(run("1PX", 5), "TFORM3  = '1PX(5)  '");
    EXPECT_EQ(run("1PX(-3)", 5), "TFORM3  = '1PX(5)  '");
    std::vector<std::string> only10 = {"TFORM10 = '1PX(99)'", "END"};
    // Column 1 has no card here. TFORM10 starts with the same letters, and 200 is above its 99, so
    // a match by prefix would change it.
    write_fixed::set_x_vla_tform_maxlen_in_cards(only10, 1, 'P', 200);
    EXPECT_EQ(only10[0], "TFORM10 = '1PX(99)'");
}
