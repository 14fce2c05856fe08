/*
 * Turns the header cards of an ASCII table into checked column records. The parser walks the
 * column numbers from 1 to TFIELDS, converts each 1-based byte position to a 0-based offset and
 * refuses a field that passes the row's end; a second pass in offset order refuses overlaps. A
 * refused card throws, so a caller gets the complete schema or nothing. The other functions work
 * on finished records: they compare them, rebuild the TFORM text and choose the scaling for a
 * read.
 */
#include "hdu_ascii_table/columns.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <string_view>

#include "common/errors.h"
#include "header/text.h"

namespace hdu_ascii_table::columns {

// Column edits use this to detect a changed header, so a field added to the struct has to be
// compared here too. Comparing bits also makes 0.0 and -0.0 differ.
bool AsciiColumn::operator==(const AsciiColumn& o) const {
    return decimals == o.decimals && name == o.name && tnull == o.tnull && unit == o.unit && tbcol == o.tbcol &&
           width == o.width && std::bit_cast<uint64_t>(tscal) == std::bit_cast<uint64_t>(o.tscal) &&
           std::bit_cast<uint64_t>(tzero) == std::bit_cast<uint64_t>(o.tzero) && letter == o.letter;
}

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// `n` is the 1-based number used in the cards: stem TBCOL with 3 gives TBCOL3.
std::string key(const char* stem, uint64_t n) { return std::string(stem).append(num(n)); }

}  // namespace

