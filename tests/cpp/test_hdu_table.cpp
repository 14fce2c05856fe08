// Kernel tests of the binary-table read side: schema parsing, cell
// conversion, run planning, the run pass and the heap reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/layout.h"
#include "common/storage.h"
#include "hdu_table/cell_convert.h"
#include "hdu_table/columns.h"
#include "hdu_table/heap_spans.h"
#include "hdu_table/numpy_codes.h"
#include "hdu_table/run_pass.h"
#include "hdu_table/selection.h"

using namespace hdu_table;
using columns::Column;
using columns::ScalingKind;

namespace {

// Pads the key with blanks to eight characters, and would cut a longer one, so "= " starts at the
// ninth. The value goes in exactly as given: numbers pass as they are, while strings need the
// quotes that str_card adds. The card is not padded at its end.
std::string card(const std::string& key, const std::string& value) {
    std::string k = key;
    k.resize(8, ' ');
    return k + "= " + value;
}
std::string str_card(const std::string& key, const std::string& value) { return card(key, "'" + value + "'"); }

// A header of columns given as TFORMs, with extra cards and NAXIS1 computed
// by the caller.
common::Cards table_cards(const std::vector<std::string>& tforms, int64_t naxis1, std::vector<std::string> extra = {}) {
    // NAXIS2 is fixed at 10, which the size checks in TableMetaHeapAndDataSize rely on: 10 rows of
    // 8 bytes give 80. The naxis1 argument is written without being compared with the TFORMs, so a
    // test can pass a wrong width on purpose.
    common::Cards c = {card("XTENSION", "'BINTABLE'"), card("NAXIS1", std::to_string(naxis1)),
                       card("NAXIS2", "10"), card("TFIELDS", std::to_string(tforms.size()))};
    for (size_t i = 0; i < tforms.size(); ++i) c.push_back(str_card("TFORM" + std::to_string(i + 1), tforms[i]));
    // Extra cards follow the TFORMs and precede END, so TDIMn, TTYPEn and the like come after the
    // column they describe.
    for (auto& e : extra) c.push_back(e);
    c.push_back("END");
    return c;
}

// Turns a refusal into its message so that tests can compare the whole text. Exceptions of other
// types are not caught here and fail the calling test.
std::string value_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const common::ValueError& e) {
        return e.what();
    }
    // This marker differs from the messages the tests expect, so a call that wrongly succeeds
    // shows up as a mismatch.
    return "<no ValueError>";
}

// Builds an in-memory file. The bytes are taken by value and moved into the storage, so the
// caller's vector need not outlive the result. A slot that never receives a storage reads as a
// closed file, as ClosedFileIsRefused shows.
common::SharedStorage mem_storage(std::vector<uint8_t> bytes) {
    auto slot = std::make_shared<common::StorageSlot>();
    *slot->guarded.lock() = common::Storage::from_memory(std::move(bytes));
    return slot;
}

// Makes a column directly, without a header. Scaling, null value, dims and var_kind keep the
// defaults of Column, so tests set just what they need.
Column col(char letter, uint64_t repeat, uint64_t offset = 0) {
    Column c;
    c.name = std::string(1, 'c');
    c.letter = letter;
    c.repeat = repeat;
    c.offset = offset;
    // Bits are packed eight to a byte and rounded up: 10 bits take (10 + 7) / 8 = 2 bytes. For
    // other letters the element size is dereferenced unchecked, so the letter must be one that
    // bytes_per_element knows.
    c.width = letter == 'X' ? (repeat + 7) / 8 : *columns::bytes_per_element(letter) * repeat;
    return c;
}

}  // namespace

// ---- Schema ---------------------------------------------------------------------

TEST(HduTableSchema, TformSpellingsOfOneColumnAgree) {
    // A missing repeat count means 1, and a plus sign or blanks around the whole value change
    // nothing.
    for (const char* t : {"1E", "E", "+1E", " 1E "}) {
        auto f = columns::parse_tform(1, t);
        EXPECT_EQ(f.repeat, 1u) << t;
        EXPECT_EQ(f.letter, 'E') << t;
        EXPECT_FALSE(f.var_kind) << t;
    }
}

