// Kernel tests of the ASCII table: the column schema and the field codec.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.h"
#include "hdu_ascii_table/columns.h"
#include "hdu_ascii_table/format.h"
#include "hdu_ascii_table/read_pass.h"
#include "test_expect.h"

using namespace hdu_ascii_table;
using columns::AsciiColumn;

namespace {

std::string card(const std::string& key, const std::string& value) {
    std::string k = key;
    k.resize(8, ' ');
    return k + "= " + value;
}
std::string str_card(const std::string& key, const std::string& value) { return card(key, "'" + value + "'"); }

// A TABLE header with (TBCOL, TFORM) pairs and extra cards.
common::Cards ascii_cards(const std::vector<std::pair<int, std::string>>& fields, int naxis1,
                          std::vector<std::string> extra = {}) {
    common::Cards c = {card("XTENSION", "'TABLE   '"), card("NAXIS1", std::to_string(naxis1)), card("NAXIS2", "3"),
                       card("TFIELDS", std::to_string(fields.size()))};
    for (size_t i = 0; i < fields.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        c.push_back(card("TBCOL" + n, std::to_string(fields[i].first)));
        c.push_back(str_card("TFORM" + n, fields[i].second));
    }
    for (auto& e : extra) c.push_back(e);
    c.push_back("END");
    return c;
}

std::span<const uint8_t> bytes(const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

TEST(AsciiSchema, TformGrammar) {
    struct Case {
        std::string tform;
        char letter;
        uint64_t width;
        std::optional<uint64_t> decimals;
    };
    for (const Case& c : std::vector<Case>{{"i5", 'I', 5, {}},
                                           {" I5 ", 'I', 5, {}},
                                           {"I+5", 'I', 5, {}},
                                           {"F8.0", 'F', 8, 0},
                                           {"F5.10", 'F', 5, 10},
                                           {"e15.7", 'E', 15, 7},
                                           {"D25.17", 'D', 25, 17},
                                           {"A10", 'A', 10, {}}}) {
        auto t = columns::parse_ascii_tform(1, c.tform);
        EXPECT_EQ(t.letter, c.letter) << c.tform;
        EXPECT_EQ(t.width, c.width) << c.tform;
        EXPECT_EQ(t.decimals, c.decimals) << c.tform;
    }
}

TEST(AsciiSchema, TformRefusals) {
    struct Case {
        std::string tform, message;
    };
    for (const Case& c : std::vector<Case>{
             {"I-5", "column 2: TFORM='I-5' width '-5' is not a positive integer"},
             {"A10.", "column 2: TFORM='A10.' has decimal modifier on letter 'A' (only F/E/D take Fw.d form)"},
             {"F8", "column 2: TFORM='F8' is missing decimal modifier (need 'Fw.d' form)"},
             {"F8.3.2", "column 2: TFORM='F8.3.2' decimals '3.2' is not a non-negative integer"},
             {"x5", "column 2: TFORM='x5' uses unsupported ASCII-table type letter 'X'; expected one of A, I, F, E, D"},
             {"I0", "column 2: TFORM='I0' has zero width"},
             {"  ", "column 2: TFORM='  ' is empty"},
             {"I99999999999999999999", "column 2: TFORM='I99999999999999999999' width '99999999999999999999' is not "
                                       "a positive integer"}}) {
        expect_error<common::ValueError>([&] { columns::parse_ascii_tform(2, c.tform); }, c.message);
    }
}

TEST(AsciiSchema, ColumnsFromCards) {
    auto cols = columns::parse_ascii_columns(ascii_cards(
        {{11, "I5"}, {1, "A10"}, {17, "F8.3"}}, 24,
        {str_card("TTYPE1", "ID"), str_card("TNULL1", " -999 "), card("TNULL2", "99"), str_card("TUNIT3", "deg"),
         str_card("TSCAL3", "abc"), card("TZERO3", "1.5"), str_card("TTYPE2", "  name   ")}));
    ASSERT_EQ(cols.size(), 3u);
    EXPECT_EQ(cols[0].name, "ID");
    EXPECT_EQ(cols[0].tbcol, 10u);
    EXPECT_EQ(cols[0].tnull, std::optional<std::string>("-999"));
    EXPECT_EQ(cols[1].name, "  name");  // leading blanks stay
    EXPECT_FALSE(cols[1].tnull.has_value());  // an unquoted TNULL counts as absent
    EXPECT_EQ(cols[2].name, "COL3");
    EXPECT_EQ(cols[2].unit, std::optional<std::string>("deg"));
    EXPECT_EQ(cols[2].tscal, 1.0);
    EXPECT_EQ(cols[2].tzero, 1.5);
    EXPECT_EQ(columns::tform_text(cols[2]), "F8.3");
}

TEST(AsciiSchema, HeaderRefusals) {
    struct Case {
        common::Cards cards;
        std::string message;
    };
    common::Cards no_tfields = {card("NAXIS1", "10"), "END"};
    for (const Case& c : std::vector<Case>{
             {no_tfields, "ASCII table missing required TFIELDS keyword"},
             {ascii_cards({{0, "I5"}}, 10), "column 1: TBCOL1=0 must be >= 1 (columns start at byte 1)"},
             {ascii_cards({{1, "I5"}, {6, "I5"}}, 8),
              "column 2: TBCOL2=6 + TFORM width 5 extends past NAXIS1=8 (row width)"},
             {ascii_cards({{1, "I5"}, {3, "I5"}}, 10),
              "ASCII table columns 1 (TBCOL=1, width=5) and 2 (TBCOL=3, ...) overlap on disk; this is rejected as "
              "likely-corrupt (no sane writer produces overlap)"},
             {ascii_cards({{4, "I5"}, {4, "I2"}}, 10),
              "ASCII table columns 1 (TBCOL=4, width=5) and 2 (TBCOL=4, ...) overlap on disk; this is rejected as "
              "likely-corrupt (no sane writer produces overlap)"}}) {
        expect_error<common::ValueError>([&] { columns::parse_ascii_columns(c.cards); }, c.message);
    }
    common::Cards missing_tbcol = ascii_cards({{1, "I5"}}, 10);
    missing_tbcol[3] = card("TFIELDS", "2");
    expect_error<common::ValueError>([&] { columns::parse_ascii_columns(missing_tbcol); },
                                     "ASCII table missing required TBCOL2 keyword");
    // A TBCOL that is not an integer counts as missing.
    common::Cards real_tbcol = ascii_cards({{1, "I5"}}, 10);
    real_tbcol[4] = card("TBCOL1", "1.5");
    expect_error<common::ValueError>([&] { columns::parse_ascii_columns(real_tbcol); },
                                     "ASCII table missing required TBCOL1 keyword");
    // Fields stored out of order and adjacent are fine; so is NAXIS1 0.
    EXPECT_EQ(columns::parse_ascii_columns(ascii_cards({{11, "I5"}, {1, "I10"}}, 15)).size(), 2u);
    EXPECT_EQ(columns::parse_ascii_columns(ascii_cards({{30, "I5"}}, 0)).size(), 1u);
    EXPECT_TRUE(columns::parse_ascii_columns(ascii_cards({}, 0)).empty());
}

TEST(AsciiCodec, ParseIntegers) {
    EXPECT_EQ(format::parse_int_field(bytes(" \t  "), "c", 0), 0);
    EXPECT_EQ(format::parse_int_field(bytes("  +42 "), "c", 0), 42);
    EXPECT_EQ(format::parse_int_field(bytes("-9223372036854775808"), "c", 0), std::numeric_limits<int64_t>::min());
    for (const char* bad : {"4 2", "-92233720368547758080", "1.0", "+", "-", "+-1", "1e3"})
        expect_error<common::ValueError>([&] { format::parse_int_field(bytes(bad), "c", 7); },
                                         std::string("column 'c' row 7: failed to parse integer from '") + bad + "'");
    expect_error<common::ValueError>([&] { format::parse_int_field(bytes("1\xff"), "c", 7); },
                                     "column 'c' row 7: integer field contains non-ASCII bytes");
}

TEST(AsciiCodec, ParseFloats) {
    struct Case {
        std::string text;
        double value;
    };
    for (const Case& c : std::vector<Case>{{"   ", 0.0},
                                           {"1.5D+03", 1500.0},
                                           {"1.5d3", 1500.0},
                                           {" 1.", 1.0},
                                           {".5", 0.5},
                                           {"+2.5E-1", 0.25},
                                           {"1e400", INFINITY},
                                           {"-1e400", -INFINITY},
                                           {"1e-400", 0.0},
                                           {"0.000001e-320", 0.0},
                                           {"INF", INFINITY},
                                           {"-Infinity", -INFINITY},
                                           {"2451545.12345", 2451545.12345}})
        EXPECT_EQ(format::parse_float_field(bytes(c.text), "c", 0), c.value) << c.text;
    EXPECT_TRUE(std::isnan(format::parse_float_field(bytes("nan"), "c", 0)));
    for (const char* bad : {".", "1.5 E3", "e5", "1e", "0x10", "nan(1)", "1.5D"})
        expect_error<common::ValueError>([&] { format::parse_float_field(bytes(bad), "c", 3); },
                                         std::string("column 'c' row 3: failed to parse float from '") + bad + "'");
    expect_error<common::ValueError>([&] { format::parse_float_field(bytes("\xc3("), "c", 3); },
                                     "column 'c' row 3: float field contains non-ASCII bytes");
}

namespace {

std::string fmt_int(int64_t v, size_t w) {
    std::string slot(w, '#');
    format::format_int_field(v, std::span<uint8_t>(reinterpret_cast<uint8_t*>(slot.data()), w), "c", 0);
    return slot;
}
std::string fmt_f(double v, uint64_t d, size_t w) {
    std::string slot(w, '#');
    format::format_f_field(v, d, std::span<uint8_t>(reinterpret_cast<uint8_t*>(slot.data()), w), "c", 0);
    return slot;
}
std::string fmt_e(double v, uint64_t d, size_t w) {
    std::string slot(w, '#');
    format::format_e_field(v, d, std::span<uint8_t>(reinterpret_cast<uint8_t*>(slot.data()), w), "c", 0);
    return slot;
}
std::string fmt_a(const std::string& text, size_t w) {
    std::string slot(w, '#');
    format::format_a_field(bytes(text), std::span<uint8_t>(reinterpret_cast<uint8_t*>(slot.data()), w), "c", 0);
    return slot;
}

}  // namespace

TEST(AsciiCodec, FormatsNumbers) {
    EXPECT_EQ(fmt_int(12345, 5), "12345");
    EXPECT_EQ(fmt_int(-5, 3), " -5");
    EXPECT_EQ(fmt_f(2.5, 0, 6), "    2.");
    EXPECT_EQ(fmt_f(-0.4, 0, 3), "-0.");
    EXPECT_EQ(fmt_f(-0.001, 2, 6), " -0.00");
    EXPECT_EQ(fmt_f(-0.0, 1, 5), " -0.0");
    EXPECT_EQ(fmt_f(123.456, 2, 6), "123.46");
    EXPECT_EQ(fmt_f(0.25, 1, 4), " 0.2");
    EXPECT_EQ(fmt_e(0.3, 17, 25), "  2.99999999999999989E-01");
    EXPECT_EQ(fmt_e(1e308, 17, 25), " 1.00000000000000001E+308");
    EXPECT_EQ(fmt_e(1e-310, 17, 25), " 9.99999999999996945E-311");
    EXPECT_EQ(fmt_e(9.99999, 2, 10), "  1.00E+01");
    EXPECT_EQ(fmt_e(-1.0, 2, 9), "-1.00E+00");
    EXPECT_EQ(fmt_e(0.0, 2, 9), " 0.00E+00");
    EXPECT_EQ(fmt_e(-0.0, 2, 9), " 0.00E+00");
    EXPECT_EQ(fmt_e(-0.0, 0, 6), "0.E+00");
    EXPECT_EQ(fmt_e(-25.0, 0, 7), "-2.E+01");
    // Every value of the default D25.17 reads back as the same double.
    for (double v : {0.1, -1.0 / 3.0, 6.02214076e23, 4.9e-324, 1.7976931348623157e308}) {
        std::string t = fmt_e(v, 17, 25);
        EXPECT_EQ(format::parse_float_field(bytes(t), "c", 0), v) << t;
    }
}

TEST(AsciiCodec, FormatRefusalsLeaveTheSlot) {
    struct Case {
        std::function<std::string()> run;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {[] { return fmt_int(12345, 4); },
              "column 'c' row 0: integer value 12345 does not fit in width 4 (TFORM I4); widen the format or check "
              "the data"},
             {[] { return fmt_f(1234.5, 2, 6); },
              "column 'c' row 0: F-formatted value \"1234.50\" does not fit in width 6 (TFORM F6.2); widen the "
              "format or check the data"},
             {[] { return fmt_f(NAN, 2, 6); },
              "column 'c' row 0: F format cannot represent non-finite value NaN (NaN/Inf); use E/D format instead"},
             {[] { return fmt_e(-INFINITY, 2, 10); },
              "column 'c' row 0: E format cannot represent non-finite value -inf (NaN/Inf); an ASCII table field "
              "has no form for it"},
             {[] { return fmt_e(-1.0, 2, 8); },
              "column 'c' row 0: E-formatted value \"-1.00E+00\" does not fit in width 8 (TFORM E8.2); widen the "
              "format or check the data"},
             {[] { return fmt_a("abcdefg", 5); },
              "column 'c' row 0: text of 7 characters does not fit in width 5 (TFORM A5); widen the format or "
              "shorten the text"},
             {[] { return fmt_a("a\xc3\xa9", 5); }, "column 'c' row 0: A field contains non-ASCII byte 0xC3 at position 1"},
             {[] { return fmt_a("a\nb", 5); }, "column 'c' row 0: A field contains control byte 0x0A at position 1"},
             {[] { return fmt_a(std::string("a\0b", 3), 5); },
              "column 'c' row 0: A field contains control byte 0x00 at position 1"},
             {[] { return fmt_a("\x7f", 5); }, "column 'c' row 0: A field contains control byte 0x7F at position 0"},
             {[] { return fmt_f(1.0, 70000, 6); },
              "column 'c' row 0: format with 70000 decimals is not supported (at most 65535)"}}) {
        expect_error<common::ValueError>([&] { c.run(); }, c.message);
    }
    EXPECT_EQ(fmt_a("abc", 5), "abc  ");
    EXPECT_EQ(fmt_a("", 3), "   ");
    // NUL padding after the text is no part of it: blanks in the field, and it need not fit.
    EXPECT_EQ(fmt_a(std::string("ab\0\0\0\0", 6), 3), "ab ");
}

TEST(AsciiRead, CellConversion) {
    auto col = [](char letter, uint64_t width, std::optional<uint64_t> d = {}) {
        AsciiColumn c;
        c.name = "x";
        c.letter = letter;
        c.width = width;
        c.decimals = d;
        return c;
    };
    using K = columns::AsciiScalingKind;
    uint8_t slot[16];
    AsciiColumn i = col('I', 20);
    read::convert_ascii_cell(i, K::UnsignedTrick, bytes("-9223372036854775808"), slot, 0);
    uint64_t u;
    std::memcpy(&u, slot, 8);
    EXPECT_EQ(u, 0u);
    read::convert_ascii_cell(i, K::UnsignedTrick, bytes("9223372036854775807"), slot, 0);
    std::memcpy(&u, slot, 8);
    EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
    i.tzero = 0.5;
    read::convert_ascii_cell(i, K::GeneralScaling, bytes("3"), slot, 0);
    double d;
    std::memcpy(&d, slot, 8);
    EXPECT_EQ(d, 3.5);

    AsciiColumn a = col('A', 4);
    uint8_t text[16] = {};
    read::convert_ascii_cell(a, K::NoScaling, bytes(" ab "), text, 0);
    uint32_t units[4];
    std::memcpy(units, text, 16);
    EXPECT_EQ(units[0], uint32_t(' '));
    EXPECT_EQ(units[2], uint32_t('b'));
    EXPECT_EQ(units[3], 0u);  // trailing blanks dropped
    expect_error<common::ValueError>([&] { read::convert_ascii_cell(a, K::NoScaling, bytes("ab\xe9 "), text, 7); },
                                     "column 'x' row 7: A field contains non-ASCII byte 0xE9 at position 2");

    AsciiColumn nul = col('I', 7);
    nul.tnull = "-999";
    EXPECT_TRUE(read::is_null_field(nul, bytes("  -999 ")));
    EXPECT_FALSE(read::is_null_field(nul, bytes("  -0999")));

    EXPECT_EQ(read::ascii_field_dtype(col('F', 13, 5), true), "f8");
    EXPECT_EQ(read::ascii_field_dtype(col('E', 15, 7), true), "f4");
    EXPECT_EQ(read::ascii_field_dtype(col('E', 26, 17), true), "f8");
    EXPECT_EQ(read::ascii_field_dtype(col('D', 25, 17), false), "f8");
    EXPECT_EQ(read::ascii_field_dtype(col('A', 7), true), "U7");
}
