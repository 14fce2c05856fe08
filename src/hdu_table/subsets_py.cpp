/*
 * Builds the text shown for column handles. For several columns, a name is decoded from UTF-8 into
 * code points, unreadable characters are replaced by escapes and the rest are encoded back, so the
 * list stays legible whatever a name holds.
 */
#include "hdu_table/subsets_py.h"

#include <Python.h>

namespace hdu_table {

namespace {

// Splits the code point into groups of six low bits, one per continuation byte, under a lead byte
// that marks the length: U+00E9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one UTF-8 sequence at s[i] (names come from Python str, so they
// are valid UTF-8).
uint32_t next_code_point(const std::string& s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i++]);
    if (c < 0x80) return c;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    // Strips the length marker from the lead byte: the mask is 0x1F, 0x0F or 0x07 for one, two or
    // three continuation bytes.
    uint32_t cp = c & (0x3F >> extra);
    // The size test ends a sequence cut short at the end of the string instead of reading past it.
    for (int k = 0; k < extra && i < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
    return cp;
}

std::string escaped(const std::string& name) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    size_t i = 0;
    while (i < name.size()) {
        uint32_t cp = next_code_point(name, i);
        switch (cp) {
            // `continue` resumes the while loop, so characters with a short escape skip the
            // printability test below.
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        // ASCII is settled by range alone; Python's table is consulted from 0x80 up.
        bool printable = cp >= 0x20 && cp != 0x7F && (cp < 0x80 || Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(cp)));
        if (printable) {
            append_utf8(out, cp);
            continue;
        }
        std::string h;
        do {
            h.insert(h.begin(), hex[cp & 15]);
            cp >>= 4;
        } while (cp);
        out += "\\u{" + h + "}";
    }
    return out;
}

}  // namespace

std::string column_subset_repr(const std::vector<std::string>& names, uint64_t hdu_index, const char* label) {
    std::string list = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) list += ", ";
        list += "\"" + escaped(names[i]) + "\"";
    }
    list += "]";
    return "<" + std::string(label) + " " + list + " of HDU #" + std::to_string(hdu_index) + ">";
}

std::string single_column_subset_repr(const std::string& name, uint64_t hdu_index, const char* label) {
    return "<" + std::string(label) + " '" + name + "' of HDU #" + std::to_string(hdu_index) + ">";
}

}  // namespace hdu_table
