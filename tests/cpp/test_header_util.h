// Helpers shared by the header card tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "header/text.h"
#include "header/value.h"
#include "test_expect.h"

namespace header_test {

using ::expect_error;

// Columns c1..c2 (1-based, inclusive) of a card.
inline std::string cols(const std::string& card, size_t c1, size_t c2) { return card.substr(c1 - 1, c2 - c1 + 1); }

// A card as another program writes it: padded to 80 columns.
inline std::string card80(std::string text) {
    text.resize(80, ' ');
    return text;
}

inline header::Cards cards80(std::initializer_list<std::string> texts) {
    header::Cards out;
    for (const auto& t : texts) out.push_back(card80(t));
    return out;
}

inline std::string str(const header::HeaderValue& v) { return std::get<std::string>(v); }

}  // namespace header_test
