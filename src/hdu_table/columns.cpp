/*
 * Turns BINTABLE header cards into a checked column schema and answers size and scaling questions
 * about type letters. parse_table_meta runs parse_columns, which takes each TFORM apart with
 * parse_tform, sizes it with field_width, checks TDIM against the repeat and keeps a running byte
 * offset that must end at NAXIS1. Names are made unique only after that, so parsing errors
 * identify a column by its number. Row fields and heap cells share the sizes in element_width,
 * while X is handled apart because its elements are bits. No state is kept between calls.
 */
#include "hdu_table/columns.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/checked.h"
#include "common/errors.h"
#include "common/keywords.h"
#include "common/text.h"
#include "hdu_table/descriptor.h"

namespace hdu_table::columns {

namespace {

using common::ValueError;

// Lower case counts as a letter too, so '1j' passes the grammar and is refused later by
// field_width as an unsupported type letter.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

using common::trim;

std::string col_prefix(uint64_t n) { return "column " + std::to_string(n) + ": "; }

// An unsigned decimal with an optional leading '+', fitting 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view s) {
    // Only one '+' is dropped: "+3" gives 3, while "+" alone, "++3" and an empty string give
    // nothing.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Both steps are checked because either can overflow: at 1844674407370955161 the
        // multiplication by 10 still fits, but adding a last digit above 5 does not.
        auto m = common::mul_u64(v, 10);
        if (!m) return std::nullopt;
        auto a = common::add_u64(*m, static_cast<uint64_t>(c - '0'));
        if (!a) return std::nullopt;
        v = *a;
    }
    return v;
}

// Bytes per element of each type letter: the one letter table of the format.
std::optional<uint64_t> element_width(char letter) {
    switch (letter) {
        case 'L': case 'B': case 'A': return 1;
        case 'I': return 2;
        case 'J': case 'E': return 4;
        case 'K': case 'D': case 'C': return 8;
        case 'M': return 16;
        default: return std::nullopt;
    }
}

bool letter_has_tnull(char letter) { return letter == 'B' || letter == 'I' || letter == 'J' || letter == 'K'; }

// Empty and repeated names become unique: empty -> COL{n}; a repeat of an
// earlier name -> name_{k} with the smallest k >= 2 that no column uses.
void make_names_unique(std::vector<Column>& cols) {
    // Holds every name as it stands before any suffix is given, so a generated name cannot take
    // one that a later column already has. With A, A, A_2 the second A becomes A_3, and the third
    // column keeps A_2.
    std::unordered_set<std::string> original;
    for (size_t i = 0; i < cols.size(); ++i) {
        // A filled-in name can itself repeat a real one: with COL2 followed by an empty name, the
        // second column becomes COL2 here and COL2_2 below.
        if (cols[i].name.empty()) cols[i].name = "COL" + std::to_string(i + 1);
        original.insert(cols[i].name);
    }
    if (original.size() == cols.size()) return;
    std::unordered_set<std::string> taken;
    std::unordered_map<std::string, uint64_t> next_suffix;
    for (auto& c : cols) {
        if (taken.insert(c.name).second) continue;
        // The next suffix to try is remembered per repeated name, so many columns with the same
        // name do not each search again from 2. The reference is taken before c.name changes,
        // since the old name is the key.
        uint64_t& k = next_suffix.try_emplace(c.name, 2).first->second;
        std::string candidate;
        for (;; ++k) {
            candidate = c.name + "_" + std::to_string(k);
            if (!original.count(candidate) && !taken.count(candidate)) break;
        }
        ++k;
        taken.insert(candidate);
        c.name = std::move(candidate);
    }
}

}  // namespace

