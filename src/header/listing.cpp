#include "header/listing.h"

#include <unordered_map>

#include "header/keywords.h"

namespace header {

namespace {

struct Found {
    size_t index;
    std::string_view field;
};

// Lookup form -> the card find_card_for_key would pick for it (the first
// card of that key holding a "="), built in one pass by the same rules.
std::unordered_map<std::string, Found> first_value_cards(const Cards& cards) {
    std::unordered_map<std::string, Found> first;
    for (size_t i = 0; i < cards.size(); ++i) {
        std::string_view r = trim_right(cards[i]);
        if (r.empty()) continue;
        std::string_view k = columns_1_8_trimmed(r);
        if (k.empty() || is_reserved_keyword(k)) continue;
        const size_t eq = r.find('=');
        if (eq == std::string_view::npos) continue;
        std::string form;
        if (k == "HIERARCH") {
            if (eq < 8) continue;
            form = normalize_keyword(r.substr(8, eq - 8));
        } else {
            form = normalize_keyword(k);
        }
        first.emplace(std::move(form), Found{i, r.substr(eq + 1)});
    }
    return first;
}

// Calls on_key(key, found, texts) for every listed key: `found` for a
// keyed card, `texts` (never empty) for a commentary key.
template <class OnKey>
void for_each_listed(const Cards& cards, OnKey&& on_key) {
    const auto first = first_value_cards(cards);
    for (auto& key : unique_keys_in_order(cards)) {
        std::string form = normalize_keyword(key);
        if (is_commentary_keyword(form)) {
            // The texts header[key] reads: a card whose keyword only
            // normalises to COMMENT (lower case) is not one of them.
            auto texts = form.empty() ? collect_blank_commentary_texts(cards) : collect_commentary_texts(cards, form);
            if (!texts.empty()) on_key(std::move(key), nullptr, std::move(texts));
            continue;
        }
        auto it = first.find(form);
        if (it != first.end()) on_key(std::move(key), &it->second, std::vector<std::string>());
    }
}

}  // namespace

std::vector<std::pair<std::string, ItemValue>> listed_items(const Cards& cards) {
    std::vector<std::pair<std::string, ItemValue>> out;
    for_each_listed(cards, [&](std::string key, const Found* found, std::vector<std::string> texts) {
        ItemValue item;
        if (found) item.value = parse_value_with_continue(cards, found->index, found->field).value;
        else item.texts = std::move(texts);
        out.emplace_back(std::move(key), std::move(item));
    });
    return out;
}

std::vector<std::string> listed_keys(const Cards& cards) {
    std::vector<std::string> out;
    for_each_listed(cards, [&](std::string key, const Found*, const std::vector<std::string>&) {
        out.push_back(std::move(key));
    });
    return out;
}

}  // namespace header