TEST(HduTableSchema, TformRefusalsCarryTheExactMessages) {
    struct Case { const char* tform; const char* message; };
    // The cases fix where parsing gives up. A sign needs digits after it, so "+E" fails although
    // "+1E" is accepted. Letters are case sensitive: in "1pE" the 'p' is taken as the type letter,
    // which leaves 'E' as a trailing modifier.
    const Case cases[] = {
        {"12", "column 1: TFORM='12' has no type letter"},
        {"-3E", "column 1: TFORM='-3E' repeat count is not an integer"},
        {"+E", "column 1: TFORM='+E' repeat count is not an integer"},
        {"3 E", "column 1: TFORM='3 E' repeat count is not an integer"},
        {"1.5E", "column 1: TFORM='1.5E' repeat count is not an integer"},
        {"1E5", "column 1: TFORM='1E5' has unsupported trailing modifier '5'"},
        {"1pE", "column 1: TFORM='1pE' has unsupported trailing modifier 'E'"},
        {"1P", "column 1: variable-length TFORM='1P' is missing the inner element type letter (e.g. 'PE', 'PD', '1PJ(100)')"},
        {"1P5", "column 1: variable-length TFORM='1P5' inner element '5' is not a letter"},
        {"1PE(", "column 1: variable-length TFORM='1PE(' has invalid trailer '(' after the inner letter"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(value_error([&] { columns::parse_tform(1, c.tform); }), c.message) << c.tform;
}

TEST(HduTableSchema, ColumnLevelRefusals) {
    // The letter itself is judged at column level rather than by parse_tform, so a lower-case 'e'
    // gets this message and not one about the form of the TFORM.
    EXPECT_EQ(value_error([] { columns::parse_columns(table_cards({"1e"}, 4)); }),
              "column 1: TFORM='1e' uses unsupported type letter 'e'");
    EXPECT_EQ(value_error([] { columns::parse_columns(table_cards({"2PE"}, 8)); }),
              "column 1: variable-length TFORM='2PE' with repeat>1 not yet supported (only one descriptor per row)");
    // A repeat of 0 gets the same message as 2, despite its wording: a variable-length column must
    // have a repeat of exactly 1, written or implied.
    EXPECT_EQ(value_error([] { columns::parse_columns(table_cards({"0PE"}, 8)); }),
              "column 1: variable-length TFORM='0PE' with repeat>1 not yet supported (only one descriptor per row)");
    EXPECT_EQ(value_error([] { columns::parse_columns(table_cards({"1PF"}, 8)); }),
              "column 1: variable-length TFORM='1PF' has unsupported inner element letter 'F'");
    EXPECT_EQ(value_error([] { columns::parse_columns(table_cards({"1PE"}, 8, {str_card("TDIM1", "(1)")})); }),
              "column 1: TDIM on variable-length column not yet supported");
    EXPECT_EQ(value_error([] { columns::parse_columns(table_cards({"5E"}, 20, {str_card("TDIM1", "(3,2)")})); }),
              "column 1: TDIM dims [3, 2] have product 6 but TFORM repeat is 5");
    // The bad dimension is quoted with its leading blank, so the piece between the commas is
    // reported untrimmed.
    EXPECT_EQ(value_error([] { columns::parse_columns(table_cards({"6E"}, 24, {str_card("TDIM1", "(2, x)")})); }),
              "column 1: TDIM='(2, x)' contains non-integer dimension ' x'");
    EXPECT_EQ(value_error([] { columns::parse_columns(table_cards({"6E"}, 24, {str_card("TDIM1", "(0,6)")})); }),
              "column 1: TDIM='(0,6)' contains zero dimension");
    EXPECT_EQ(value_error([] { columns::parse_columns(table_cards({"6E"}, 24, {str_card("TDIM1", "2,3")})); }),
              "column 1: TDIM='2,3' must be parenthesized");
    // Empty parentheses count as one empty dimension, not as a TDIM without dimensions.
    EXPECT_EQ(value_error([] { columns::parse_columns(table_cards({"6E"}, 24, {str_card("TDIM1", "()")})); }),
              "column 1: TDIM='()' contains non-integer dimension ''");
    // Three 4-byte integers make 12 bytes. The sum of the column widths must equal NAXIS1, since
    // offsets and row strides both depend on it.
    EXPECT_EQ(value_error([] { columns::parse_columns(table_cards({"1J", "1J", "1J"}, 16)); }),
              "BINTABLE row width 12 bytes from TFORM*s does not match NAXIS1=16");
    EXPECT_EQ(value_error([] { columns::parse_columns({card("NAXIS1", "0"), "END"}); }),
              "BINTABLE missing required TFIELDS keyword");
    EXPECT_EQ(value_error([] { columns::parse_columns({card("TFIELDS", "-1"), "END"}); }),
              "BINTABLE TFIELDS=-1 is negative");
}

TEST(HduTableSchema, MissingTformNamesTheKey) {
    // The single TFORM present fills NAXIS1 exactly, so the width check could not notice the
    // absent second column; the key lookup has to.
    common::Cards c = {card("NAXIS1", "4"), card("TFIELDS", "2"), str_card("TFORM1", "1J"), "END"};
    EXPECT_EQ(value_error([&] { columns::parse_columns(c); }), "BINTABLE missing required TFORM2 keyword");
}

TEST(HduTableSchema, WidthsOffsetsAndVariableColumns) {
    // The widths must add up to NAXIS1: 2 + 3 + 0 + 0 + 8 + 8 + 16 + 8 + 24 = 69. "1PE (7)" also
    // shows that a blank before the parenthesis is accepted.
    auto cols = columns::parse_columns(table_cards({"16X", "17X", "0X", "0E", "1PE(100)", "PE", "1QD(max)", "1PE (7)", "6E"}, 2 + 3 + 8 + 8 + 16 + 8 + 24,
                                                   {str_card("TDIM9", "(2,3)")}));
    ASSERT_EQ(cols.size(), 9u);
    EXPECT_EQ(cols[0].width, 2u);
    EXPECT_EQ(cols[1].width, 3u);
    EXPECT_EQ(cols[2].width, 0u);
    EXPECT_EQ(cols[3].width, 0u);
    // A variable-length column occupies just its descriptor in the row, 8 bytes for P and 16 for
    // Q, whatever maximum stands in parentheses.
    EXPECT_EQ(cols[4].width, 8u);
    // For a variable-length column, letter holds the type of the heap elements and var_kind holds
    // the descriptor form. Code that looks at letter alone would mistake this column for a fixed
    // 'E'.
    EXPECT_EQ(cols[4].letter, 'E');
    EXPECT_EQ(cols[4].var_kind, 'P');
    EXPECT_EQ(cols[6].width, 16u);
    EXPECT_EQ(cols[6].var_kind, 'Q');
    // The offset is the sum of the widths before it, 37 here; the two zero-width columns add
    // nothing.
    EXPECT_EQ(cols[7].offset, 2u + 3 + 8 + 8 + 16);
    EXPECT_EQ(cols[8].dims, (std::vector<uint64_t>{2, 3}));
    // Without a TTYPE the name is COL plus the column number counted from 1, while the vector
    // index counts from 0.
    EXPECT_EQ(cols[0].name, "COL1");
    EXPECT_EQ(cols[8].name, "COL9");
}

TEST(HduTableSchema, NullsOnlyForIntegerLetters) {
    // TNULL on a floating column is dropped without an error. For 1PJ the inner letter decides, so
    // the null value is kept. For 'B' it is compared as an unsigned byte, which makes 255 a usable
    // null.
    auto cols = columns::parse_columns(table_cards({"1E", "1PJ", "1B"}, 4 + 8 + 1,
                                                   {card("TNULL1", "5"), card("TNULL2", "-1"), card("TNULL3", "255")}));
    EXPECT_FALSE(cols[0].tnull);
    EXPECT_EQ(cols[1].tnull, -1);
    EXPECT_EQ(cols[2].tnull, 255);
}

TEST(HduTableSchema, EmptyAndRepeatedNamesBecomeUnique) {
    auto cols = columns::parse_columns(table_cards(
        {"1J", "1J", "1J", "1J", "1J", "1J"}, 24,
        {str_card("TTYPE1", "flux"), str_card("TTYPE2", "flux"), str_card("TTYPE3", "  "), str_card("TTYPE4", "flux_2"),
         str_card("TTYPE5", "COL3"), str_card("TTYPE6", "flux")}));
    std::vector<std::string> names;
    for (auto& c : cols) names.push_back(c.name);
    // Column 4 really is called flux_2, so column 2 has to skip that suffix and becomes flux_3,
    // even though column 4 comes later. Column 6 then gets flux_4. The blank third name becomes
    // COL3, which pushes the literal COL3 of column 5 to COL3_2.
    EXPECT_EQ(names, (std::vector<std::string>{"flux", "flux_3", "COL3", "flux_2", "COL3_2", "flux_4"}));
}

TEST(HduTableSchema, LeadingBlanksOfNamesAreKept) {
    auto cols = columns::parse_columns(table_cards({"1J"}, 4, {str_card("TTYPE1", "  ra ")}));
    // Trailing blanks are padding and are dropped, but leading blanks belong to the name.
    EXPECT_EQ(cols[0].name, "  ra");
}

TEST(HduTableSchema, OverflowingWidthsAreRefusedNamingTheColumn) {
    // The repeat is 2^62, and at 8 bytes per element the width would be 2^65. Unchecked, the
    // product would wrap to 0 and agree with the NAXIS1 of 0 given here once the first column was
    // left out.
    EXPECT_EQ(value_error([] { columns::parse_columns(table_cards({"1J", "4611686018427387904D"}, 0)); }),
              "column 2: TFORM='4611686018427387904D' field width: size overflows 64 bits");
    EXPECT_EQ(value_error([] {
                  // Each width fits by itself. The first two add up to 2^64 - 2, which still fits,
                  // and the last 2 bytes reach 2^64, so the error names column 3.
                  columns::parse_columns(table_cards({"9223372036854775807B", "9223372036854775807B", "2B"}, 0));
              }),
              "column 3: row width: size overflows 64 bits");
    EXPECT_EQ(value_error([] {
                  columns::parse_columns(
                      table_cards({"4E"}, 16, {str_card("TDIM1", "(4294967296,4294967296,2)")}));
              }),
              "column 1: TDIM='(4294967296,4294967296,2)' dimension product: size overflows 64 bits");
}

TEST(HduTableSchema, TableMetaHeapAndDataSize) {
    auto base = table_cards({"2J"}, 8);
    // Without THEAP the heap starts right after the rows, at 10 * 8 = 80, and without PCOUNT the
    // data ends there too.
    auto m = columns::parse_table_meta(base);
    EXPECT_EQ(m.nrows, 10u);
    EXPECT_EQ(m.theap, 80u);
    EXPECT_EQ(m.data_size, 80u);
    auto with = table_cards({"2J"}, 8, {card("THEAP", "200"), card("PCOUNT", "300")});
    auto m2 = columns::parse_table_meta(with);
    EXPECT_EQ(m2.theap, 200u);
    // The data size is the rows plus PCOUNT, 80 + 300. THEAP does not enter into it, because
    // PCOUNT already covers any gap before the heap.
    EXPECT_EQ(m2.data_size, 380u);
    // A THEAP of 0 is treated like a missing one; taken literally, it would place the heap on top
    // of the rows.
    auto zero = table_cards({"2J"}, 8, {card("THEAP", "0")});
    EXPECT_EQ(columns::parse_table_meta(zero).theap, 80u);
    EXPECT_EQ(read::heap_base_in_data(with), 200u);
    EXPECT_EQ(read::heap_base_in_data(base), 80u);
    // Unlike parse_columns, this helper does not throw when the row count is missing: it yields 0.
    EXPECT_EQ(read::heap_base_in_data({card("NAXIS1", "8"), "END"}), 0u);
}

TEST(HduTableSchema, ScalingKinds) {
    // Classifies a column from its letter and the two scaling values alone.
    auto kind = [](char letter, double tscal, double tzero) {
        Column c = col(letter, 1);
        c.tscal = tscal;
        c.tzero = tzero;
        return columns::scaling_kind(c);
    };
    // The unsigned trick applies when the scale is 1 and the zero is exactly the offset that flips
    // the sign range of that integer width. Half a unit more, as in the next check, needs
    // floating-point scaling.
    EXPECT_EQ(kind('I', 1, 32768), ScalingKind::UnsignedTrick);
    EXPECT_EQ(kind('I', 1, 32768.5), ScalingKind::GeneralScaling);
    // Bytes go the other way: 'B' is stored unsigned, so an offset of -128 makes it signed.
    EXPECT_EQ(kind('B', 1, -128), ScalingKind::UnsignedTrick);
    EXPECT_EQ(kind('J', 1, 2147483648.0), ScalingKind::UnsignedTrick);
    EXPECT_EQ(kind('K', 1, 9223372036854775808.0), ScalingKind::UnsignedTrick);
    // Text and logical columns ignore scaling values instead of refusing them.
    EXPECT_EQ(kind('A', 2, 0), ScalingKind::NoScaling);
    EXPECT_EQ(kind('L', 1, 5), ScalingKind::NoScaling);
    // Negative zero compares equal to zero, so it counts as unscaled. NaN compares unequal to
    // everything, so the next two cases fall through to general scaling.
    EXPECT_EQ(kind('E', 1, -0.0), ScalingKind::NoScaling);
    EXPECT_EQ(kind('E', NAN, 0), ScalingKind::GeneralScaling);
    EXPECT_EQ(kind('D', 1, NAN), ScalingKind::GeneralScaling);
    EXPECT_EQ(value_error([&] { kind('C', 1, 1); }),
              "column 'c' has TSCAL/TZERO set on a complex column (TFORM='C'); FITS does not unambiguously specify how "
              "to apply scaling to complex values.  Use scale=False to read raw stored values.");
    EXPECT_THROW(columns::byteswap_unit('Z'), common::InternalError);
}

TEST(HduTableSchema, NumpyCodesAndShapes) {
    Column a = col('A', 6);
    // The first TDIM axis of a text column is the string length, so (3,2) means two strings of
    // three characters: U3 with shape {2}.
    a.dims = std::vector<uint64_t>{3, 2};
    auto fa = read::field_dtype_and_shape(a, true);
    EXPECT_EQ(fa.code, "U3");
    EXPECT_EQ(fa.shape, (std::vector<uint64_t>{2}));
    Column e = col('E', 12);
    e.dims = std::vector<uint64_t>{4, 3};
    // TDIM lists the fastest-varying axis first and numpy's default order lists it last, so the
    // dims are reversed.
    EXPECT_EQ(read::field_dtype_and_shape(e, true).shape, (std::vector<uint64_t>{3, 4}));
    EXPECT_EQ(read::field_dtype_and_shape(col('X', 16), true).shape, (std::vector<uint64_t>{16}));
    // A repeat of 1 without TDIM gives a scalar field, which is an empty shape and not {1}.
    EXPECT_TRUE(read::field_dtype_and_shape(col('J', 1), true).shape.empty());
    Column u = col('J', 1);
    u.tzero = 2147483648.0;
    // The flag chooses between scaled and raw output: the same column is u4 with the unsigned
    // trick applied and i4 without it.
    EXPECT_EQ(read::field_dtype_and_shape(u, true).code, "u4");
    EXPECT_EQ(read::field_dtype_and_shape(u, false).code, "i4");
}

// ---- Cell conversion --------------------------------------------------------------

namespace {

// Converts one text cell and returns it without trailing NULs. The output takes 4 bytes per
// character, and it starts filled with 0xEE so that positions the converter leaves unwritten show
// up as wrong characters.
std::u32string text_cell(const std::string& stored, uint64_t len) {
    Column c = col('A', len);
    std::vector<uint8_t> field(4 * len, 0xEE);
    read::convert_column_cell(c, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stored.data()), stored.size()),
                              field, 0, ScalingKind::NoScaling);
    std::u32string out(len, U'\0');
    std::memcpy(out.data(), field.data(), field.size());
    while (!out.empty() && out.back() == U'\0') out.pop_back();
    return out;
}

}  // namespace

