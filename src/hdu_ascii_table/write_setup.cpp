/*
 * Decides how each column of a new ASCII table is stored and turns those decisions into header
 * cards. A column description comes either from the numpy kind and item size or from a TFORM text
 * given by the caller, and both routes refuse what cannot be represented. The caller then sets
 * each column's offset and unit before the card builder runs, because the builder copies them into
 * the header without checking them. The functions share no state, and the order of columns in the
 * vector sets their numbers in the keywords.
 */
#include "hdu_ascii_table/write_setup.h"

#include <charconv>
#include <string_view>

#include "common/errors.h"
#include "hdu_ascii_table/columns.h"
#include "header/builders.h"
#include "header/text.h"

namespace hdu_ascii_table::write_setup {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// Leaves tbcol at 0 and tzero and unit empty; the offset depends on the columns before this one,
// so only the caller can set it.
AsciiWriteColumn column(const std::string& name, char letter, uint64_t width, std::optional<uint64_t> decimals = {}) {
    AsciiWriteColumn c;
    c.name = name;
    c.letter = letter;
    c.width = width;
    c.decimals = decimals;
    return c;
}

std::string field_prefix(const std::string& name) { return "column '" + name + "': "; }

// The narrowest F, E or D field that holds -1 as the field codec writes it:
// sign, one digit, point and the decimals, and for E and D the exponent
// "E+00" too. A narrower field could hold no negative number, and readers
// refuse a TFORM whose width does not exceed its decimals.
uint64_t narrowest_width(char letter, uint64_t decimals) {
    // F adds sign, digit and point; E and D add four more characters for the exponent. E with 7
    // decimals needs 14 and D with 17 needs 24, so the defaults E15.7 and D25.17 both satisfy the
    // rule.
    return decimals + (letter == 'F' ? 3 : 7);
}


}  // namespace

// A known kind with an unlisted item size, such as a 2-byte float, leaves the switch by break and
// meets the general refusal at the bottom. The cases that throw for themselves do so to give a
// more specific message. A new case must return or break, or it would fall into the next kind.
AsciiWriteColumn default_column(const std::string& name, char kind, uint64_t itemsize) {
    switch (kind) {
        case 'i':
            // Twenty characters hold the longest 64-bit value, -9223372036854775808, with its
            // sign; the smaller sizes use the same width.
            if (itemsize == 2 || itemsize == 4 || itemsize == 8) return column(name, 'I', 20);
            if (itemsize == 1)
                throw common::ValueError(field_prefix(name) +
                                         "int8 (i1) has no clear ASCII-table TFORM width.  Up-cast to i2/i4/i8 "
                                         "explicitly.");
            break;
        case 'u':
            if (itemsize == 1 || itemsize == 2 || itemsize == 4) return column(name, 'I', 20);
            if (itemsize == 8) {
                // Values above 2^63 - 1 do not fit a signed 64-bit integer, so the column declares
                // an offset. FITS defines the value as stored + TZERO, so 0 is stored as
                // -9223372036854775808 and 2^64 - 1 as 9223372036854775807, both within 20
                // characters.
                AsciiWriteColumn c = column(name, 'I', 20);
                c.tzero = kUnsignedOffset;
                return c;
            }
            break;
        case 'f':
            if (itemsize == 4) return column(name, 'E', 15, 7);
            // The width leaves room for a three-digit exponent, which doubles can need: sign,
            // digit, point, 17 decimals and the five characters of E+300 add up to exactly 25.
            if (itemsize == 8) return column(name, 'D', 25, 17);
            break;
        case 'S':
        case 'U': {
            // numpy keeps U text at four bytes per character, so U10 has item size 40 and becomes
            // A10, just as S10 with item size 10 does.
            const uint64_t chars = kind == 'U' ? itemsize / 4 : itemsize;
            if (chars == 0) throw common::ValueError(field_prefix(name) + "zero-length string column rejected");
            if (chars > kMaxFieldWidth)
                throw common::ValueError(field_prefix(name) + "a string field of " + num(chars) +
                                         " characters is wider than " + num(kMaxFieldWidth) +
                                         ", the widest ASCII-table field; use BINTABLE (create_table_hdu) for "
                                         "longer strings");
            return column(name, 'A', chars);
        }
        case 'b':
            if (itemsize == 1)
                throw common::ValueError(field_prefix(name) +
                                         "bool (b1) has no native ASCII-table TFORM letter (FITS ASCII tables don't "
                                         "define a boolean type). Convert to int explicitly (e.g. .astype('i4')) "
                                         "before passing to create_ascii_table_hdu.");
            break;
        default:
            break;
    }
    throw common::ValueError(field_prefix(name) + "numpy dtype kind '" + std::string(1, kind) + "' itemsize " +
                             num(itemsize) +
                             " not supported for ASCII tables (supported: i2/i4/i8/u1/u2/u4/u8/f4/f8/S*/U*)");
}

