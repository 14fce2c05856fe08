#include "header/key_index.h"

#include <limits>

#include "common/errors.h"
#include "header/keywords.h"

namespace header {

std::optional<ValueKey> value_key_of(std::string_view r, std::string_view k) {
    if (k.empty() || is_reserved_keyword(k)) return std::nullopt;
    const size_t eq = r.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    if (k == "HIERARCH") {
        if (eq < 8) return std::nullopt;
        return ValueKey{normalize_keyword(r.substr(8, eq - 8)), r.substr(eq + 1)};
    }
    return ValueKey{normalize_keyword(k), r.substr(eq + 1)};
}

KeyIndex::KeyIndex(const Cards& cards) {
    // Positions are held in 32 bits: a header is bounded by the file long
    // before that (a card list this long would be 343 GB of cards).
    if (cards.size() > std::numeric_limits<uint32_t>::max())
        throw common::InternalError("header of more than 2^32 cards");
    value_.reserve(cards.size());
    for (size_t i = 0; i < cards.size(); ++i) {
        const std::string_view r = trim_right(cards[i]);
        const auto pos = static_cast<uint32_t>(i);
        if (r.empty()) {
            if (!first_all_blank_) first_all_blank_ = i;
            continue;
        }
        if (!first_end_ && r == "END") first_end_ = i;
        const std::string_view k = columns_1_8_trimmed(r);
        if (k.empty()) {
            blank_.push_back(pos);
            continue;
        }
        if (k == "COMMENT") {
            comment_.push_back(pos);
            comment_keyword_ = true;
            continue;
        }
        if (k == "HISTORY") {
            history_.push_back(pos);
            history_keyword_ = true;
            continue;
        }
        if (k == "HIERARCH") {
            // keyword_of names a HIERARCH card by its name, so one named
            // COMMENT or HISTORY answers `in` for that key.
            auto name = keyword_of(r);
            if (name == "COMMENT") comment_keyword_ = true;
            if (name == "HISTORY") history_keyword_ = true;
        }
        auto vk = value_key_of(r, k);
        // The keyword of a card with a value is its value form, except for
        // a HIERARCH card without a name.
        if (!vk || k == "HIERARCH") {
            auto kw = keyword_of(r);
            if (kw && !kw->empty() && !is_reserved_keyword(*kw)) {
                std::string form = normalize_keyword(*kw);
                if (!vk || vk->form != form) keyed_only_.emplace(std::move(form), pos);
            }
        }
        if (vk) value_.emplace(std::move(vk->form), pos);
    }
}

std::optional<size_t> KeyIndex::keyed_card(std::string_view k) const {
    std::optional<size_t> best;
    // (A value card's keyword is its value form, except a nameless
    // HIERARCH card's, whose value form is empty.)
    if (auto it = value_.find(k); !k.empty() && it != value_.end()) best = it->second;
    if (auto it = keyed_only_.find(k); it != keyed_only_.end() && (!best || it->second < *best)) best = it->second;
    return best;
}

std::optional<size_t> KeyIndex::value_card(std::string_view lookup_key) const {
    auto it = value_.find(lookup_key);
    if (it == value_.end()) return std::nullopt;
    return it->second;
}

const std::vector<uint32_t>& KeyIndex::commentary_cards(std::string_view keyword) const {
    if (keyword == "COMMENT") return comment_;
    if (keyword == "HISTORY") return history_;
    return blank_;
}

bool KeyIndex::has_commentary(std::string_view keyword) const {
    if (keyword == "COMMENT") return comment_keyword_;
    if (keyword == "HISTORY") return history_keyword_;
    return !blank_.empty();
}

}  // namespace header