TEST(HduTableCells, TextEndsAtNulAndDropsTrailingBlanksOnly) {
    // The explicit lengths matter: built from a plain literal, a std::string would stop at the
    // first embedded NUL.
    EXPECT_EQ(text_cell(std::string("AB  ", 4), 4), U"AB");
    EXPECT_EQ(text_cell(std::string("AB\0CD", 5), 5), U"AB");
    EXPECT_EQ(text_cell(std::string("AB  \0", 5), 5), U"AB");
    EXPECT_EQ(text_cell(std::string("  AB", 4), 4), U"  AB");
    EXPECT_EQ(text_cell(std::string("    ", 4), 4), U"");
    // Every length around the 16-byte chunking, text and blanks in every place.
    for (uint64_t len = 1; len <= 40; ++len) {
        // n is the number of leading characters that are text; the rest of the cell is blank. It
        // runs from an empty cell to a full one.
        for (uint64_t n = 0; n <= len; ++n) {
            std::string s(len, ' ');
            for (uint64_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
            // A blank in first place checks that leading blanks survive. With n = 1 the cell is
            // all blank and the expected text is empty.
            if (n > 0) s[0] = ' ';
            std::u32string want;
            for (uint64_t i = 0; i < n; ++i) want += static_cast<char32_t>(static_cast<unsigned char>(s[i]));
            while (!want.empty() && want.back() == U' ') want.pop_back();
            EXPECT_EQ(text_cell(s, len), want) << len << " " << n;
        }
    }
}

TEST(HduTableCells, TextFieldIsClearedPastTheText) {
    Column c = col('A', 20);
    std::string stored = "ab" + std::string(18, '\0');
    std::vector<uint8_t> field(80, 0xEE);
    read::convert_column_cell(c, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stored.data()), 20), field,
                              0, ScalingKind::NoScaling);
    // Two characters fill the first 8 bytes. The other 72 must be zeroed by the converter, or old
    // buffer contents would appear as text.
    for (size_t i = 8; i < 80; ++i) EXPECT_EQ(field[i], 0) << i;
}