// Splits the value at its first letter: what stands before it is the repeat, what follows is the
// inner type of P and Q or must be blank. '1PE(100)' gives repeat 1, var_kind P and letter E.
// Whether the letter has a known size is left to the caller.
Tform parse_tform(uint64_t n, const std::string& value) {
    const std::string quoted = "TFORM='" + value + "'";
    std::string_view v = trim(value);
    size_t li = 0;
    while (li < v.size() && !is_ascii_letter(v[li])) ++li;
    if (li == v.size()) throw ValueError(col_prefix(n) + quoted + " has no type letter");
    Tform t;
    std::string_view rep = v.substr(0, li);
    // Without digits the repeat keeps its default of 1, so 'E' reads as '1E'. An explicit 0 is
    // kept and gives a field of width 0.
    if (!rep.empty()) {
        auto r = parse_unsigned(rep);
        if (!r) throw ValueError(col_prefix(n) + quoted + " repeat count is not an integer");
        t.repeat = *r;
    }
    char letter = v[li];
    std::string_view rest = v.substr(li + 1);
    if (letter == 'P' || letter == 'Q') {
        std::string_view r = trim(rest);
        if (r.empty())
            throw ValueError(col_prefix(n) + "variable-length " + quoted +
                             " is missing the inner element type letter (e.g. 'PE', 'PD', '1PJ(100)')");
        if (!is_ascii_letter(r.front()))
            throw ValueError(col_prefix(n) + "variable-length " + quoted + " inner element '" +
                             std::string(1, r.front()) + "' is not a letter");
        std::string_view trailer = trim(r.substr(1));
        // The trailer only has to be enclosed in parentheses; the maximum length inside it is
        // neither parsed nor stored, so readers must take lengths from the descriptors.
        if (!trailer.empty() && !(trailer.size() >= 2 && trailer.front() == '(' && trailer.back() == ')'))
            throw ValueError(col_prefix(n) + "variable-length " + quoted + " has invalid trailer '" +
                             std::string(trailer) + "' after the inner letter");
        t.var_kind = letter;
        t.letter = r.front();
        return t;
    }
    if (!trim(rest).empty())
        throw ValueError(col_prefix(n) + quoted + " has unsupported trailing modifier '" + std::string(rest) + "'");
    t.letter = letter;
    return t;
}

