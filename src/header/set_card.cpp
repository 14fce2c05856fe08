/*
 * Turns a key, a value and a comment into finished 80-character cards and puts them in place of
 * the key's old ones. A set validates the key, picks the comment, finds the on-card keyword,
 * renders by value type in standard or HIERARCH form, and only then touches the list, so a refused
 * value or an overlong card leaves the cards as they were. Strings too long for one card are split
 * over CONTINUE cards. Setting a comment reads the present value back and takes the same path.
 */
#include "header/set_card.h"

#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "header/builders.h"
#include "header/card_editor.h"
#include "header/cards.h"
#include "header/keywords.h"
#include "header/values.h"

namespace header {

namespace {

constexpr size_t kCard = 80;
// With 64 characters of comment the last chain card still has room for 65 - 64 = 1 string
// character. Callers must enforce this limit before last_card_capacity, whose unsigned subtraction
// would wrap for a comment above 65.
constexpr size_t kMaxChainComment = 64;  // comment beside a CONTINUE-chained string
// Framing takes 11 characters up to the opening quote and 2 for the ampersand and closing quote:
// 11 + 67 + 2 = 80.
constexpr size_t kMaxPiece = 67;         // string characters on a non-final chain card

// Doubles each single quote, as FITS strings require. All length arithmetic below works on this
// escaped text: a value of 4 characters with one quote counts as 5.
std::string escape_quotes(std::string_view value) {
    std::string e;
    e.reserve(value.size() + 8);
    for (char c : value) {
        e += c;
        if (c == '\'') e += '\'';
    }
    return e;
}

// Pads the keyword to 8 columns so that the "= " after it lands in columns 9 and 10. A longer
// keyword comes back unchanged.
std::string key_columns(std::string_view s) {
    std::string k(s);
    if (k.size() < 8) k.append(8 - k.size(), ' ');
    return k;
}

// Characters of the string the last chain card can hold beside comment c.
size_t last_card_capacity(std::string_view c) { return c.empty() ? 68 : 65 - c.size(); }

// Shortens a piece of e (from pos, n characters) so that it does not end
// between the two quotes of an escaped pair; a piece that shrinks to
// nothing takes `fallback` characters (a whole pair) instead.
size_t quote_safe(std::string_view e, size_t pos, size_t n, size_t fallback) {
    while (n > 0 && e[pos + n - 1] == '\'' && pos + n < e.size() && e[pos + n] == '\'') --n;
    // The loop backs over a whole run of quotes, even where the cut lay between two complete
    // pairs, so n reaches 0 when the piece is nothing but quotes. Pieces start on a pair boundary,
    // hence the first two characters then form one pair.
    return n == 0 ? fallback : n;
}

// Closes the chain: no ampersand, since nothing follows, and the comment goes here only. The
// caller ensures that piece and comment fit together.
std::string final_chain_card(std::string_view piece, std::string_view c) {
    std::string card = "CONTINUE  '" + std::string(piece) + "'";
    if (!c.empty()) card += " / " + std::string(c);
    return pad_to_card(card);
}

// Appends the non-final CONTINUE cards and the final one for e[pos:].
void append_chain_tail(std::vector<std::string>& out, std::string_view e, size_t pos, std::string_view c) {
    // Each piece takes at most what must move off the last card (rest - L), so that card ends up
    // as full as possible. With no comment and 150 characters left, L is 68: the pieces are 67 and
    // 15, and the last card gets 68. A piece cut short by quote_safe just costs another round.
    const size_t L = last_card_capacity(c);
    while (e.size() - pos > L) {
        size_t rest = e.size() - pos;
        // Inside the loop rest is above L, and L is at least 1, so two characters are there for
        // the fallback. Taking a whole pair may leave nothing for the last card, which then holds
        // an empty string and the comment.
        size_t n = quote_safe(e, pos, std::min(kMaxPiece, rest - L), std::min<size_t>(2, rest));
        out.push_back(pad_to_card("CONTINUE  '" + std::string(e.substr(pos, n)) + "&'"));
        pos += n;
    }
    out.push_back(final_chain_card(e.substr(pos), c));
}

// Length of the card assemble_hierarch_single would build: 9 for "HIERARCH ", 3 for " = " and 3
// for " / " when there is a comment. The two must be changed together.
size_t hierarch_length(std::string_view s, std::string_view v, std::string_view c) {
    return 9 + s.size() + 3 + v.size() + (c.empty() ? 0 : 3 + c.size());
}

std::string complex_text(const Complex& z, bool exponent) {
    auto f = exponent ? format_fits_float_exponent : format_fits_float;
    return cat("(", f(z.re), ", ", f(z.im), ")");
}

// A standard real: positional text when its card fits, exponent text when
// that is what makes it fit.
std::string standard_float_card(std::string_view s, double x, std::string_view c) {
    std::string t = format_fits_float(x);
    // A fixed-format value is right-aligned to column 30, so text of up to 20 characters gives a
    // length of 30. With such a value a 47-character comment just fits: 30 + 3 + 47 = 80.
    auto length = [&](const std::string& text) {
        return std::max<size_t>(30, 10 + text.size()) + (c.empty() ? 0 : 3 + c.size());
    };
    if (length(t) > kCard) {
        std::string et = format_fits_float_exponent(x);
        if (et.size() < t.size()) t = std::move(et);
    }
    return card_fixed_value(s, t, c);
}

// The value starts right after "= ", without alignment to column 30. Exponent text is tried only
// on overflow and kept only if shorter; when neither fits, the error reports the length of the
// shorter card.
std::string standard_complex_card(std::string_view s, const Complex& z, std::string_view c) {
    auto build = [&](bool exponent) {
        std::string card = key_columns(s) + "= " + complex_text(z, exponent);
        if (!c.empty()) card += " / " + std::string(c);
        return card;
    };
    std::string card = build(false);
    if (card.size() > kCard) {
        std::string alt = build(true);
        if (alt.size() < card.size()) card = std::move(alt);
    }
    if (card.size() > kCard)
        throw common::ValueError("complex card too long (" + std::to_string(card.size()) + " chars) for key '" +
                                 std::string(s) + "'; shorten the comment");
    return pad_to_card(card);
}

// A HIERARCH real or complex: positional text unless only the exponent
// form fits.
std::string hierarch_number_card(std::string_view s, const std::string& positional, const std::string& exponent,
                                 std::string_view c) {
    // If the exponent form is shorter but still too long, assemble_hierarch_single throws for it;
    // the choice here only gives the number its best chance.
    if (hierarch_length(s, positional, c) > kCard && exponent.size() < positional.size())
        return assemble_hierarch_single(s, exponent, c);
    return assemble_hierarch_single(s, positional, c);
}

// Dispatches on the type held by the value; std::visit passes that exact type, so a bool is never
// taken for an integer. Only a string can yield more than one card. An empty or unsupported value
// throws before any card is changed.
std::vector<std::string> render_standard(std::string_view s, const HeaderValue& value, std::string_view c) {
    struct Visitor {
        std::string_view s, c;
        std::vector<std::string> operator()(bool b) const { return {card_logical(s, b, c)}; }
        std::vector<std::string> operator()(int64_t v) const { return {card_int(s, v, c)}; }
        std::vector<std::string> operator()(const BigInt& v) const { return {card_fixed_value(s, v.digits, c)}; }
        std::vector<std::string> operator()(double x) const { return {standard_float_card(s, x, c)}; }
        std::vector<std::string> operator()(const Complex& z) const { return {standard_complex_card(s, z, c)}; }
        std::vector<std::string> operator()(const std::string& str) const {
            return build_string_value_cards(s, str, c);
        }
        std::vector<std::string> operator()(std::monostate) const { return unsupported(); }
        std::vector<std::string> operator()(Unsupported) const { return unsupported(); }
        std::vector<std::string> unsupported() const {
            throw common::ValueError("unsupported value type for key '" + std::string(s) +
                                     "'; supported types: bool, int, float, complex, str");
        }
    };
    return std::visit(Visitor{s, c}, value);
}

std::vector<std::string> render_hierarch(std::string_view s, const HeaderValue& value, std::string_view c) {
    struct Visitor {
        std::string_view s, c;
        std::vector<std::string> operator()(bool b) const { return {assemble_hierarch_single(s, b ? "T" : "F", c)}; }
        std::vector<std::string> operator()(int64_t v) const {
            return {assemble_hierarch_single(s, std::to_string(v), c)};
        }
        std::vector<std::string> operator()(const BigInt& v) const { return {assemble_hierarch_single(s, v.digits, c)}; }
        std::vector<std::string> operator()(double x) const {
            return {hierarch_number_card(s, format_fits_float(x), format_fits_float_exponent(x), c)};
        }
        std::vector<std::string> operator()(const Complex& z) const {
            return {hierarch_number_card(s, complex_text(z, false), complex_text(z, true), c)};
        }
        std::vector<std::string> operator()(const std::string& str) const {
            return build_hierarch_string_cards(s, str, c);
        }
        std::vector<std::string> operator()(std::monostate) const { return unsupported(); }
        std::vector<std::string> operator()(Unsupported) const { return unsupported(); }
        std::vector<std::string> unsupported() const {
            throw common::ValueError("unsupported value type for HIERARCH key '" + std::string(s) +
                                     "'; supported: bool, int, float, complex, str");
        }
    };
    return std::visit(Visitor{s, c}, value);
}

// The on-card key: that of the key's existing card (letter case kept) when
// one stands before the first all-blank card, else the user key's.
std::string existing_storage_keyword(CardEditor& ed, std::string_view k, std::string_view user_key) {
    auto at = ed.keyed_card(k);
    // keyword_of can be dereferenced because keyed_card found this card by its key. A card behind
    // a blank one lends no spelling here, yet set_card_for_key still replaces it.
    if (at && !ed.all_blank_before(*at)) return storage_keyword(*keyword_of(ed.cards()[*at]));
    return storage_keyword(user_key);
}

// Replaces the first card of k and its chain by `fresh`, or inserts `fresh`
// before END (appends without END).
void set_card_for_key(CardEditor& ed, std::string_view k, std::vector<std::string> fresh) {
    // The range [at, end) covers three cases: the old card with its CONTINUE cards, an empty range
    // at END, or an empty range at the list's end. The old chain has to go as a whole, or its
    // remaining CONTINUE cards would attach to the new card.
    size_t at = ed.cards().size(), end = at;
    if (auto found = ed.keyed_card(k)) {
        at = *found;
        end = find_chain_end(ed.cards(), at);
    } else if (auto e = ed.first_end()) {
        at = end = *e;
    }
    ed.replace(at, end, std::move(fresh));
}

}  // namespace

// The callback words the refusal of commentary keys, whose cards hold text rather than a value,
// and points to the append calls.
std::string check_settable_key(std::string_view user_key) {
    return check_key_to_set(user_key, [](const std::string& k) {
        return "subscript assignment to commentary key '" + k +
               "' is not supported; use add_comment(text) / add_history(text) / add_blank(text) to append";
    }, "directly");
}

// The value text is placed as given, without padding or alignment. For example, a 20-character
// key, a 10-character value and a 35-character comment give 9 + 20 + 3 + 10 + 3 + 35 = 80, which
// just fits.
std::string assemble_hierarch_single(std::string_view s, std::string_view v, std::string_view c) {
    std::string card = "HIERARCH " + std::string(s) + " = " + std::string(v);
    if (!c.empty()) card += " / " + std::string(c);
    if (card.size() > kCard)
        throw common::ValueError("HIERARCH card too long (" + std::to_string(card.size()) + " chars) for key '" +
                                 std::string(s) + "'; shorten the key, value, or comment to fit in 80 chars");
    return pad_to_card(card);
}

std::vector<std::string> build_string_value_cards(std::string_view s, std::string_view value, std::string_view c) {
    require_printable_ascii(value, "string value");
    // Checked before the capacity is computed, and for short strings too: a 65-character comment
    // is refused even beside a one-character value.
    if (c.size() > kMaxChainComment)
        throw common::ValueError("comment is too long (" + std::to_string(c.size()) +
                                 " chars) to fit in a FITS card alongside a string value; max comment length is "
                                 "64 chars for CONTINUE-chained values");
    const std::string e = escape_quotes(value);
    const size_t L = last_card_capacity(c);
    if (e.size() <= L) {
        // One card. Blank padding to 8 characters inside the quotes is
        // dropped when it alone would push the comment off the card.
        size_t padded = 12 + std::max<size_t>(8, e.size());
        size_t with_comment = c.empty() ? padded : padded + 3 + c.size();  // the tightest placement card_string has
        if (with_comment <= kCard) return {card_string(s, value, c)};
        // Example: 3 characters with a 60-character comment. L is 5, so one card is enough, but
        // with padding it would need 20 + 3 + 60 = 83. Without padding it is 15 + 3 + 60 = 78.
        return {finish_card(key_columns(s) + "= '" + e + "'", s, c, CommentAt::StringCard)};
    }
    std::vector<std::string> out;
    const size_t rest = e.size();
    // The first card has the same framing width as a CONTINUE card, so the same limits apply. A
    // 100-character string without a comment puts 100 - 68 = 32 here and the other 68 on a single
    // CONTINUE card.
    size_t n = quote_safe(e, 0, std::min(kMaxPiece, rest - L), 2);
    out.push_back(pad_to_card(key_columns(s) + "= '" + e.substr(0, n) + "&'"));
    append_chain_tail(out, e, n, c);
    return out;
}

std::vector<std::string> build_hierarch_string_cards(std::string_view s, std::string_view value,
                                                     std::string_view c) {
    require_printable_ascii(value, "string value");
    const std::string e = escape_quotes(value);
    // The quoted text is padded to at least 8 characters for the one-card form only; a chain is
    // cut from the unpadded e.
    std::string p = e;
    if (p.size() < 8) p.append(8 - p.size(), ' ');
    std::string single = "HIERARCH " + std::string(s) + " = '" + p + "'";
    if (!c.empty()) single += " / " + std::string(c);
    if (single.size() <= kCard) return {pad_to_card(single)};
    // An empty string has no characters to move to another card, so the only remedy is a shorter
    // key or comment.
    if (e.empty())
        throw common::ValueError("HIERARCH card too long (" + std::to_string(single.size()) + " chars) for key '" +
                                 std::string(s) + "'; shorten the key or comment");
    // Keeps room below at 1 or more; a key above 65 characters would make the unsigned subtraction
    // wrap.
    if (s.size() > 64)
        throw common::ValueError("HIERARCH key '" + std::string(s) + "' is " + std::to_string(s.size()) +
                                 " chars; max length for a CONTINUE-chained HIERARCH string value is 64 chars (the "
                                 "first card must have at least one byte of payload alongside framing)");
    if (c.size() > kMaxChainComment)
        throw common::ValueError("comment is too long (" + std::to_string(c.size()) +
                                 " chars) to fit in a FITS card alongside a HIERARCH string value; max comment "
                                 "length is 64 chars for CONTINUE-chained values");
    // First card: "HIERARCH s = '" + piece + "&'" holds 65 - len(s) characters.
    const size_t room = 65 - s.size();
    // Unlike the standard form, this fills the first card as far as it goes. With a 20-character
    // key, room is 45: a 30-character string beside a 40-character comment stands here whole, and
    // the CONTINUE card carries an empty string and the comment.
    size_t n = quote_safe(e, 0, std::min(e.size(), room), std::min<size_t>(2, e.size()));
    // Happens with a 64-character key and a string that starts with a quote: room is 1 and the
    // pair needs 2, so the first card holds just the ampersand.
    if (n > room) n = 0;  // an escaped pair that cannot stand on the first card moves on whole
    std::vector<std::string> out;
    out.push_back(pad_to_card("HIERARCH " + std::string(s) + " = '" + e.substr(0, n) + "&'"));
    append_chain_tail(out, e, n, c);
    return out;
}

namespace {

// NaN and the infinities have no FITS value text: other readers refuse a
// header that holds one, so no new value may carry one.
void refuse_non_finite(std::string_view k, const HeaderValue& value) {
    // Only reals and complex numbers can be non-finite; get_if gives null for other types, which
    // pass. One bad part is enough to refuse a complex number.
    bool finite = true;
    if (const double* x = std::get_if<double>(&value)) finite = std::isfinite(*x);
    if (const Complex* z = std::get_if<Complex>(&value)) finite = std::isfinite(z->re) && std::isfinite(z->im);
    if (!finite)
        throw common::ValueError("value for key '" + std::string(k) +
                                 "' is not finite; NaN and infinities cannot be written in a FITS header");
}

// apply_setitem; `new_value` false for a value read from the file, which
// set_comment keeps as it is.
void set_value(CardEditor& ed, std::string_view user_key, const HeaderValue& value,
               const std::optional<std::string>& comment, bool new_value) {
    validate_keyword(user_key);
    const std::string k = normalize_keyword(user_key);
    refuse_reserved_lookup_form(k);
    if (new_value) refuse_non_finite(k, value);
    if (comment) require_printable_ascii(*comment, "comment");
    // No comment given means the present one is kept, while an empty string given removes it. A
    // kept comment counts towards the card length limits just like a new one.
    std::string c;
    if (comment) {
        c = *comment;
    } else if (auto m = ed.value_card(k)) {
        c = parse_value_with_continue(ed.cards(), m->index, m->field).comment;
    }
    const std::string s = existing_storage_keyword(ed, k, user_key);
    // The on-card keyword decides the form, not the user's spelling. Everything that can refuse
    // the value or its length runs before set_card_for_key, which makes the only change.
    std::vector<std::string> fresh = is_hierarch_key(s) ? render_hierarch(s, value, c) : render_standard(s, value, c);
    set_card_for_key(ed, k, std::move(fresh));
}

}  // namespace

void apply_setitem(CardEditor& ed, std::string_view user_key, const HeaderValue& value,
                   const std::optional<std::string>& comment) {
    set_value(ed, user_key, value, comment, true);
}

void apply_setitem(Cards& cards, std::string_view user_key, const HeaderValue& value,
                   const std::optional<std::string>& comment) {
    // The same change for callers that hold a plain list instead of an editor.
    edit_cards(cards, [&](CardEditor& ed) { apply_setitem(ed, user_key, value, comment); });
}

void apply_set_comment(CardEditor& ed, std::string_view user_key, std::string_view comment) {
    const std::string k = normalize_keyword(user_key);
    if (is_commentary_keyword(k))
        throw common::ValueError(
            "set_comment() is not defined for commentary keys (COMMENT/HISTORY/blank); those cards ARE their text");
    if (is_protected_key(k))
        throw common::ValueError("'" + k +
                                 "' is a protected keyword managed by skyloom (file structure, integrity, or "
                                 "compression layout); its comment cannot be set because skyloom may rewrite the "
                                 "card");
    auto m = ed.value_card(k);
    if (!m) throw common::KeyError(not_in_header_message(k));
    // The value is rendered anew from its parsed form, not copied, so its text on the card may be
    // laid out differently afterwards. Parsing follows the CONTINUE cards, since the whole chain
    // is about to be replaced.
    ParsedValue pv = parse_value_with_continue(ed.cards(), m->index, m->field);
    if (std::holds_alternative<std::monostate>(pv.value))
        throw common::ValueError("'" + k +
                                 "' has an undefined (valueless) card; set_comment() has no value to preserve \u2014 "
                                 "assign a value first with header[key] = (value, comment)");
    set_value(ed, user_key, pv.value, std::string(comment), false);
}

void apply_set_comment(Cards& cards, std::string_view user_key, std::string_view comment) {
    edit_cards(cards, [&](CardEditor& ed) { apply_set_comment(ed, user_key, comment); });
}

}  // namespace header
