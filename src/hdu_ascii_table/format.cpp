/*
 * Turns field bytes into numbers and back by one pattern in each direction. The parsers trim the
 * padding, take a blank field as zero, test the text against a strict grammar and only then call
 * from_chars, whose own grammar is looser. The formatters build the complete text first, compare
 * its length with the slot and write last, which is what keeps a slot unchanged on failure. No
 * state is shared between calls; column and row serve only the error messages.
 */
#include "hdu_ascii_table/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "hdu_table/text_check.h"

namespace hdu_ascii_table::format {

namespace {

std::string cell_prefix(const std::string& column, uint64_t row) {
    return "column '" + column + "' row " + std::to_string(row) + ": ";
}

// The field without surrounding blanks and tabs (the only padding a field
// holds).
std::string_view trim_blanks(std::span<const uint8_t> field) {
    size_t a = 0, b = field.size();
    while (a < b && (field[a] == ' ' || field[a] == '\t')) ++a;
    while (b > a && (field[b - 1] == ' ' || field[b - 1] == '\t')) --b;
    return std::string_view(reinterpret_cast<const char*>(field.data()) + a, b - a);
}

// Used by the parsers to choose an error: text that is not UTF-8 gets a fixed message, because the
// other message quotes the field itself.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<uint8_t>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n;
        uint32_t cp;
        // The high bits of the lead byte give n, the number of continuation bytes: 0xC3 has n = 1,
        // 0xE2 has n = 2. A stray continuation byte such as 0x80 matches no case and is refused.
        if ((c >> 5) == 0x6) n = 1, cp = c & 0x1F;
        else if ((c >> 4) == 0xE) n = 2, cp = c & 0x0F;
        else if ((c >> 3) == 0x1E) n = 3, cp = c & 0x07;
        else return false;
        // The remaining length includes the lead byte, so it must exceed n; this keeps s[i + k]
        // below within the text.
        if (s.size() - i <= n) return false;
        for (size_t k = 1; k <= n; ++k) {
            const auto cc = static_cast<uint8_t>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Smallest code point that needs n continuation bytes. A longer form than necessary is
        // refused: C0 80 decodes to 0, below 0x80. Surrogates and values above 0x10FFFF are
        // refused as well.
        static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds ASCII case in `a` only, so `b` must be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (x != y) return false;
    }
    return true;
}

// What a number outside the double range rounds to depends only on where
// its leading non-zero digit sits.
struct NumberShape {
    // Stays false for a zero such as "0.00E+999", whose magnitude then means nothing.
    bool nonzero = false;
    int64_t magnitude = 0;  // decimal exponent just above the leading non-zero digit
};

// The shape of an unsigned decimal by the field grammar (digits with an
// optional point, at least one digit, optional exponent), or nothing.

std::optional<NumberShape> check_number(std::string_view t) {
    size_t i = 0;
    size_t int_digits = 0, frac_digits = 0;
    NumberShape shape;
    int64_t first_nonzero = 0;  // position of the leading non-zero digit relative to the point
    bool seen = false;
    while (i < t.size() && is_digit(t[i])) {
        // In the integer part this counts the digits from the first non-zero one on: "0123" gives
        // 3, as 123 is 0.123 times 10^3.
        if (!seen && t[i] != '0') { seen = true; first_nonzero = 0; }
        if (seen) ++first_nonzero;
        ++int_digits;
        ++i;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        int64_t pos = 0;
        while (i < t.size() && is_digit(t[i])) {
            --pos;
            // Zeros after the point push the position down: in "0.05" the 5 is at pos -2, giving
            // -1, as 0.05 is 0.5 times 10^-1.
            if (!seen && t[i] != '0') { seen = true; first_nonzero = pos + 1; }
            ++frac_digits;
            ++i;
        }
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    int64_t exp = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
        // An exponent letter needs at least one digit after it, so "1E" and "1E+" are no numbers.
        if (i >= t.size() || !is_digit(t[i])) return std::nullopt;
        while (i < t.size() && is_digit(t[i])) {
            // Further digits are still consumed but no longer counted once the value reaches
            // 100000000. It thus stays below 10^9, and a very long exponent cannot overflow.
            if (exp < 100000000) exp = exp * 10 + (t[i] - '0');
            ++i;
        }
        if (neg) exp = -exp;
    }
    // Anything left over, such as an inner blank or a second point, makes the whole text invalid.
    if (i != t.size()) return std::nullopt;
    shape.nonzero = seen;
    shape.magnitude = first_nonzero + exp;
    return shape;
}

// Exact decimal text of `v` by to_chars, with enough room for any precision.
std::string chars(double v, std::chars_format fmt, int precision) {
    // The fixed form of the largest double has 309 digits before the point; 400 extra bytes cover
    // those, the sign, the point and an exponent.
    std::vector<char> buf(static_cast<size_t>(precision) + 400);
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, fmt, precision);
    if (r.ec != std::errc()) throw common::InternalError("float formatting failed");
    return std::string(buf.data(), r.ptr);
}