TEST(HduTableCells, NonAsciiTextNamesRowBytePositionAndColumn) {
    Column c = col('A', 5);
    c.name = "NAME";
    std::vector<uint8_t> stored = {'a', 'b', 0xE9, 'c', 'd'};
    std::vector<uint8_t> field(20);
    // The row argument, 4 here, serves the message, and the byte position counts from 0.
    EXPECT_EQ(value_error([&] { read::convert_column_cell(c, stored, field, 4, ScalingKind::NoScaling); }),
              "column 'NAME' row 4 contains non-ASCII byte 0xE9 at position 2 (read this column with "
              "table.read_column('NAME', as_bytes=True) to get raw bytes)");
    // A high byte after the NUL is not text.
    std::vector<uint8_t> after = {'a', 0, 0xE9, 0, 0};
    EXPECT_NO_THROW(read::convert_column_cell(c, after, field, 0, ScalingKind::NoScaling));
    // Positions count within each string of a TDIM text cell; long strings too.
    Column t = col('A', 40);
    t.dims = std::vector<uint64_t>{20, 2};
    std::vector<uint8_t> two(40, 'x');
    // This is byte 37 of the cell but byte 17 of its second string, and 17 is what the message
    // must give. It also lies past the first 16-byte chunk of that string.
    two[20 + 17] = 0x80;
    std::vector<uint8_t> f2(160);
    EXPECT_NE(value_error([&] { read::convert_column_cell(t, two, f2, 0, ScalingKind::NoScaling); }).find("at position 17"),
              std::string::npos);
}

