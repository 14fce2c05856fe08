#include "checksum/encoding.h"

#include <array>

#include "common/text.h"

namespace checksum {

namespace {

// Codes between the digits and the upper-case letters, and between the
// upper-case and the lower-case letters, in ascending order.
constexpr std::array<uint8_t, 13> kExcluded = {0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40,
                                               0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x60};

}  // namespace

std::string encode_checksum_ascii(uint32_t value, bool complement) {
    if (complement) value = ~value;
    std::array<char, 16> ascii{};
    for (int i = 0; i < 4; ++i) {
        const unsigned byte = (value >> (24 - 8 * i)) & 0xFFu;
        const unsigned q = byte / 4 + 0x30;
        const unsigned r = byte % 4;
        // Each character stays within 0x30..0x72, so the byte arithmetic
        // below never wraps.
        std::array<unsigned, 4> ch = {q + r, q, q, q};
        bool changed = true;
        while (changed) {
            changed = false;
            for (uint8_t code : kExcluded) {
                for (int j = 0; j < 4; j += 2) {
                    if (ch[j] == code || ch[j + 1] == code) {
                        ++ch[j];
                        --ch[j + 1];
                        changed = true;
                    }
                }
            }
        }
        for (int j = 0; j < 4; ++j) ascii[4 * j + i] = static_cast<char>(ch[j]);
    }
    // Rotate right by one place: the last character becomes the first.
    std::string out(16, '\0');
    out[0] = ascii[15];
    for (int k = 1; k < 16; ++k) out[k] = ascii[k - 1];
    return out;
}

std::optional<uint32_t> parse_datasum(std::string_view text) {
    text = common::trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

}  // namespace checksum
