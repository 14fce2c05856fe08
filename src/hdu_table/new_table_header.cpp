/*
 * Maps numpy field types to FITS binary table columns and renders the header of a new table.
 * Classification fills a WriteColumn with letter, repeat count, byte width and, where needed, TDIM
 * and TZERO. The header builder then checks the texts and sizes, sums the widths into the row
 * width, and emits the table-wide cards followed by each column's cards. Inner types of
 * variable-length columns are looked up from their text separately.
 */
#include "hdu_table/new_table_header.h"

#include <cctype>

#include "common/checked.h"
#include "common/errors.h"
#include "hdu_table/columns.h"
#include "header/builders.h"
#include "header/card_text.h"

namespace hdu_table::write_setup {

namespace {

std::string dtype_refusal(const std::string& name, std::string_view kind, uint64_t itemsize, const char* reason) {
    return "column '" + name + "': numpy dtype kind '" + std::string(kind) + "' itemsize " +
           std::to_string(itemsize) + " \u2014 " + reason;
}

constexpr const char* kUnsupported =
    "unsupported numpy dtype (supported: i2/i4/i8/u1/u2/u4/u8/f4/f8/c8/c16/b1 scalars and S/U strings)";

// "(a,b,c)" of the numpy dims last first, with `leading` in front when given.
std::string tdim_text(const std::vector<uint64_t>& shape, std::optional<uint64_t> leading) {
    // numpy's last axis varies fastest while FITS lists the fastest axis first, hence the
    // reversal. Shape (2, 3) gives "(3,2)", and with 5 leading characters "(5,3,2)".
    std::string s = "(";
    bool first = true;
    auto add = [&](uint64_t v) {
        if (!first) s += ',';
        s += std::to_string(v);
        first = false;
    };
    if (leading) add(*leading);
    for (auto it = shape.rbegin(); it != shape.rend(); ++it) add(*it);
    return s + ")";
}

int64_t as_card_int(uint64_t v, const char* what) {
    // Without this check a value above INT64_MAX would turn negative in the cast.
    if (v > static_cast<uint64_t>(INT64_MAX))
        throw common::ValueError(std::string("create_table_hdu: ") + what + " " + std::to_string(v) +
                                 " does not fit a header integer");
    return static_cast<int64_t>(v);
}

// The comment of this card is longer than the room a value ending in
// column 30 leaves; like every header writer it is cut at column 80.
std::string tzero_card(const std::string& key, uint64_t value) {
    std::string card = header::card_uint(key, value, "");
    // Cutting at 30 drops the padding after the value, so that the comment follows it directly.
    card.resize(30);
    return header::pad_to_card(card + " / offset for unsigned integer (unsigned-int trick)");
}

}  // namespace

// Builds the cards of one column. The column number counts from 1, as in the keyword names.
std::vector<std::string> column_cards(const WriteColumn& c, uint64_t column) {
    const std::string n = std::to_string(column);
    std::vector<std::string> cards;
    cards.push_back(header::string_card_keeping_value("TTYPE" + n, c.name, "label for column"));
    // A fixed column of three 32-bit integers gives "3J". A variable-length one puts the
    // descriptor kind between a repeat of 1 and the element letter, as in "1PJ".
    std::string tform(c.vla ? "1" : "");
    if (c.vla) tform.push_back(*c.vla);
    else tform.append(std::to_string(c.repeat));
    tform.push_back(c.letter);
    cards.push_back(header::card_string("TFORM" + n, tform, "data format of column"));
    if (c.tdim)
        cards.push_back(
            header::string_card_keeping_value("TDIM" + n, *c.tdim, "array dimensions (FORTRAN, fastest-first)"));
    if (c.tzero) cards.push_back(tzero_card("TZERO" + n, *c.tzero));
    if (c.tunit) cards.push_back(header::string_card_keeping_value("TUNIT" + n, *c.tunit, "physical unit of column"));
    return cards;
}

WriteColumn classify_scalar_numpy_field(const std::string& name, std::string_view kind, uint64_t itemsize,
                                        const std::vector<uint64_t>& shape, bool bit_requested) {
    // A kind that is not exactly one character becomes a null, matches no case below and is
    // refused as unsupported.
    const char k = kind.size() == 1 ? kind[0] : '\0';
    WriteColumn col;
    col.name = name;
    // The product of an empty shape is 1, so a plain scalar field gets a repeat of 1.
    uint64_t p = 1;
    for (uint64_t d : shape) {
        // A zero-sized cell would give a TDIM no reader accepts.
        if (d == 0)
            throw common::ValueError("column '" + name + "': subarray shape has a zero dimension; a FITS column "
                                     "cell holds at least one element");
        p = common::checked_mul(p, d, "column cell size");
    }
    // A one-dimensional cell is fully described by its repeat count, so only two or more
    // dimensions need a TDIM.
    const bool multi_dim = shape.size() >= 2;
    // Handled before the switch, where the same bool input would become a logical column of one
    // byte per value. The repeat counts bits and the width counts whole bytes: 10 flags take 2
    // bytes.
    if (bit_requested) {
        if (k != 'b' || itemsize != 1)
            throw common::ValueError("column '" + name +
                                     "': bit_columns= entry requires numpy bool (kind 'b1') input, got kind '" +
                                     std::string(kind) + "' itemsize " + std::to_string(itemsize));
        col.letter = 'X';
        col.repeat = p;
        col.width_bytes = columns::bit_bytes(p);
        if (multi_dim) col.tdim = tdim_text(shape, std::nullopt);
        return col;
    }
    uint64_t elem = 0;
    switch (k) {
        case 'S':
        case 'U': {
            if (itemsize == 0) throw common::ValueError(dtype_refusal(name, kind, itemsize, "zero-length string column"));
            if (k == 'U' && itemsize % 4 != 0) throw common::ValueError(dtype_refusal(name, kind, itemsize, kUnsupported));
            // numpy keeps 4 bytes per character for kind U, while the column has one byte per
            // character, so itemsize 40 gives 10 characters.
            const uint64_t chars = k == 'S' ? itemsize : itemsize / 4;
            col.letter = 'A';
            col.repeat = common::checked_mul(chars, p, "column cell size");
            col.width_bytes = col.repeat;
            // Unlike numbers, strings need a TDIM even for one dimension, since the repeat alone
            // would merge them into one text. Three S5 strings give repeat 15 and "(5,3)".
            if (!shape.empty()) col.tdim = tdim_text(shape, chars);
            return col;
        }
        case 'b':
            // The comma joins both assignments under the one condition. An element size left at 0
            // marks an unsupported item size.
            if (itemsize == 1) col.letter = 'L', elem = 1;
            break;
        case 'u':
            if (itemsize == 1) col.letter = 'B', elem = 1;
            // FITS integers of 2, 4 and 8 bytes are signed, so unsigned values use the signed
            // letter with an offset of half the range. With 32768, a uint16 of 0 is stored as
            // -32768 and 65535 as 32767. Single bytes are already unsigned and need no offset.
            if (itemsize == 2) col.letter = 'I', elem = 2, col.tzero = 32768u;
            if (itemsize == 4) col.letter = 'J', elem = 4, col.tzero = 2147483648u;
            if (itemsize == 8) col.letter = 'K', elem = 8, col.tzero = 9223372036854775808u;
            break;
        case 'i':
            if (itemsize == 1)
                throw common::ValueError(
                    dtype_refusal(name, kind, itemsize, "int8 has no native FITS BINTABLE code (deferred)"));
            if (itemsize == 2) col.letter = 'I', elem = 2;
            if (itemsize == 4) col.letter = 'J', elem = 4;
            if (itemsize == 8) col.letter = 'K', elem = 8;
            break;
        case 'f':
            if (itemsize == 2)
                throw common::ValueError(dtype_refusal(name, kind, itemsize, "float16 has no FITS BINTABLE code"));
            if (itemsize == 4) col.letter = 'E', elem = 4;
            if (itemsize == 8) col.letter = 'D', elem = 8;
            break;
        case 'c':
            if (itemsize == 8) col.letter = 'C', elem = 8;
            if (itemsize == 16) col.letter = 'M', elem = 16;
            break;
        default:
            break;
    }
    // Catches unknown kinds as well as known kinds with a size not listed above, such as a 16-byte
    // float.
    if (elem == 0) throw common::ValueError(dtype_refusal(name, kind, itemsize, kUnsupported));
    col.repeat = p;
    // A float64 cell of shape (2, 3) has repeat 6, a width of 48 bytes and TDIM "(3,2)".
    col.width_bytes = common::checked_mul(elem, p, "column cell size");
    if (multi_dim) col.tdim = tdim_text(shape, std::nullopt);
    return col;
}

char var_element_letter(const std::string& name, const std::string& text) {
    // Leading byte-order marks are skipped, so "<f4" and "f4" give the same letter.
    size_t i = 0;
    while (i < text.size() && (text[i] == '<' || text[i] == '>' || text[i] == '=' || text[i] == '|')) ++i;
    const std::string rest = text.substr(i);
    // Compared before lowercasing, because case separates text from numbers: "U1" is a character,
    // "u1" an unsigned byte.
    if (rest == "S1" || rest == "U1" || rest == "A" || rest == "S" || rest == "U" || rest == "a") return 'A';
    std::string lower;
    for (char c : rest) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::pair<const char*, char> kTable[] = {
        {"?", 'L'},     {"b1", 'L'},     {"bool", 'L'},  {"bool_", 'L'},     {"u1", 'B'},  {"uint8", 'B'},
        {"i2", 'I'},    {"int16", 'I'},  {"i4", 'J'},    {"int32", 'J'},     {"i8", 'K'},  {"int64", 'K'},
        {"f4", 'E'},    {"float32", 'E'}, {"f8", 'D'},   {"float64", 'D'},   {"c8", 'C'},  {"complex64", 'C'},
        {"c16", 'M'},   {"complex128", 'M'},
    };
    for (const auto& [t, letter] : kTable)
        if (lower == t) return letter;
    throw common::ValueError("var_dtypes['" + name + "'] = '" + text +
                             "': unsupported inner dtype (supported: u1/i2/i4/i8/f4/f8/c8/c16/? / bool, plus S/U/A "
                             "for ASCII string VLA)");
}

TableHeader build_bintable_header_cards(const std::vector<WriteColumn>& columns, uint64_t nrows,
                                        const std::optional<std::string>& extname, std::optional<int64_t> extver) {
    constexpr const char* op = "create_table_hdu";
    if (extname) header::check_card_text(op, "extname", *extname);
    uint64_t row_width = 0;
    for (size_t i = 0; i < columns.size(); ++i) {
        const WriteColumn& c = columns[i];
        // Names and units are checked before the first card is built, and unnamed trouble is
        // avoided by giving the column's position.
        header::check_card_text(op, "the name of column " + std::to_string(i + 1), c.name);
        if (c.tunit) header::check_card_text(op, "the unit of column '" + c.name + "'", *c.tunit);
        row_width = common::checked_add(row_width, c.width_bytes, "table row width");
    }
    const int64_t naxis1 = as_card_int(row_width, "row width");
    const int64_t naxis2 = as_card_int(nrows, "row count");
    // The overflow test comes first, so the plain product after it cannot wrap. Each factor may
    // fit a card while their product does not.
    if (!common::mul_u64(row_width, nrows) || row_width * nrows > static_cast<uint64_t>(INT64_MAX))
        throw common::ValueError("create_table_hdu: " + std::to_string(nrows) + " rows of " +
                                 std::to_string(row_width) + " bytes do not fit a FITS data unit");

    std::vector<std::string> cards;
    cards.reserve(10 + 5 * columns.size());
    // The FITS standard fixes the order of the cards from XTENSION to TFIELDS, so optional ones
    // may only follow them.
    cards.push_back(header::card_string("XTENSION", "BINTABLE", "binary table extension"));
    cards.push_back(header::card_int("BITPIX", 8, "8-bit bytes"));
    cards.push_back(header::card_int("NAXIS", 2, "2-dimensional binary table"));
    cards.push_back(header::card_int("NAXIS1", naxis1, "width of table in bytes"));
    cards.push_back(header::card_int("NAXIS2", naxis2, "number of rows in table"));
    // A new table starts with an empty heap, even when it has variable-length columns.
    cards.push_back(header::card_int("PCOUNT", 0, "size of special data area"));
    cards.push_back(header::card_int("GCOUNT", 1, "one data group (required keyword)"));
    cards.push_back(header::card_int("TFIELDS", static_cast<int64_t>(columns.size()), "number of columns"));
    if (extname) cards.push_back(header::string_card_keeping_value("EXTNAME", *extname, "name of this HDU"));
    if (extver) cards.push_back(header::card_int("EXTVER", *extver, "extension version"));
    for (size_t i = 0; i < columns.size(); ++i) {
        auto cc = column_cards(columns[i], i + 1);
        cards.insert(cards.end(), cc.begin(), cc.end());
    }
    cards.push_back(header::pad_to_card("END"));
    return TableHeader{std::move(cards), row_width};
}

}  // namespace hdu_table::write_setup