TEST(HduTableCells, LogicalsBitsAndIntegers) {
    std::vector<uint8_t> f(4);
    // Just the byte 'T' gives 1. Lower-case 't' and the zero byte both come out as 0.
    std::vector<uint8_t> l = {'T', 'F', 't', 0};
    read::convert_column_cell(col('L', 4), l, f, 0, ScalingKind::NoScaling);
    EXPECT_EQ(f, (std::vector<uint8_t>{1, 0, 0, 0}));

    // Bits unpack from the highest down: 0xA5 is 10100101. Of 0xC0 just the top two bits are used,
    // because the column has 10 bits and the rest is padding.
    std::vector<uint8_t> bits = {0xA5, 0xC0};
    std::vector<uint8_t> fb(10);
    read::convert_column_cell(col('X', 10), bits, fb, 0, ScalingKind::NoScaling);
    EXPECT_EQ(fb, (std::vector<uint8_t>{1, 0, 1, 0, 0, 1, 0, 1, 1, 1}));

    // The stored values are -32768 and 32767; adding 32768 gives 0 and 65535. The column's tzero
    // is never set, so the ScalingKind argument alone brings about the shift.
    std::vector<uint8_t> i = {0x80, 0x00, 0x7F, 0xFF};
    std::vector<uint8_t> fi(4);
    read::convert_column_cell(col('I', 2), i, fi, 0, ScalingKind::UnsignedTrick);
    uint16_t u[2];
    std::memcpy(u, fi.data(), 4);
    EXPECT_EQ(u[0], 0);
    EXPECT_EQ(u[1], 65535);

    std::vector<uint8_t> b = {0};
    std::vector<uint8_t> fbb(1);
    read::convert_column_cell(col('B', 1), b, fbb, 0, ScalingKind::UnsignedTrick);
    EXPECT_EQ(static_cast<int8_t>(fbb[0]), -128);

    // The two floats of a complex value are swapped separately. Reversing all 8 bytes at once
    // would exchange the real and imaginary parts.
    std::vector<uint8_t> c = {0x3F, 0x80, 0, 0, 0xC0, 0, 0, 0};
    std::vector<uint8_t> fc(8);
    read::convert_column_cell(col('C', 1), c, fc, 0, ScalingKind::NoScaling);
    float parts[2];
    std::memcpy(parts, fc.data(), 8);
    EXPECT_EQ(parts[0], 1.0f);
    EXPECT_EQ(parts[1], -2.0f);
}

TEST(HduTableCells, GeneralScalingMultipliesThenAdds) {
    Column j = col('J', 1);
    j.tscal = 0.1;
    j.tzero = 1.0;
    std::vector<uint8_t> s = {0, 0, 0, 7};
    std::vector<uint8_t> f(8);
    read::convert_column_cell(j, s, f, 0, ScalingKind::GeneralScaling);
    double v;
    std::memcpy(&v, f.data(), 8);
    // The volatile variable forces the product to be rounded to double before the addition. A
    // fused multiply-add rounds once and could differ in the last bit, and the comparison is
    // exact.
    volatile double prod = 7 * 0.1;
    EXPECT_EQ(v, prod + 1.0);
}

