#include "checksum/restored_header.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/checked.h"
#include "common/errors.h"
#include "common/text.h"
#include "header/builders.h"
#include "header/rewrite.h"

namespace checksum {

namespace {

using common::Cards;

// The most axes or fields a header may declare; a larger count comes from a
// damaged header and must not drive a loop or an allocation.
constexpr int64_t kMaxNumbered = 999;
// A string value fills at most columns 12-79 of its card, quotes doubled.
constexpr size_t kMaxStringValue = 68;
// A fresh card's " / " before its comment starts in column 31.
constexpr size_t kCommentSlash = 30;

std::string key_of(std::string_view card) { return common::ascii_upper(common::card_keyword(card)); }

// `stem` followed by at least one digit and nothing else.
bool numbered(std::string_view key, std::string_view stem) {
    if (key.size() <= stem.size() || key.substr(0, stem.size()) != stem) return false;
    for (char c : key.substr(stem.size()))
        if (c < '0' || c > '9') return false;
    return true;
}

// The card with its keyword columns (1-8) replaced by `key`, or upper-cased
// when `key` is empty; trailing blanks removed.
std::string renamed(std::string_view card, std::string_view key) {
    std::string out(card);
    if (out.size() < 8) out.resize(8, ' ');
    if (key.empty()) {
        for (size_t i = 0; i < 8; ++i)
            if (out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 'a' + 'A');
    } else {
        std::string k(key);
        k.resize(8, ' ');
        out.replace(0, 8, k);
    }
    return common::strip_trailing_blanks(std::move(out));
}

bool is_blank(std::string_view card) { return card.find_first_not_of(' ') == std::string_view::npos; }

// The cards before END, without the blank cards that directly precede it.
size_t body_end(const Cards& cards) {
    size_t end = header::end_card_index(cards);
    while (end > 0 && is_blank(cards[end - 1])) --end;
    return end;
}

// Blocks that `n` cards and END need.
uint64_t blocks_for(size_t n) { return common::blocks_for_cards(n + 1); }

int64_t required(const Cards& cards, const std::string& key) {
    auto v = common::parse_keyword(cards, key);
    if (!v) throw common::ValueError("compressed HDU missing " + key);
    return *v;
}

bool left_out_of_image(const std::string& k, std::string_view card) {
    static constexpr std::string_view exact[] = {"XTENSION", "BITPIX",   "NAXIS",    "PCOUNT",   "GCOUNT",
                                                 "TFIELDS",  "THEAP",    "ZIMAGE",   "ZCMPTYPE", "ZQUANTIZ",
                                                 "ZDITHER0", "ZBLANK",   "CHECKSUM", "DATASUM"};
    for (std::string_view e : exact)
        if (k == e) return true;
    for (std::string_view stem : {"NAXIS", "TTYPE", "TFORM", "ZTILE", "ZNAME", "ZVAL"})
        if (numbered(k, stem)) return true;
    if (k == "EXTNAME") {
        const auto v = common::parse_string_keyword(Cards{std::string(card)}, "EXTNAME");
        if (v && common::trim_right(*v) == "COMPRESSED_IMAGE") return true;
    }
    return false;
}

// The keyword a Z card of the original is restored to, or nothing.
std::optional<std::string> image_rename(const std::string& k) {
    if (k == "ZTENSION") return "XTENSION";
    if (k == "ZHECKSUM") return "CHECKSUM";
    for (std::string_view z : {"ZSIMPLE", "ZBITPIX", "ZNAXIS", "ZPCOUNT", "ZGCOUNT", "ZEXTEND", "ZBLOCKED", "ZDATASUM"})
        if (k == z) return k.substr(1);
    if (numbered(k, "ZNAXIS")) return k.substr(1);
    return std::nullopt;
}

// The comment of a card as unpackers carry it over: the text after the
// first slash outside quotes in the value field, one leading blank dropped,
// trailing blanks removed.
std::string carried_comment(std::string_view card) {
    bool in_string = false;
    for (size_t i = std::min<size_t>(card.size(), 10); i < card.size(); ++i) {
        if (card[i] == '\'') in_string = !in_string;
        if (card[i] != '/' || in_string) continue;
        std::string_view c = card.substr(i + 1);
        if (!c.empty() && c.front() == ' ') c.remove_prefix(1);
        return common::strip_trailing_blanks(std::string(c));
    }
    return {};
}

// The TFORMn card unpackers write afresh for a variable-length column from
// its ZFORMn card `zform` and its longest cell; nothing when ZFORMn holds
// no string or the value would not fit on a card.
std::optional<std::string> fresh_var_tform(std::string_view zform, const std::string& key, uint64_t longest) {
    const auto value = common::parse_string_keyword(Cards{std::string(zform)}, key_of(zform));
    if (!value) return std::nullopt;
    const std::string form = value->substr(0, value->find('(')) + "(" + std::to_string(longest) + ")";
    if (form.size() + static_cast<size_t>(std::count(form.begin(), form.end(), '\'')) > kMaxStringValue)
        return std::nullopt;
    std::string card = common::strip_trailing_blanks(header::card_string(key, form, ""));
    if (const std::string comment = carried_comment(zform); !comment.empty()) {
        if (card.size() < kCommentSlash) card.resize(kCommentSlash, ' ');
        card += " / " + comment;
    }
    return common::strip_trailing_blanks(header::pad_to_card(card));
}

}  // namespace

Cards restored_image_header(const Cards& cards, uint64_t header_blocks) {
    const size_t end = body_end(cards);
    bool keeps_mandatory = false;
    for (size_t i = 0; i < end; ++i) {
        const std::string k = key_of(cards[i]);
        keeps_mandatory = keeps_mandatory || k == "ZTENSION" || k == "ZSIMPLE";
    }
    Cards out;
    if (!keeps_mandatory) {
        const int64_t naxis = required(cards, "ZNAXIS");
        if (naxis < 0 || naxis > kMaxNumbered)
            throw common::ValueError("compressed HDU has ZNAXIS = " + std::to_string(naxis) + " (must be 0 to 999)");
        out.push_back(header::card_string("XTENSION", "IMAGE", "IMAGE extension"));
        out.push_back(header::card_int("BITPIX", required(cards, "ZBITPIX"), "number of bits per data pixel"));
        out.push_back(header::card_int("NAXIS", naxis, "number of data axes"));
        for (int64_t n = 1; n <= naxis; ++n) {
            const std::string num = std::to_string(n);
            out.push_back(header::card_int("NAXIS" + num, required(cards, "ZNAXIS" + num), "length of data axis " + num));
        }
        out.push_back(header::card_int("PCOUNT", 0, "required keyword; must = 0"));
        out.push_back(header::card_int("GCOUNT", 1, "required keyword; must = 1"));
    }
    for (size_t i = 0; i < end; ++i) {
        const std::string k = key_of(cards[i]);
        if (left_out_of_image(k, cards[i])) continue;
        const auto to = image_rename(k);
        if (!keeps_mandatory && to && *to != "CHECKSUM" && *to != "DATASUM") continue;
        out.push_back(renamed(cards[i], to ? *to : std::string()));
    }
    // Room beyond what the cards need (END included) carries over in whole blocks.
    const uint64_t spare = header_blocks > blocks_for(end) ? header_blocks - blocks_for(end) : 0;
    if (spare > 0) {
        const uint64_t blocks = blocks_for(out.size()) + spare;
        out.resize(static_cast<size_t>((blocks - 1) * common::kCardsPerBlock), std::string());
    }
    out.push_back(header::pad_to_card("END"));
    return out;
}

bool add_original_extension_cards(Cards& cards) {
    const size_t end = body_end(cards);
    std::optional<size_t> zbitpix, last_axis;
    const auto naxis = common::parse_keyword(cards, "ZNAXIS");
    if (!naxis || *naxis < 0 || *naxis > kMaxNumbered) return false;
    const std::string last_key = *naxis == 0 ? "ZNAXIS" : "ZNAXIS" + std::to_string(*naxis);
    for (size_t i = 0; i < end; ++i) {
        const std::string k = key_of(cards[i]);
        if (k == "ZTENSION" || k == "ZSIMPLE") return false;
        if (k == "ZBITPIX" && !zbitpix) zbitpix = i;
        if (k == last_key) last_axis = i;
    }
    if (!zbitpix || !last_axis || *last_axis < *zbitpix) return false;
    Cards next = cards;
    next.insert(next.begin() + static_cast<std::ptrdiff_t>(*last_axis + 1),
                {header::card_int("ZPCOUNT", 0, "number of parameters"),
                 header::card_int("ZGCOUNT", 1, "number of groups")});
    next.insert(next.begin() + static_cast<std::ptrdiff_t>(*zbitpix),
                header::card_string("ZTENSION", "IMAGE", "Image extension"));
    // The restored header must open XTENSION, BITPIX, NAXIS, NAXIS1..n,
    // PCOUNT, GCOUNT; any other card in between would land inside them.
    const Cards restored = restored_image_header(next, 0);
    std::vector<std::string> want = {"XTENSION", "BITPIX", "NAXIS"};
    for (int64_t n = 1; n <= *naxis; ++n) want.push_back("NAXIS" + std::to_string(n));
    want.push_back("PCOUNT");
    want.push_back("GCOUNT");
    if (restored.size() < want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i)
        if (key_of(restored[i]) != want[i]) return false;
    cards = std::move(next);
    return true;
}

Cards restored_table_header(const Cards& cards, std::span<const std::optional<uint64_t>> longest_cell) {
    const size_t end = body_end(cards);
    const int64_t tfields = std::clamp<int64_t>(common::parse_keyword(cards, "TFIELDS").value_or(0), 0, kMaxNumbered);
    // Index of the first card of each keyword, for the ones replaced or left out.
    std::unordered_map<std::string, size_t> first_of;
    for (size_t i = 0; i < end; ++i) first_of.try_emplace(key_of(cards[i]), i);
    auto first = [&](const std::string& key) -> std::optional<size_t> {
        const auto it = first_of.find(key);
        if (it == first_of.end()) return std::nullopt;
        return it->second;
    };
    std::vector<std::optional<std::string>> replace(end);  // card i restored as this text
    std::vector<bool> drop(end, false);
    auto take_from = [&](const std::string& target, const std::string& source) -> std::optional<size_t> {
        const auto t = first(target);
        const auto s = first(source);
        if (!s) return std::nullopt;
        drop[*s] = true;
        if (t) replace[*t] = renamed(cards[*s], target);
        return t ? s : std::nullopt;
    };
    take_from("NAXIS1", "ZNAXIS1");
    take_from("NAXIS2", "ZNAXIS2");
    take_from("PCOUNT", "ZPCOUNT");
    const bool has_heap = common::parse_count_keyword(cards, "ZPCOUNT") > 0;
    for (int64_t n = 1; n <= tfields; ++n) {
        const std::string num = std::to_string(n);
        const auto zform = take_from("TFORM" + num, "ZFORM" + num);
        const size_t col = static_cast<size_t>(n - 1);
        if (zform && has_heap && col < longest_cell.size() && longest_cell[col])
            if (auto fresh = fresh_var_tform(cards[*zform], "TFORM" + num, *longest_cell[col]))
                replace[*first("TFORM" + num)] = std::move(*fresh);
        if (const auto c = first("ZCTYP" + num)) drop[*c] = true;
    }
    for (const char* key : {"ZTABLE", "ZTILELEN", "CHECKSUM", "DATASUM"})
        if (const auto c = first(key)) drop[*c] = true;
    if (const auto c = first("ZHECKSUM")) replace[*c] = renamed(cards[*c], "CHECKSUM");
    if (const auto c = first("ZDATASUM")) replace[*c] = renamed(cards[*c], "DATASUM");
    Cards out;
    for (size_t i = 0; i < end; ++i) {
        if (replace[i]) out.push_back(*replace[i]);
        else if (!drop[i]) out.push_back(renamed(cards[i], {}));
    }
    out.push_back(header::pad_to_card("END"));
    return out;
}

}  // namespace checksum