std::string nonfinite_text(double v) { return std::isnan(v) ? "NaN" : v > 0 ? "inf" : "-inf"; }

void check_decimals(uint64_t decimals, const std::string& column, uint64_t row) {
    if (decimals > kMaxDecimals)
        throw common::ValueError(cell_prefix(column, row) + "format with " + std::to_string(decimals) +
                                 " decimals is not supported (at most " + std::to_string(kMaxDecimals) + ")");
}

// The text must not be longer than the slot, or the unsigned subtraction wraps; the callers
// compare the sizes first.
void right_justify(const std::string& text, std::span<uint8_t> slot) {
    const size_t pad = slot.size() - text.size();
    std::fill(slot.begin(), slot.begin() + static_cast<std::ptrdiff_t>(pad), uint8_t(' '));
    std::copy(text.begin(), text.end(), slot.begin() + static_cast<std::ptrdiff_t>(pad));
}

}  // namespace

// Checks the syntax by hand and leaves the range check to from_chars. Non-ASCII text that is valid
// UTF-8 passes the first test and then fails as a non-digit, with the field quoted.
int64_t parse_int_field(std::span<const uint8_t> field, const std::string& column, uint64_t row) {
    std::string_view t = trim_blanks(field);
    if (t.empty()) return 0;
    bool ascii = true;
    for (char c : t) ascii &= static_cast<unsigned char>(c) < 0x80;
    if (!ascii && !valid_utf8(t))
        throw common::ValueError(cell_prefix(column, row) + "integer field contains non-ASCII bytes");
    // An optional sign, then digits only (from_chars takes '-' but not '+').
    std::string_view digits = t;
    const bool plus = digits.front() == '+';
    if (plus) digits.remove_prefix(1);
    // A minus is skipped only when no plus came before it, so "+-5" fails the digit test. A lone
    // sign fails too, having no digit after it.
    const size_t first_digit = !plus && !digits.empty() && digits.front() == '-' ? 1 : 0;
    bool ok = digits.size() > first_digit;
    for (size_t i = first_digit; ok && i < digits.size(); ++i) ok = is_digit(digits[i]);
    int64_t v = 0;
    if (ok) {
        // The minus is still part of `digits`, so -9223372036854775808 parses, while
        // 9223372036854775808 is reported as out of range and ends in the error below.
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        ok = ec == std::errc() && end == digits.data() + digits.size();
    }
    if (!ok)
        throw common::ValueError(cell_prefix(column, row) + "failed to parse integer from '" + std::string(t) + "'");
    return v;
}