TEST(HduTableCells, NullMasksCompareStoredValues) {
    // Masks are computed from the big-endian stored bytes, before any scaling, and hold 1 where
    // the value equals the null.
    std::vector<uint8_t> j = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1};
    std::vector<uint8_t> m(2);
    read::write_cell_mask('J', 2, -1, j.data(), m.data());
    EXPECT_EQ(m, (std::vector<uint8_t>{1, 0}));
    std::vector<uint8_t> b = {0xFF};
    read::write_cell_mask('B', 1, 255, b.data(), m.data());
    EXPECT_EQ(m[0], 1);
    // The byte 0xFF is 255, never -1, so nothing matches. The mask held 1 from the call before,
    // which shows that non-matches are written as 0 and not skipped.
    read::write_cell_mask('B', 1, -1, b.data(), m.data());
    EXPECT_EQ(m[0], 0);
}

TEST(HduTableCells, CopyWithByteswap) {
    // Nine bytes hold two whole units of 4. The ninth is neither swapped nor copied, so the output
    // keeps its initial 0 there.
    std::vector<uint8_t> s = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<uint8_t> o(9, 0);
    read::copy_with_byteswap(s, o, 4);
    EXPECT_EQ(o, (std::vector<uint8_t>{4, 3, 2, 1, 8, 7, 6, 5, 0}));
    std::vector<uint8_t> small = {1, 2};
    std::vector<uint8_t> o2(2, 9);
    read::copy_with_byteswap(small, o2, 4);
    // Input shorter than one unit leaves the output untouched.
    EXPECT_EQ(o2, (std::vector<uint8_t>{9, 9}));
}

TEST(HduTableCells, DescriptorsDecodePUnsignedAndQSigned) {
    // A P descriptor is two big-endian 32-bit words, count then offset. Read as signed, 0x80000000
    // would be negative; it must give 2147483648.
    std::vector<uint8_t> p = {0x80, 0, 0, 0, 0, 0, 0, 0x10};
    auto [n, off] = read::read_descriptor('P', p);
    EXPECT_EQ(n, 2147483648LL);
    EXPECT_EQ(off, 16);
    std::vector<uint8_t> q(16, 0);
    q[7] = 3;
    q[15] = 9;
    auto [qn, qo] = read::read_descriptor('Q', q);
    EXPECT_EQ(qn, 3);
    EXPECT_EQ(qo, 9);
    // Q words are signed 64-bit, so a negative count can come out of decoding. HeapReader is what
    // refuses it later.
    std::vector<uint8_t> neg(16, 0xff);
    EXPECT_EQ(read::read_descriptor('Q', neg).first, -1);
    EXPECT_THROW(read::read_descriptor('X', q), common::InternalError);
    EXPECT_THROW(read::read_descriptor('Q', p), common::InternalError);  // too few bytes
}

// ---- Planning ---------------------------------------------------------------------

TEST(HduTablePlan, RowsInScatteredOrderBecomeAscendingRuns) {
    // Runs go up in file order, while position() tells where each row belongs in the output: row 2
    // was asked for second, so it goes to slot 1.
    auto p = read::plan_from_rows({5, 2});
    ASSERT_EQ(p.runs.size(), 2u);
    EXPECT_EQ(p.runs[0].start_row, 2u);
    EXPECT_EQ(p.runs[0].position(0), 1u);
    EXPECT_EQ(p.runs[1].start_row, 5u);
    EXPECT_EQ(p.runs[1].position(0), 0u);
    // Neighbouring rows join into one run even when requested backwards; out_positions carries the
    // reversal.
    auto rev = read::plan_from_rows({3, 2, 1, 0});
    ASSERT_EQ(rev.runs.size(), 1u);
    EXPECT_EQ(rev.runs[0].count, 4u);
    EXPECT_EQ(rev.runs[0].out_positions, (std::vector<uint64_t>{3, 2, 1, 0}));
    // One past the highest row, which is the number of rows the file must hold.
    EXPECT_EQ(read::rows_end(rev), 4u);
}

TEST(HduTablePlan, RepeatsKeepFirstOccurrence) {
    std::vector<uint64_t> r = {5, 2, 5, 7, 2};
    read::drop_repeated_rows(r);
    EXPECT_EQ(r, (std::vector<uint64_t>{5, 2, 7}));
}

TEST(HduTablePlan, ColumnLookupTrimsAndFoldsCase) {
    std::vector<Column> cols = {col('J', 1), col('J', 1)};
    cols[0].name = "FLUX";
    cols[1].name = "ra";
    // Results follow the order of the request, not of the table, and carry the header's spelling
    // of the name.
    auto r = read::resolve_columns(cols, {"ra", " flux "});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].name, "ra");
    EXPECT_EQ(r[1].name, "FLUX");
    // Duplicates are detected after case folding, so two spellings of one column are refused.
    EXPECT_EQ(value_error([&] { read::resolve_columns(cols, {"flux", "FLUX"}); }),
              "duplicate column name in request: 'FLUX'");
    // An empty list is an error and is not taken to mean all columns.
    EXPECT_EQ(value_error([&] { read::resolve_columns(cols, {}); }),
              "columns= requested an empty list; pass None for all columns");
    EXPECT_EQ(value_error([&] { read::resolve_columns(cols, {"dec"}); }),
              "unknown column name: 'dec'.  Available columns: [\"FLUX\", \"ra\"]");
}