std::vector<uint64_t> parse_tdim(uint64_t n, const std::string& value) {
    const std::string quoted = "TDIM='" + value + "'";
    std::string_view v = trim(value);
    if (v.size() < 2 || v.front() != '(' || v.back() != ')')
        throw ValueError(col_prefix(n) + quoted + " must be parenthesized");
    std::string_view inner = v.substr(1, v.size() - 2);
    std::vector<uint64_t> dims;
    size_t start = 0;
    for (;;) {
        // Each round takes the text up to the next comma, and the last round takes the rest. An
        // empty piece is not a number, so '()' and '(3,)' are refused and the result has at least
        // one dimension.
        size_t comma = inner.find(',', start);
        std::string_view piece = inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        auto d = parse_unsigned(trim(piece));
        if (!d) throw ValueError(col_prefix(n) + quoted + " contains non-integer dimension '" + std::string(piece) + "'");
        if (*d == 0) throw ValueError(col_prefix(n) + quoted + " contains zero dimension");
        dims.push_back(*d);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return dims;
}

std::vector<Column> parse_columns(const common::Cards& cards) {
    const common::KeywordIndex idx(cards);
    auto tfields = idx.integer("TFIELDS");
    if (!tfields) throw ValueError("BINTABLE missing required TFIELDS keyword");
    if (*tfields < 0) throw ValueError("BINTABLE TFIELDS=" + std::to_string(*tfields) + " is negative");
    const uint64_t nfields = static_cast<uint64_t>(*tfields);

    std::vector<Column> cols;
    // TFIELDS comes from the file: never reserve more than the header could hold.
    cols.reserve(static_cast<size_t>(std::min<uint64_t>(nfields, cards.size())));
    // Start of the next field in the row. Fields are packed without padding: 1J, 3E and 1PE get
    // offsets 0, 4 and 16, and the row width is 24.
    uint64_t offset = 0;
    for (uint64_t n = 1; n <= nfields; ++n) {
        const std::string num = std::to_string(n);
        const std::string tform_key = "TFORM" + num;
        auto tform = idx.string(tform_key);
        if (!tform) throw ValueError("BINTABLE missing required " + tform_key + " keyword");
        Tform t = parse_tform(n, *tform);

        Column c;
        c.name = idx.string("TTYPE" + num).value_or("");
        const std::string quoted = "TFORM='" + *tform + "'";
        if (t.var_kind) {
            if (t.repeat != 1)
                throw ValueError(col_prefix(n) + "variable-length " + quoted +
                                 " with repeat>1 not yet supported (only one descriptor per row)");
            const std::string allowed = "ABCDEIJKLMX";
            if (allowed.find(t.letter) == std::string::npos)
                throw ValueError(col_prefix(n) + "variable-length " + quoted +
                                 " has unsupported inner element letter '" + std::string(1, t.letter) + "'");
            if (idx.string("TDIM" + num))
                throw ValueError(col_prefix(n) + "TDIM on variable-length column not yet supported");
            // The row holds only the descriptor, so the width depends on P or Q and not on the
            // inner type, whose elements lie in the heap.
            c.width = descriptor::size(*t.var_kind);
            c.var_kind = t.var_kind;
        } else {
            // P and Q never get here: the grammar makes them variable-length.
            auto w = field_width(t.letter, t.repeat, (col_prefix(n) + quoted + " field width").c_str());
            if (!w)
                throw ValueError(col_prefix(n) + quoted + " uses unsupported type letter '" + std::string(1, t.letter) +
                                 "'");
            c.width = *w;
            if (auto tdim = idx.string("TDIM" + num)) {
                auto dims = parse_tdim(n, *tdim);
                uint64_t prod = 1;
                const std::string what = col_prefix(n) + "TDIM='" + *tdim + "' dimension product";
                for (uint64_t d : dims) prod = common::checked_mul(prod, d, what.c_str());
                // TFORM 6E with TDIM (2,3) passes because 2 x 3 = 6. For X the repeat counts bits,
                // so the product is compared with bits and not with bytes. A repeat of 0 cannot
                // match, since parse_tdim refuses zero dimensions.
                if (prod != t.repeat)
                    throw ValueError(col_prefix(n) + "TDIM dims " + common::list_text(dims) + " have product " +
                                     std::to_string(prod) + " but TFORM repeat is " + std::to_string(t.repeat));
                c.dims = std::move(dims);
            }
        }
        c.repeat = t.repeat;
        c.letter = t.letter;
        c.tscal = idx.floating("TSCAL" + num).value_or(1.0);
        c.tzero = idx.floating("TZERO" + num).value_or(0.0);
        if (letter_has_tnull(c.letter)) c.tnull = idx.integer("TNULL" + num);
        c.unit = idx.string("TUNIT" + num);
        c.offset = offset;
        offset = common::checked_add(offset, c.width, (col_prefix(n) + "row width").c_str());
        cols.push_back(std::move(c));
    }
    // An absent NAXIS1 counts as 0 and so passes only when the fields take no bytes. Readers rely
    // on this equality: it keeps every field's offset plus width inside the row.
    int64_t naxis1 = idx.integer("NAXIS1").value_or(0);
    if (naxis1 < 0 || static_cast<uint64_t>(naxis1) != offset)
        throw ValueError("BINTABLE row width " + std::to_string(offset) + " bytes from TFORM*s does not match NAXIS1=" +
                         std::to_string(naxis1));
    make_names_unique(cols);
    return cols;
}

// With 24-byte rows, NAXIS2 = 10, PCOUNT = 100 and no THEAP, the heap starts at byte 240 and the
// data unit has 340 bytes. THEAP is not compared with data_size here.
TableMeta parse_table_meta(const common::Cards& cards) {
    TableMeta m;
    m.columns = parse_columns(cards);
    m.nrows = common::parse_count_keyword(cards, "NAXIS2");
    m.row_width = common::parse_count_keyword(cards, "NAXIS1");
    // Saturation turns an oversized product into the largest 64-bit value instead of a small
    // wrapped one, which would pass for a short table.
    uint64_t table_bytes = common::sat_mul(m.row_width, m.nrows);
    uint64_t theap = common::parse_count_keyword(cards, "THEAP");
    m.theap = theap > 0 ? theap : table_bytes;
    m.data_size = common::sat_add(table_bytes, common::parse_count_keyword(cards, "PCOUNT"));
    return m;
}

ScalingKind scaling_kind(const Column& c) {
    const char l = c.letter;
    const bool text_like = l == 'A' || l == 'L' || l == 'X';
    const bool complex = l == 'C' || l == 'M';
    // The return type is there only so that callers can write 'return refuse()'; the lambda always
    // throws.
    auto refuse = [&]() -> ScalingKind {
        throw ValueError("column '" + c.name + "' has TSCAL/TZERO set on a complex column (TFORM='" + std::string(1, l) +
                         "'); FITS does not unambiguously specify how to apply scaling to complex values.  Use "
                         "scale=False to read raw stored values.");
    };
    // TSCAL is tested first, so the unsigned trick below requires a scale of exactly 1. Text,
    // logical and bit columns ignore both keywords, and complex columns are refused as soon as
    // either differs from its default.
    if (c.tscal != 1.0) {
        if (text_like) return ScalingKind::NoScaling;
        if (complex) return refuse();
        return ScalingKind::GeneralScaling;
    }
    if (c.tzero == 0.0) return ScalingKind::NoScaling;
    if (text_like) return ScalingKind::NoScaling;
    if (complex) return refuse();
    // Exact comparison works because these offsets are powers of two, which a double holds without
    // rounding. For I, stored -32768 to 32767 stands for 0 to 65535; for B, whose stored bytes are
    // unsigned, 0 to 255 stands for -128 to 127. Any other offset takes the general path.
    if ((l == 'B' && c.tzero == -128.0) || (l == 'I' && c.tzero == 32768.0) || (l == 'J' && c.tzero == 2147483648.0) ||
        (l == 'K' && c.tzero == 9223372036854775808.0))
        return ScalingKind::UnsignedTrick;
    return ScalingKind::GeneralScaling;
}

uint64_t byteswap_unit(char letter) {
    switch (letter) {
        case 'L': case 'X': case 'B': case 'A': return 1;
        case 'I': return 2;
        // A complex element is two floats that are reversed separately; reversing all 8 bytes of a
        // C at once would also swap its real and imaginary parts.
        case 'J': case 'E': case 'C': return 4;
        case 'K': case 'D': case 'M': return 8;
        default:
            throw common::InternalError(
                std::string("internal error: entered unreachable code: byteswap_unit called with unsupported letter '") +
                letter + "'");
    }
}

std::optional<uint64_t> bytes_per_element(char letter) {
    if (letter == 'X') return std::nullopt;
    return element_width(letter);
}

// 12X takes 2 bytes, 3E takes 12 and 2P takes 16. An unknown letter gives an empty result, but an
// overflow throws, so callers have to handle both outcomes.
std::optional<uint64_t> field_width(char letter, uint64_t repeat, const char* what) {
    if (letter == 'X') return bit_bytes(repeat);
    auto w = letter == 'P' || letter == 'Q' ? std::optional<uint64_t>(descriptor::size(letter)) : element_width(letter);
    if (!w) return std::nullopt;
    return common::checked_mul(*w, repeat, what);
}

// Unlike parse_tform, this takes no '+' and no blank between repeat and letter: either one is read
// as the type letter and refused by field_width. '1PB(20)' gives repeat 1, letter P, after B and
// width 8; the text behind the inner letter is ignored.
TformPrefix parse_tform_prefix(const std::string& raw, const std::string& table) {
    const std::string_view t = trim(raw);
    size_t i = 0;
    uint64_t repeat = 0;
    bool digits = false;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        auto r = common::mul_u64(repeat, 10);
        if (r) r = common::add_u64(*r, static_cast<uint64_t>(t[i] - '0'));
        if (!r) throw ValueError("bad TFORM repeat: " + raw);
        repeat = *r;
        digits = true;
        ++i;
    }
    if (i >= t.size()) throw ValueError("TFORM missing type letter: " + raw);
    TformPrefix out;
    out.repeat = digits ? repeat : 1;
    out.letter = t[i];
    out.after = i + 1 < t.size() ? t[i + 1] : 0;
    auto w = field_width(out.letter, out.repeat, (table + " column width").c_str());
    if (!w) throw ValueError(std::string("unsupported TFORM type '") + out.letter + "' in " + table);
    out.width = *w;
    return out;
}

// Overflow gives an empty result here where field_width throws, so a caller cannot tell it from an
// unknown letter. P and Q also give nothing, because heap cells are sized by their inner letter.
std::optional<uint64_t> heap_bytes_for(char letter, uint64_t nelem) {
    if (letter == 'X') return bit_bytes(nelem);
    auto ew = element_width(letter);
    if (!ew) return std::nullopt;
    return common::mul_u64(*ew, nelem);
}

}  // namespace hdu_table::columns