// Checks run from the letter through width and decimals to the dtype kind, so a malformed text is
// reported before an incompatible one. For e15.7 the letter becomes E, the width is 15 and the
// decimals are 7; that needs 14, so it passes for a float column.
AsciiWriteColumn override_column(const std::string& name, const std::string& text, char kind, uint64_t itemsize) {
    (void)itemsize;  // an override replaces the default entirely
    const std::string prefix = "formats['" + name + "']: '" + text + "'";
    std::string_view t = header::trim(text);
    if (t.empty()) throw common::ValueError(prefix + " is empty");
    char letter = t.front();
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
    if (letter != 'A' && letter != 'I' && letter != 'F' && letter != 'E' && letter != 'D')
        throw common::ValueError(prefix + " uses unsupported letter '" + std::string(1, letter) +
                                 "' (expected A, I, F, E, D)");
    std::string_view rest = t.substr(1);
    const size_t dot = rest.find('.');
    // Without a point, dot is npos and substr takes everything, so I10 yields the width text 10.
    const std::string_view width_text = rest.substr(0, dot);
    auto width = columns::parse_tform_number(width_text);
    if (!width) throw common::ValueError(prefix + " width '" + std::string(width_text) + "' is not a positive integer");
    // The same parser reads the decimals, where 0 is allowed, so a zero width needs its own
    // refusal.
    if (*width == 0) throw common::ValueError(prefix + " has zero width");
    if (*width > kMaxFieldWidth)
        throw common::ValueError(prefix + " width " + num(*width) + " is wider than " + num(kMaxFieldWidth) +
                                 ", the widest ASCII-table field");
    const bool takes_decimals = letter == 'F' || letter == 'E' || letter == 'D';
    std::optional<uint64_t> decimals;
    if (dot == std::string_view::npos) {
        if (takes_decimals)
            throw common::ValueError(prefix + " missing decimals modifier (need '" + std::string(1, letter) +
                                     "w.d' form)");
    } else {
        if (!takes_decimals)
            throw common::ValueError(prefix + " has decimals on letter '" + std::string(1, letter) +
                                     "' (only F/E/D take Fw.d form)");
        const std::string_view decimals_text = rest.substr(dot + 1);
        decimals = columns::parse_tform_number(decimals_text);
        if (!decimals)
            throw common::ValueError(prefix + " decimals '" + std::string(decimals_text) +
                                     "' is not a non-negative integer");
        // Bounding the decimals first keeps the addition in narrowest_width from wrapping round,
        // which could turn a huge count into a small required width that passes the next test.
        if (*decimals >= kMaxFieldWidth)
            throw common::ValueError(prefix + " is too narrow: " + num(*decimals) +
                                     " decimals do not fit in a field, which is at most " + num(kMaxFieldWidth) +
                                     " wide");
        const uint64_t need = narrowest_width(letter, *decimals);
        if (*width < need)
            throw common::ValueError(prefix + " is too narrow: " + std::string(1, letter) + " with " +
                                     num(*decimals) + " decimals needs a width of at least " + num(need) +
                                     (letter == 'F' ? " (sign, digit, point, decimals)"
                                                    : " (sign, digit, point, decimals, exponent E+00)"));
    }
    // There is no conversion between families: an integer column cannot be given F10.2, nor a
    // float column I10. Letters reaching the last branch can only be I, since the others were
    // sorted out before it.
    const bool fits = takes_decimals ? kind == 'f' : letter == 'A' ? (kind == 'S' || kind == 'U')
                                                                    : (kind == 'i' || kind == 'u');
    if (!fits)
        throw common::ValueError(field_prefix(name) + "formats= override letter '" + std::string(1, letter) +
                                 "' is incompatible with input dtype kind '" + std::string(1, kind) + "'");
    AsciiWriteColumn c = column(name, letter, *width, decimals);
    // Only a 64-bit unsigned integer needs the offset form; narrower ones
    // are written as their plain decimal values.
    if (letter == 'I' && kind == 'u' && itemsize == 8) c.tzero = kUnsignedOffset;
    return c;
}

