// Small text helpers shared by messages and reprs.
#pragma once

#include <string>
#include <vector>

namespace common {

// "[a, b, c]": a list of numbers (a shape, a tile shape, TDIM dims) as the
// messages and reprs print it; "[]" when empty.
template <class Int>
std::string list_text(const std::vector<Int>& values) {
    std::string s = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(values[i]);
    }
    return s + "]";
}

}  // namespace common
