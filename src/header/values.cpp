/*
 * Turns the text of a card's value field into typed values, and doubles back into text.
 * split_value_comment cuts a field in two, and parse_value_text tries the possible readings of the
 * value part in a fixed order, ending with the raw text. The number parsers check the whole text
 * against their own grammar, so a number followed by other characters is refused, not cut short.
 * Both float formatters take their digits from shortest_digits and differ in where they put the
 * point. No state is kept between calls.
 */
#include "header/values.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "header/text.h"

namespace header {

namespace {

// ASCII only and independent of the locale; unlike std::isdigit it is also defined for negative
// char values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only `a` is folded, so `b` must be given in lower case: ("INF", "inf") matches, ("inf", "INF")
// does not.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Whether a real read from `mantissa` (digits with an optional point) and
// the decimal exponent text `exp` is beyond the double range on the large
// side (true) or the small side (false). Only called for out-of-range reads.
bool overflows(std::string_view mantissa, std::string_view exp) {
    int64_t e = 0;
    size_t i = 0;
    bool eneg = false;
    if (i < exp.size() && (exp[i] == '+' || exp[i] == '-')) eneg = exp[i++] == '-';
    for (; i < exp.size(); ++i) {
        e = e * 10 + (exp[i] - '0');
        if (e > 1000000000) e = 1000000000;  // saturate: far beyond any double
    }
    if (eneg) e = -e;
    size_t point = mantissa.find('.');
    std::string_view ip = mantissa.substr(0, point);
    std::string_view fp = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    size_t lead = ip.find_first_not_of('0');
    int64_t mag;
    if (lead != std::string_view::npos) {
        // The value is 0.ddd * 10^mag with a nonzero first digit, so leading zeros must not count:
        // "0012.5" with exponent 400 gives 2 + 400 = 402.
        mag = static_cast<int64_t>(ip.size() - lead) + e;
    } else {
        // Without integer digits, each zero after the point lowers the magnitude by one: ".001"
        // with exponent -400 gives -2 - 400 = -402.
        size_t fz = fp.find_first_not_of('0');
        mag = -static_cast<int64_t>(fz == std::string_view::npos ? fp.size() : fz) + e;
    }
    // The sign is enough, because an out-of-range read lies hundreds of powers of ten away from 1.
    return mag > 0;
}

// Digits and decimal exponent of the shortest round-trip form of a finite x
// (x = 0.d1d2... * 10^(exp+1), i.e. d1 stands at 10^exp).
struct Shortest {
    bool negative;
    std::string digits;
    int exp;
};

// x must be finite, since the parsing relies on an 'e' in the text. 1500.0 is written "1.5e+03",
// giving digits "15" and exp 3; zero gives "0" and 0.
Shortest shortest_digits(double x) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
    Shortest out{false, {}, 0};
    size_t i = 0;
    if (s[i] == '-') {
        out.negative = true;
        ++i;
    }
    size_t epos = s.find('e');
    for (; i < epos; ++i)
        if (s[i] != '.') out.digits += s[i];
    std::string_view es = s.substr(epos + 1);
    bool eneg = es[0] == '-';
    int e = 0;
    // to_chars always writes a sign after the 'e', so the exponent's digits start at index 1.
    for (size_t k = 1; k < es.size(); ++k) e = e * 10 + (es[k] - '0');
    out.exp = eneg ? -e : e;
    return out;
}

// The sign of a NaN is dropped, while that of an infinity is kept.
std::optional<std::string> non_finite_text(double x) {
    if (std::isnan(x)) return std::string("NaN");
    if (std::isinf(x)) return std::string(x < 0 ? "-inf" : "inf");
    return std::nullopt;
}

}  // namespace

std::optional<HeaderValue> make_integer_value(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Refuses the empty text and a lone sign.
    if (i == text.size()) return std::nullopt;
    for (size_t k = i; k < text.size(); ++k)
        if (!is_digit(text[k])) return std::nullopt;
    std::string_view digits = text.substr(i);
    size_t lead = digits.find_first_not_of('0');
    // Leading zeros go first so that the length test below counts significant digits; "000" keeps
    // one zero.
    digits = lead == std::string_view::npos ? std::string_view("0") : digits.substr(lead);
    if (digits.size() <= 18) {  // always fits: no text to build
        int64_t v = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), v);
        return HeaderValue(negative ? -v : v);
    }
    // from_chars takes a "-" but no "+", so a plus is left out. The minus must be part of the
    // text: -9223372036854775808 fits int64_t, its positive counterpart does not and becomes a
    // BigInt.
    std::string canon = cat((negative && digits != "0") ? "-" : "", digits);
    int64_t v = 0;
    auto res = std::from_chars(canon.data(), canon.data() + canon.size(), v);
    if (res.ec == std::errc() && res.ptr == canon.data() + canon.size()) return HeaderValue(v);
    return HeaderValue(BigInt{std::move(canon)});
}

std::pair<std::string_view, std::string_view> split_value_comment(std::string_view field) {
    bool in_string = false;
    for (size_t i = 0; i < field.size(); ++i) {
        char c = field[i];
        // A doubled quote toggles twice and so stays inside the string: 'it''s a/b' / note splits
        // at the second slash. After an unclosed quote no slash splits.
        if (c == '\'') {
            in_string = !in_string;
        } else if (c == '/' && !in_string) {
            return {trim(field.substr(0, i)), trim(field.substr(i + 1))};
        }
    }
    return {trim(field), std::string_view()};
}