// The keyword, the value ending in column 30 and the separators take 33 of the 80 columns, which
// leaves 47.
std::string unsigned_offset_card(uint64_t column, uint64_t tzero) {
    // The comment loses its last character: after a 19-digit value only 47
    // columns are left, and a card never runs past column 80.
    return header::card_uint("TZERO" + num(column), tzero, "offset for unsigned integer (unsigned-int trick");
}

std::string write_tform_text(const AsciiWriteColumn& c) {
    std::string s(1, c.letter);
    s.append(num(c.width));
    // This tests whether decimals are present, not their value, so F10.0 keeps its point and zero.
    if (c.decimals) s.append(1, '.').append(num(*c.decimals));
    return s;
}

// FITS fixes the order of the cards from XTENSION to TFIELDS, so new optional cards belong after
// TFIELDS and before END.
std::vector<std::string> build_ascii_table_header_cards(const std::vector<AsciiWriteColumn>& cols,
                                                        uint64_t row_width, uint64_t nrows,
                                                        const std::optional<std::string>& extname,
                                                        std::optional<int64_t> extver) {
    std::vector<std::string> cards;
    cards.push_back(header::card_string("XTENSION", "TABLE", "ASCII table extension"));
    cards.push_back(header::card_int("BITPIX", 8, "8-bit bytes"));
    cards.push_back(header::card_int("NAXIS", 2, "2-dimensional ASCII table"));
    cards.push_back(header::card_uint("NAXIS1", row_width, "width of table in bytes"));
    cards.push_back(header::card_uint("NAXIS2", nrows, "number of rows in table"));
    cards.push_back(header::card_int("PCOUNT", 0, "size of special data area"));
    cards.push_back(header::card_int("GCOUNT", 1, "one data group (required keyword)"));
    cards.push_back(header::card_uint("TFIELDS", cols.size(), "number of columns"));
    if (extname) cards.push_back(header::card_string("EXTNAME", *extname, "name of this HDU"));
    if (extver) cards.push_back(header::card_int("EXTVER", *extver, "extension version"));
    for (size_t i = 0; i < cols.size(); ++i) {
        const AsciiWriteColumn& c = cols[i];
        const std::string n = num(i + 1);
        cards.push_back(header::card_string("TTYPE" + n, c.name, "label for column"));
        // TBCOL counts from 1 and tbcol from 0: after an I20 first column, the second has tbcol 20
        // and TBCOL2 = 21.
        cards.push_back(header::card_uint("TBCOL" + n, c.tbcol + 1, "starting column of field"));
        cards.push_back(header::card_string("TFORM" + n, write_tform_text(c), "data format of column"));
        if (c.tzero) cards.push_back(unsigned_offset_card(i + 1, *c.tzero));
        if (c.unit) cards.push_back(header::card_string("TUNIT" + n, *c.unit, "physical unit of column"));
    }
    cards.push_back(header::pad_to_card("END"));
    return cards;
}

}  // namespace hdu_ascii_table::write_setup