// Removes the sign first and applies it at the end, so the word forms, the grammar check and the
// conversion all work on unsigned text.
double parse_float_field(std::span<const uint8_t> field, const std::string& column, uint64_t row) {
    std::string_view t = trim_blanks(field);
    if (t.empty()) return 0.0;
    bool ascii = true, fortran_exponent = false;
    for (char c : t) {
        ascii &= static_cast<unsigned char>(c) < 0x80;
        fortran_exponent |= c == 'D' || c == 'd';
    }
    if (!ascii && !valid_utf8(t))
        throw common::ValueError(cell_prefix(column, row) + "float field contains non-ASCII bytes");
    auto fail = [&]() -> double {
        throw common::ValueError(cell_prefix(column, row) + "failed to parse float from '" + std::string(t) + "'");
    };
    // 1.5D+03 is 1.5E+03; only such fields are copied.
    std::string replaced;
    // from_chars does not know D exponents. The copy lives in `replaced`, which must outlast
    // `body`; error messages still quote the original field.
    if (fortran_exponent) {
        replaced.assign(t);
        for (char& c : replaced) {
            if (c == 'D') c = 'E';
            else if (c == 'd') c = 'e';
        }
    }
    std::string_view body = fortran_exponent ? std::string_view(replaced) : t;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    // The words are tested before check_number, which accepts only digits, a point and an
    // exponent.
    if (iequals(body, "inf") || iequals(body, "infinity")) return sign * std::numeric_limits<double>::infinity();
    if (iequals(body, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
    // from_chars alone would accept a second sign, as in "+-5", because the first one is already
    // gone; the grammar check refuses it.
    auto shape = check_number(body);
    if (!shape) return fail();
    double v = 0.0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    // from_chars leaves v unchanged here and does not say which end was passed, so the shape
    // decides: "1E400" has magnitude 401 and gives infinity, "1E-400" has -399 and gives 0.
    if (ec == std::errc::result_out_of_range) {
        // Beyond the double range: an overflow is an infinity, an underflow 0.
        v = shape->nonzero && shape->magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != body.data() + body.size()) {
        return fail();
    }
    // Multiplying by the sign keeps a negative zero: "-0" gives -0.0.
    return sign * v;
}

void format_int_field(int64_t value, std::span<uint8_t> slot, const std::string& column, uint64_t row) {
    const std::string text = std::to_string(value);
    if (text.size() > slot.size())
        throw common::ValueError(cell_prefix(column, row) + "integer value " + text + " does not fit in width " +
                                 std::to_string(slot.size()) + " (TFORM I" + std::to_string(slot.size()) +
                                 "); widen the format or check the data");
    right_justify(text, slot);
}

// Refuses non-finite values before formatting, since to_chars would spell them as words. The
// decimals limit comes next because it bounds both the buffer size and the cast to int.
void format_f_field(double value, uint64_t decimals, std::span<uint8_t> slot, const std::string& column,
                    uint64_t row) {
    if (!std::isfinite(value))
        throw common::ValueError(cell_prefix(column, row) + "F format cannot represent non-finite value " +
                                 nonfinite_text(value) + " (NaN/Inf); use E/D format instead");
    check_decimals(decimals, column, row);
    std::string text = chars(value, std::chars_format::fixed, static_cast<int>(decimals));
    // A negative value that rounds to zero keeps its sign, and so does -0.0.
    if (std::signbit(value) && text.front() != '-') text.insert(text.begin(), '-');
    // Readers require the point in every F, E and D field, even with no
    // decimals after it.
    if (decimals == 0) text.push_back('.');
    // The sign and the point count towards the width: -2.5 with 2 decimals is "-2.50" and needs 5
    // bytes.
    if (text.size() > slot.size())
        throw common::ValueError(cell_prefix(column, row) + "F-formatted value \"" + text +
                                 "\" does not fit in width " + std::to_string(slot.size()) + " (TFORM F" +
                                 std::to_string(slot.size()) + "." + std::to_string(decimals) +
                                 "); widen the format or check the data");
    right_justify(text, slot);
}

// Follows the steps of the F formatter. For example, 12345.678 with 3 decimals becomes
// "1.235E+04", 9 bytes, so a slot of 12 starts with three blanks.
void format_e_field(double value, uint64_t decimals, std::span<uint8_t> slot, const std::string& column,
                    uint64_t row) {
    if (!std::isfinite(value))
        throw common::ValueError(cell_prefix(column, row) + "E format cannot represent non-finite value " +
                                 nonfinite_text(value) + " (NaN/Inf); an ASCII table field has no form for it");
    check_decimals(decimals, column, row);
    // Negative zero is written without its sign.
    std::string text = chars(value == 0.0 ? 0.0 : value, std::chars_format::scientific, static_cast<int>(decimals));
    // to_chars writes a lower-case e. The upper-case letter must be in place before the next step,
    // which searches for 'E'.
    for (char& c : text)
        if (c == 'e') c = 'E';
    // With no decimals to_chars leaves out the point, so "2E+00" becomes "2.E+00".
    if (decimals == 0) text.insert(text.find('E'), 1, '.');
    if (text.size() > slot.size())
        throw common::ValueError(cell_prefix(column, row) + "E-formatted value \"" + text +
                                 "\" does not fit in width " + std::to_string(slot.size()) + " (TFORM E" +
                                 std::to_string(slot.size()) + "." + std::to_string(decimals) +
                                 "); widen the format or check the data");
    right_justify(text, slot);
}

// Checks the characters before the length, so a text that is both unprintable and too long is
// reported for its bad byte.
void format_a_field(std::span<const uint8_t> text, std::span<uint8_t> slot, const std::string& column,
                    uint64_t row) {
    if (auto bad = hdu_table::text::first_unprintable(text.data(), text.size(), 1)) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X", bad->value);
        throw common::ValueError(cell_prefix(column, row) + "A field contains " + hdu_table::text::kind_of(bad->value) +
                                 " byte 0x" + hex + " at position " + std::to_string(bad->index));
    }
    // NUL padding after the text is no part of it.
    while (!text.empty() && text.back() == 0) text = text.first(text.size() - 1);
    if (text.size() > slot.size())
        throw common::ValueError(cell_prefix(column, row) + "text of " + std::to_string(text.size()) +
                                 " characters does not fit in width " + std::to_string(slot.size()) + " (TFORM A" +
                                 std::to_string(slot.size()) + "); widen the format or shorten the text");
    // Cannot overrun the slot after the check above. An empty text leaves a field of blanks.
    std::copy(text.begin(), text.end(), slot.begin());
    std::fill(slot.begin() + static_cast<std::ptrdiff_t>(text.size()), slot.end(), uint8_t(' '));
}

}  // namespace hdu_ascii_table::format
