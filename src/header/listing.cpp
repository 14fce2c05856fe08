/*
 * Produces the listed keys, with or without their values, from one shared walk. for_each_listed
 * takes the unique keys in order and asks the index for their readable cards, then hands on either
 * a card position or the commentary texts; items_of and keys_of differ only in what they keep. The
 * index must be built from the same card list, because its positions subscript that list directly.
 */
#include "header/listing.h"

#include "header/key_index.h"
#include "header/keywords.h"
#include "header/snapshot.h"

namespace header {

namespace {

// Calls on_key(key, value_card, texts) for every listed key: the position
// of its value card for a keyed card, `texts` (never empty) for a
// commentary key.
template <class OnKey>
void for_each_listed(const Cards& cards, const KeyIndex& index, OnKey&& on_key) {
    const auto& first = index.value_cards();
    for (auto& key : unique_keys_in_order(cards)) {
        std::string form = normalize_keyword(key);
        if (is_commentary_keyword(form)) {
            // The texts header[key] reads: a card whose keyword only
            // normalises to COMMENT (lower case) is not one of them.
            std::vector<std::string> texts;
            for (uint32_t i : index.commentary_cards(form)) {
                std::string_view r = trim_right(cards[i]);
                // A bare "COMMENT" card trims to 7 characters, where substr(8) would throw; it
                // gives an empty text instead and still counts as an entry.
                texts.emplace_back(r.size() > 8 ? r.substr(8) : std::string_view());
            }
            if (!texts.empty()) on_key(std::move(key), nullptr, std::move(texts));
            continue;
        }
        auto it = first.find(form);
        if (it != first.end()) on_key(std::move(key), &it->second, std::vector<std::string>());
    }
}

std::vector<std::pair<std::string, ItemValue>> items_of(const Cards& cards, const KeyIndex& index) {
    std::vector<std::pair<std::string, ItemValue>> out;
    for_each_listed(cards, index, [&](std::string key, const uint32_t* at, std::vector<std::string> texts) {
        ItemValue item;
        if (at) {
            std::string_view r = trim_right(cards[*at]);
            // The index takes a card as a value card only if it has a "=", so find cannot fail
            // here. The position goes along with the field because a long string may continue on
            // the cards after it.
            item.value = parse_value_with_continue(cards, *at, r.substr(r.find('=') + 1)).value;
        } else {
            item.texts = std::move(texts);
        }
        out.emplace_back(std::move(key), std::move(item));
    });
    return out;
}

std::vector<std::string> keys_of(const Cards& cards, const KeyIndex& index) {
    std::vector<std::string> out;
    for_each_listed(cards, index, [&](std::string key, const uint32_t*, const std::vector<std::string>&) {
        out.push_back(std::move(key));
    });
    return out;
}

}  // namespace

std::vector<std::pair<std::string, ItemValue>> listed_items(const Cards& cards) {
    return items_of(cards, KeyIndex(cards));
}
std::vector<std::pair<std::string, ItemValue>> listed_items(const hdu::CardSnapshot& snap) {
    return items_of(snap.cards(), index_of(snap));
}

std::vector<std::string> listed_keys(const Cards& cards) { return keys_of(cards, KeyIndex(cards)); }
std::vector<std::string> listed_keys(const hdu::CardSnapshot& snap) { return keys_of(snap.cards(), index_of(snap)); }

}  // namespace header