// ---- Run pass and heap ---------------------------------------------------------------

TEST(HduTableRunPass, TruncatedTableIsAShortReadBeforeAnyConversion) {
    auto st = mem_storage(std::vector<uint8_t>(100, 0));
    auto offs = common::new_offsets(0, 0, 40);
    auto plan = read::plan_all_rows(10);  // 10 rows of 8 bytes from offset 40: 120 > 100
    // The setup has no cell operations and no output buffer, so the error can come only from the
    // length check.
    read::PassSetup setup;
    setup.row_width = 8;
    std::vector<read::VarCell> q;
    EXPECT_THROW(read::process_runs(st, *offs, plan, setup, q), common::OsError);
    try {
        read::ensure_rows_in_file(st, *offs, 2, 8, 10);
        FAIL();
    } catch (const common::OsError& e) {
        EXPECT_STREQ(e.what(), "HDU 2: data unit cut short: bytes 40 to 120 were wanted but the file is 100 bytes long");
    }
    // Seven rows end at 40 + 56 = 96, inside the 100 bytes; an eighth would reach 104.
    EXPECT_NO_THROW(read::ensure_rows_in_file(st, *offs, 2, 8, 7));
}

TEST(HduTableRunPass, ClosedFileIsRefused) {
    auto slot = std::make_shared<common::StorageSlot>();
    auto offs = common::new_offsets(0, 0, 0);
    try {
        read::ensure_rows_in_file(slot, *offs, 1, 8, 1);
        FAIL();
    } catch (const common::OsError& e) {
        EXPECT_STREQ(e.what(), "file is closed");
    }
}

TEST(HduTableRunPass, ScatteredRowsLandAtTheirPositions) {
    // 6 rows of one big-endian int32 holding the row number.
    std::vector<uint8_t> bytes(24);
    // The row number goes into the last of the four bytes, the lowest in big-endian order.
    for (int r = 0; r < 6; ++r) bytes[4 * r + 3] = static_cast<uint8_t>(r);
    auto st = mem_storage(bytes);
    auto offs = common::new_offsets(0, 0, 0);
    Column c = col('J', 1);
    // In file order the rows are 1, 2, 4, 5 and must land in slots 1, 2, 0, 3.
    auto plan = read::plan_from_rows({4, 1, 2, 5});
    std::vector<int32_t> out(4, -1);
    read::PassSetup setup;
    setup.row_width = 4;
    setup.ops.push_back(read::make_cell_op(c, ScalingKind::NoScaling, 0, 4));
    setup.out = reinterpret_cast<uint8_t*>(out.data());
    setup.itemsize = 4;
    std::vector<read::VarCell> q;
    read::process_runs(st, *offs, plan, setup, q);
    EXPECT_EQ(out, (std::vector<int32_t>{4, 1, 2, 5}));
}

TEST(HduTableRunPass, FirstBadTextInRowOrderIsReported) {
    // Two 2A columns; row 1 has a bad byte in column 2, row 2 in column 1.
    std::vector<uint8_t> bytes = {'a', 'a', 'b', 'b', 'c', 'c', 'd', 0xF0, 0xF1, 'e', 'f', 'f'};
    auto st = mem_storage(bytes);
    auto offs = common::new_offsets(0, 0, 0);
    Column c1 = col('A', 2, 0), c2 = col('A', 2, 2);
    c1.name = "one";
    c2.name = "two";
    // Each output row is 16 bytes: two columns of two characters at 4 bytes each, which gives the
    // field offsets 0 and 8 below.
    std::vector<uint8_t> out(3 * 16);
    read::PassSetup setup;
    setup.row_width = 4;
    setup.ops.push_back(read::make_cell_op(c1, ScalingKind::NoScaling, 0, 8));
    setup.ops.push_back(read::make_cell_op(c2, ScalingKind::NoScaling, 8, 8));
    setup.out = out.data();
    setup.itemsize = 16;
    std::vector<read::VarCell> q;
    std::string msg = value_error([&] { read::process_runs(st, *offs, read::plan_all_rows(3), setup, q); });
    // The hint about reading raw bytes is cut off, leaving the column, row and position to
    // compare.
    EXPECT_EQ(msg.substr(0, msg.find(" (read")), "column 'two' row 1 contains non-ASCII byte 0xF0 at position 1");
}

namespace {

// A heap of `size` bytes whose byte i is i % 251, after a 16-byte table.
common::SharedStorage heap_file(uint64_t size) {
    // Since 251 is odd, the pattern does not line up with power-of-two distances, so data fetched
    // from such a wrong offset differs from what is expected.
    std::vector<uint8_t> b(16 + size);
    for (uint64_t i = 0; i < size; ++i) b[16 + i] = static_cast<uint8_t>(i % 251);
    return mem_storage(b);
}

}  // namespace