std::optional<uint64_t> parse_tform_number(std::string_view text) {
    std::string_view t = header::trim(text);
    // from_chars accepts no plus sign, so a single one is removed first: '+8' gives 8, while '++8'
    // and '-8' give nothing.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be consumed, so '8x' gives nothing although its start is a number. A
    // value beyond 64 bits is reported through `ec`.
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

AsciiTform parse_ascii_tform(uint64_t n, const std::string& value) {
    const std::string prefix = "column " + num(n) + ": TFORM='" + value + "'";
    std::string_view t = header::trim(value);
    if (t.empty()) throw common::ValueError(prefix + " is empty");
    AsciiTform out;
    char letter = t.front();
    // Lower case is accepted and stored as upper case, so 'f10.4' becomes F and later code needs
    // to test capitals only.
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
    if (letter != 'A' && letter != 'I' && letter != 'F' && letter != 'E' && letter != 'D')
        throw common::ValueError(prefix + " uses unsupported ASCII-table type letter '" + std::string(1, letter) +
                                 "'; expected one of A, I, F, E, D");
    out.letter = letter;
    std::string_view rest = t.substr(1);
    // F10.4 splits into '10' and '4'. Without a dot, find returns npos and the width takes all the
    // rest. 'F10.' has decimals that are present but empty, which fails as a number and not as a
    // missing modifier.
    const size_t dot = rest.find('.');
    std::string_view width_text = rest.substr(0, dot);
    std::optional<std::string_view> decimals_text;
    if (dot != std::string_view::npos) decimals_text = rest.substr(dot + 1);

    auto width = parse_tform_number(width_text);
    if (!width)
        throw common::ValueError(prefix + " width '" + std::string(width_text) + "' is not a positive integer");
    if (*width == 0) throw common::ValueError(prefix + " has zero width");
    out.width = *width;
    // Decimals stay absent here instead of becoming 0; tform_text relies on that to write I10
    // without a dot.
    if (letter == 'A' || letter == 'I') {
        if (decimals_text)
            throw common::ValueError(prefix + " has decimal modifier on letter '" + std::string(1, letter) +
                                     "' (only F/E/D take Fw.d form)");
        return out;
    }
    if (!decimals_text)
        throw common::ValueError(prefix + " is missing decimal modifier (need '" + std::string(1, letter) +
                                 "w.d' form)");
    auto decimals = parse_tform_number(*decimals_text);
    if (!decimals)
        throw common::ValueError(prefix + " decimals '" + std::string(*decimals_text) +
                                 "' is not a non-negative integer");
    out.decimals = *decimals;
    return out;
}

std::vector<AsciiColumn> parse_ascii_columns(const common::Cards& cards) {
    auto tfields = common::parse_keyword(cards, "TFIELDS");
    if (!tfields) throw common::ValueError("ASCII table missing required TFIELDS keyword");
    if (*tfields < 0) throw common::ValueError("ASCII table TFIELDS=" + std::to_string(*tfields) + " is negative");
    auto naxis1 = common::parse_keyword(cards, "NAXIS1");
    // 0 stands for a NAXIS1 that is absent or below 1 and switches off the row-end check. The
    // overlap check still runs.
    const uint64_t row_width = naxis1 && *naxis1 >= 1 ? static_cast<uint64_t>(*naxis1) : 0;

    std::vector<AsciiColumn> cols;
    for (uint64_t n = 1; n <= static_cast<uint64_t>(*tfields); ++n) {
        auto tbcol = common::parse_keyword(cards, key("TBCOL", n));
        if (!tbcol) throw common::ValueError("ASCII table missing required TBCOL" + num(n) + " keyword");
        if (*tbcol < 1)
            throw common::ValueError("column " + num(n) + ": TBCOL" + num(n) + "=" + std::to_string(*tbcol) +
                                     " must be >= 1 (columns start at byte 1)");
        auto tform = common::parse_string_keyword(cards, key("TFORM", n));
        if (!tform) throw common::ValueError("ASCII table missing required " + key("TFORM", n) + " keyword");
        const AsciiTform f = parse_ascii_tform(n, *tform);

        AsciiColumn c;
        // TBCOL was checked to be at least 1, so this cannot wrap; TBCOL 1 becomes offset 0.
        c.tbcol = static_cast<uint64_t>(*tbcol) - 1;
        c.width = f.width;
        c.letter = f.letter;
        c.decimals = f.decimals;
        // Overflow-safe form of (TBCOL - 1) + width > NAXIS1.
        if (row_width != 0 && (c.width > row_width || c.tbcol > row_width - c.width))
            throw common::ValueError("column " + num(n) + ": TBCOL" + num(n) + "=" + std::to_string(*tbcol) +
                                     " + TFORM width " + num(c.width) + " extends past NAXIS1=" + num(row_width) +
                                     " (row width)");
        auto ttype = common::parse_string_keyword(cards, key("TTYPE", n));
        c.name = ttype ? *ttype : key("COL", n);
        // Without a card the defaults 1.0 and 0.0 remain, which scaling_kind treats as no scaling.
        if (auto v = common::parse_keyword_float(cards, key("TSCAL", n))) c.tscal = *v;
        if (auto v = common::parse_keyword_float(cards, key("TZERO", n))) c.tzero = *v;
        if (auto v = common::parse_string_keyword(cards, key("TNULL", n))) c.tnull = std::string(header::trim(*v));
        c.unit = common::parse_string_keyword(cards, key("TUNIT", n));
        cols.push_back(std::move(c));
    }

    // Fields may come in any order and leave gaps, but never share bytes.
    std::vector<size_t> order(cols.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indices and not the columns themselves: the result must stay in column-number order,
    // and the message below needs the original numbers.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cols[a].tbcol < cols[b].tbcol; });
    for (size_t k = 1; k < order.size(); ++k) {
        const AsciiColumn& a = cols[order[k - 1]];
        const AsciiColumn& b = cols[order[k]];
        // Testing neighbours is enough, since a field that ends before the next start cannot reach
        // a later one. The sort keeps the subtraction from wrapping. With offsets 0 and 8, a first
        // width of 8 passes and 9 is refused; equal offsets fail because a width is at least 1.
        if (a.width > b.tbcol - a.tbcol)
            throw common::ValueError("ASCII table columns " + num(order[k - 1] + 1) + " (TBCOL=" + num(a.tbcol + 1) +
                                     ", width=" + num(a.width) + ") and " + num(order[k] + 1) + " (TBCOL=" +
                                     num(b.tbcol + 1) +
                                     ", ...) overlap on disk; this is rejected as likely-corrupt (no sane writer "
                                     "produces overlap)");
    }
    return cols;
}

std::string tform_text(const AsciiColumn& c) {
    std::string s(1, c.letter);
    s.append(num(c.width));
    // Tests presence, not value, so F10.0 keeps its '.0'.
    if (c.decimals) s.append(1, '.').append(num(*c.decimals));
    return s;
}

AsciiScalingKind scaling_kind(const AsciiColumn& c, bool scale) {
    // A NaN TSCAL is unequal to 1.0 and therefore ends up as general scaling.
    if (!scale || c.letter == 'A' || (c.tscal == 1.0 && c.tzero == 0.0)) return AsciiScalingKind::NoScaling;
    // The constant is 2^63. An F, E or D column with the same TZERO gets general scaling.
    if (c.letter == 'I' && c.tscal == 1.0 && c.tzero == 9223372036854775808.0) return AsciiScalingKind::UnsignedTrick;
    return AsciiScalingKind::GeneralScaling;
}

}  // namespace hdu_ascii_table::columns