bool is_quoted(std::string_view v) { return v.size() >= 2 && v.front() == '\'' && v.back() == '\''; }

std::string extract_fits_string(std::string_view quoted) {
    std::string_view inner = quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : std::string_view();
    std::string out;
    out.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
        out += inner[i];
        // Skips the second quote of a pair, so 'it''s' gives it's; a single inner quote is kept.
        if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
    out.resize(trim_right(out).size());
    return out;
}

std::optional<double> parse_fits_float(std::string_view text) {
    std::string t(text);
    for (char& c : t) {
        if (c == 'D') c = 'E';
        else if (c == 'd') c = 'e';
    }
    size_t i = 0;
    bool negative = false;
    // The sign is taken off here because from_chars refuses "+", and put back at the end, which
    // also keeps -0.0.
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    std::string_view body = std::string_view(t).substr(i);
    if (iequals(body, "inf") || iequals(body, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (iequals(body, "nan")) return negative ? -std::nan("") : std::nan("");

    // Strict grammar first: digits [. digits] [e [sign] digits].
    size_t k = 0, ndigits = 0;
    while (k < body.size() && is_digit(body[k])) ++k, ++ndigits;
    if (k < body.size() && body[k] == '.') {
        ++k;
        while (k < body.size() && is_digit(body[k])) ++k, ++ndigits;
    }
    // A point alone, or an exponent without a mantissa such as "E5", is no number.
    if (ndigits == 0) return std::nullopt;
    size_t mantissa_end = k;
    std::string_view exp;
    if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
        size_t e0 = ++k;
        if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
        size_t ed = k;
        while (k < body.size() && is_digit(body[k])) ++k;
        // "1E" and "1E+" are refused here; from_chars alone would read the 1 and stop.
        if (k == ed) return std::nullopt;
        exp = body.substr(e0, k - e0);
    }
    if (k != body.size()) return std::nullopt;

    double v = 0.0;
    auto res = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    // from_chars leaves v unchanged when out of range and does not say on which side, so overflows
    // decides: "1E400" becomes infinity, "1E-400" zero.
    if (res.ec == std::errc::result_out_of_range) {
        v = overflows(body.substr(0, mantissa_end), exp) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

std::optional<Complex> parse_fits_complex(std::string_view text) {
    if (text.size() < 2 || text.front() != '(' || text.back() != ')') return std::nullopt;
    std::string_view inner = text.substr(1, text.size() - 2);
    size_t comma = inner.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    // Further commas stay in the second part, where the real parser refuses them: "(1,2,3)" is no
    // pair.
    auto re = parse_fits_float(trim(inner.substr(0, comma)));
    auto im = parse_fits_float(trim(inner.substr(comma + 1)));
    if (!re || !im) return std::nullopt;
    return Complex{*re, *im};
}

std::string format_fits_float(double x) {
    if (auto s = non_finite_text(x)) return *s;
    Shortest d = shortest_digits(x);
    const int n = static_cast<int>(d.digits.size());
    const int point = d.exp + 1;  // digits before the decimal point
    std::string out = d.negative ? "-" : "";
    // 1500.0 has digits "15" and point 4, so two zeros are added: "1500.0". Large values get long:
    // 1E300 has 301 digits before the point.
    if (point >= n) {
        out += d.digits;
        out.append(static_cast<size_t>(point - n), '0');
        // 0.0015 has digits "15" and point -2, so two zeros follow "0.".
        out += ".0";
    } else if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += d.digits;
    } else {
        out += d.digits.substr(0, static_cast<size_t>(point));
        out += '.';
        out += d.digits.substr(static_cast<size_t>(point));
    }
    return out;
}

std::string format_fits_float_exponent(double x) {
    if (auto s = non_finite_text(x)) return *s;
    Shortest d = shortest_digits(x);
    std::string out = d.negative ? "-" : "";
    out += d.digits[0];
    out += '.';
    // A single digit gets a "0" so that the mantissa has a digit after the point: 1E5 gives
    // "1.0E+05".
    out += d.digits.size() > 1 ? d.digits.substr(1) : "0";
    out += 'E';
    out += d.exp < 0 ? '-' : '+';
    std::string e = std::to_string(d.exp < 0 ? -d.exp : d.exp);
    if (e.size() < 2) e.insert(e.begin(), '0');
    return out + e;
}

// Expects text already trimmed, as no step here skips outer blanks. Only an empty text gives None;
// the quoted '' gives an empty string.
HeaderValue parse_value_text(std::string_view v) {
    if (v.empty()) return std::monostate{};
    if (is_quoted(v)) return extract_fits_string(v);
    if (v == "T") return true;
    if (v == "F") return false;
    if (auto c = parse_fits_complex(v)) return *c;
    // Must come before the real parser, which accepts plain digits too: "42" is an integer, "42."
    // a double.
    if (auto i = make_integer_value(v)) return *i;
    if (auto f = parse_fits_float(v)) return *f;
    return std::string(v);
}

}  // namespace header