TEST(HduTableHeap, CellsComeBackInHeapOrderWithTheirBytes) {
    auto st = heap_file(3 << 20);
    auto offs = common::new_offsets(0, 0, 0);
    // In each cell the first value is the output row, the third the element count and the last the
    // offset from the start of the heap, not of the file.
    std::vector<read::VarCell> cells = {{0, 0, 4, 2 << 20}, {1, 0, 4, 100}, {2, 0, 0, 5}, {3, 0, 2, 100}};
    read::HeapReader r(st, offs, 16, 16 + (3 << 20), cells, {'B'});
    ASSERT_EQ(r.size(), 4u);
    // The reader sorts cells by heap offset, so index k is not the queue position; out_row links a
    // cell back to its row. Cells with equal offsets stay in queue order.
    EXPECT_EQ(r.cell(0).out_row, 2u);  // offset 5
    EXPECT_EQ(r.cell(1).out_row, 1u);  // offset 100, queued first
    EXPECT_EQ(r.cell(2).out_row, 3u);
    EXPECT_EQ(r.cell(3).out_row, 0u);
    // The constructor checks and plans; the data is read here, so bytes() is used after this call.
    r.fetch();
    EXPECT_TRUE(r.bytes(0).empty());
    auto b1 = r.bytes(1);
    ASSERT_EQ(b1.size(), 4u);
    EXPECT_EQ(b1[0], 100 % 251);
    EXPECT_EQ(r.bytes(2)[1], 101);
    auto b3 = r.bytes(3);
    EXPECT_EQ(b3[0], (2 << 20) % 251);
}

TEST(HduTableHeap, CellsNamingTheSameBytesAreFetchedOnce) {
    // A thousand cells of one 64 KiB range, and two far apart: the fetch
    // keeps the union of their ranges, not a copy per cell.
    auto st = heap_file(4 << 20);
    auto offs = common::new_offsets(0, 0, 0);
    std::vector<read::VarCell> cells;
    for (uint64_t i = 0; i < 1000; ++i) cells.push_back({i, 0, 65536, 1000});
    cells.push_back({1000, 0, 10, 3 << 20});
    cells.push_back({1001, 0, 10, 1000 + 65536 + 5});  // within the gap: joins the first span
    read::HeapReader r(st, offs, 16, 16 + (4 << 20), cells, {'B'});
    // The first span runs from 1000 over 65536 bytes, the 5-byte gap and 10 more bytes; the
    // distant cell adds its own 10. One copy per cell would take over 65 million bytes.
    EXPECT_EQ(r.fetch_bytes(), 65536u + 5 + 10 + 10);
    r.fetch();
    for (size_t k = 0; k < r.size(); ++k) {
        auto b = r.bytes(k);
        const uint64_t at = static_cast<uint64_t>(r.cell(k).offset);
        ASSERT_EQ(b.size(), static_cast<size_t>(r.cell(k).nelem));
        EXPECT_EQ(b.front(), at % 251);
        EXPECT_EQ(b.back(), (at + b.size() - 1) % 251);
    }
}

TEST(HduTableHeap, NegativeDescriptorsAreRefusedFirst) {
    auto st = heap_file(100);
    auto offs = common::new_offsets(0, 0, 0);
    // The first cell is also bad, lying far past the 100-byte heap, yet the negative count of the
    // second is what must be reported.
    std::vector<read::VarCell> cells = {{0, 0, 1, 1 << 30}, {1, 0, -2147483648LL, 16}};
    try {
        read::HeapReader r(st, offs, 16, 116, cells, {'E'});
        FAIL();
    } catch (const common::OsError& e) {
        EXPECT_STREQ(e.what(), "variable cell descriptor (nelements=-2147483648, heap_offset=16) has negative values");
    }
}

TEST(HduTableHeap, HostileDescriptorsAreRefusedBeforeAnyBuffer) {
    auto st = heap_file(100);
    auto offs = common::new_offsets(0, 0, 0);
    // Only constructs the reader and never fetches, so a refusal comes from the descriptor alone.
    // An empty result means the cell was accepted.
    auto refuse = [&](read::VarCell c, char letter, uint64_t data_size) -> std::string {
        try {
            read::HeapReader r(st, offs, 16, data_size, {c}, {letter});
        } catch (const common::OsError& e) {
            return e.what();
        }
        return "";
    };
    // At 16 bytes per element this byte count does not fit in 64 bits, so the check must not rely
    // on a wrapped product.
    EXPECT_EQ(refuse({0, 0, INT64_MAX, 0}, 'M', 116),
              "variable cell descriptor (nelements=9223372036854775807, heap_offset=0) reaches past the end of the heap");
    EXPECT_EQ(refuse({0, 0, 2147483647, 0}, 'D', 116),
              "variable cell descriptor (nelements=2147483647, heap_offset=0) reaches past the end of the heap");
    // Offset plus length would pass INT64_MAX, so a signed sum would overflow before it could be
    // compared.
    EXPECT_EQ(refuse({0, 0, 1, INT64_MAX}, 'B', 116),
              "variable cell descriptor (nelements=1, heap_offset=9223372036854775807) reaches past the end of the heap");
    // The declared data size of 1000 leaves room for heap bytes 60 to 110, but the file has just
    // 116 bytes and the cell would end at 16 + 110 = 126. The two limits are checked separately,
    // with separate messages.
    EXPECT_EQ(refuse({0, 0, 50, 60}, 'B', 1000),
              "variable cell descriptor (nelements=50, heap_offset=60) reaches past the end of the file");
    // A cell without elements reads nothing, so its offset is not held against it.
    EXPECT_EQ(refuse({0, 0, 0, INT64_MAX}, 'B', 116), "");
    // A cell that ends exactly at the end of the heap is accepted.
    EXPECT_EQ(refuse({0, 0, 100, 0}, 'B', 116), "");
}
