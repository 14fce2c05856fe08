/*
 * Turns keys and cards into comparable keyword forms and decides which keys a user may set. The
 * reserved, commentary and protected tests compare exactly and fold no case themselves, so a user
 * key has to go through normalize_keyword before them. The assignment checks work on two levels:
 * validate_keyword looks at the characters as passed, while refuse_reserved_lookup_form and
 * check_key_to_set judge the lookup form.
 */
#include "header/keywords.h"

#include <array>

#include "common/errors.h"
#include "header/text.h"

namespace header {

namespace {

// Does no trimming of its own, so a blank at either end also makes a key long.
bool short_key(std::string_view trimmed) {
    return trimmed.size() <= 8 && trimmed.find(' ') == std::string_view::npos;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

constexpr std::array<std::string_view, 29> kProtectedNames = {
    "SIMPLE",   "XTENSION", "EXTEND",   "BITPIX",   "NAXIS",    "PCOUNT",   "GCOUNT",   "END",
    "TFIELDS",  "THEAP",    "GROUPS",   "ZIMAGE",   "ZCMPTYPE", "ZBITPIX",  "ZNAXIS",   "ZSIMPLE",
    "ZEXTEND",  "ZBLOCKED", "ZPCOUNT",  "ZGCOUNT",  "ZHECKSUM", "ZDATASUM", "ZTENSION", "ZQUANTIZ",
    "ZDITHER0", "ZMASKCMP", "ZBLANK",   "CHECKSUM", "DATASUM"};

// NAXIS and ZNAXIS stand in both tables: a family needs at least one digit after its prefix, so
// the bare names are caught only by the exact list.
constexpr std::array<std::string_view, 15> kProtectedFamilies = {
    "NAXIS", "TFORM", "TDIM",  "TTYPE",  "TSCAL", "TZERO", "TNULL", "TBCOL",
    "PTYPE", "PSCAL", "PZERO", "ZNAXIS", "ZTILE", "ZNAME", "ZVAL"};

}  // namespace

std::string normalize_keyword(std::string_view key) {
    std::string_view t = trim(key);
    // "my  key" has only 7 bytes but contains blanks, so it takes the long path and becomes "MY
    // KEY"; storage_keyword turns it into "my key".
    if (short_key(t)) return ascii_upper(t);
    return ascii_upper(collapse_whitespace(t));
}

std::string storage_keyword(std::string_view key) {
    std::string_view t = trim(key);
    if (short_key(t)) return ascii_upper(t);
    return collapse_whitespace(t);
}

bool is_hierarch_key(std::string_view on_card_key) { return !short_key(on_card_key); }

std::optional<std::string> keyword_of(std::string_view card) {
    std::string_view r = trim_right(card);
    if (r.empty()) return std::nullopt;
    std::string_view k = columns_1_8_trimmed(r);
    if (k != "HIERARCH") return std::string(k);
    size_t eq = r.find('=');
    if (eq == std::string_view::npos || eq < 8) return std::string("HIERARCH");
    // In "HIERARCH My Key = 5" the first "=" is at offset 16, so offsets 8 to 15 are taken and the
    // trimmed name is "My Key".
    std::string_view name = trim(r.substr(8, eq - 8));
    return std::string(name.empty() ? std::string_view("HIERARCH") : name);
}

bool is_reserved_keyword(std::string_view keyword) {
    return keyword == "END" || keyword == "COMMENT" || keyword == "HISTORY" || keyword == "CONTINUE";
}

bool is_commentary_keyword(std::string_view key) { return key.empty() || key == "COMMENT" || key == "HISTORY"; }

bool is_protected_key(std::string_view key) {
    for (std::string_view name : kProtectedNames)
        if (key == name) return true;
    // NAXIS2 leaves "2" after the prefix and matches; NAXIS2A leaves "2A" and does not, so it
    // stays free for users.
    for (std::string_view prefix : kProtectedFamilies)
        if (key.size() > prefix.size() && key.substr(0, prefix.size()) == prefix &&
            all_digits(key.substr(prefix.size())))
            return true;
    return false;
}

std::string check_key_to_set(std::string_view user_key, std::string (*commentary_refusal)(const std::string& k),
                             std::string_view how) {
    std::string k = normalize_keyword(user_key);
    // A key of blanks alone normalises to the empty keyword, so it is refused here as commentary,
    // with the caller's own message.
    if (is_commentary_keyword(k)) throw common::ValueError(commentary_refusal(k));
    if (is_protected_key(k))
        throw common::ValueError("'" + k +
                                 "' is a protected keyword managed by skyloom (file structure, integrity, or "
                                 "compression layout) and cannot be set " + std::string(how) +
                                 "; structural changes should go through the dedicated HDU APIs");
    return k;
}

namespace {

[[noreturn]] void throw_hierarch_key() {
    throw common::ValueError(
        "'HIERARCH' is not a valid user keyword; HIERARCH is the convention prefix for long keys \u2014 "
        "pass a longer key (>8 chars or containing spaces) instead");
}

}  // namespace

void validate_keyword(std::string_view key) {
    if (key.empty()) throw common::ValueError("keyword cannot be empty");
    // Catches every letter case of the bare word. With blanks around it the key is longer than 8
    // bytes and passes this test; refuse_reserved_lookup_form catches it after the trim.
    if (key.size() == 8 && ascii_upper(key) == "HIERARCH") throw_hierarch_key();
    // Judged on the key as passed: "a.b" is short, so its dot is refused; "detector.gain" is long
    // and passes; " gain" counts as long because of its leading blank.
    bool long_key = !short_key(key);
    for (size_t i = 0; i < key.size();) {
        char c = key[i];
        bool ok = ascii_alnum(c) || c == '-' || c == '_' || (long_key && (c == ' ' || c == '.' || c == '+'));
        if (ok) {
            ++i;
            continue;
        }
        // Decodes the whole character at i so that the message quotes all of it, not just the
        // first byte of a UTF-8 sequence.
        CodePoint cp = code_point_at(key, i);
        throw common::ValueError("keyword '" + std::string(key) + "' contains invalid character '" +
                                 std::string(key.substr(i, cp.length)) +
                                 "' (standard keys allow A-Z/a-z, 0-9, '-', '_'; HIERARCH long keys "
                                 "additionally allow ' ', '.', '+')");
    }
}

void refuse_reserved_lookup_form(std::string_view lookup_key) {
    // Such a key would be written as a bare HIERARCH or CONTINUE card, which
    // no lookup finds again: the assignment would report success and lose
    // the value (and CONTINUE cards would pile up before END). Keys that
    // reach these forms only once their blanks are trimmed (" hierarch",
    // "  continue") pass the character check, so the test is on this form.
    if (lookup_key == "HIERARCH") throw_hierarch_key();
    if (lookup_key == "CONTINUE")
        throw common::ValueError(
            "'CONTINUE' is not a valid user keyword; CONTINUE cards carry the rest of a long string value "
            "\u2014 pass another key");
}

}  // namespace header
