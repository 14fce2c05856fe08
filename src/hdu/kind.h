// The class an HDU header maps to, chosen from card prefixes.
#pragma once

#include <vector>
#include <string>

namespace hdu {

enum class HduKind { Bare, Image, Table, AsciiTable, CompressedImage, CompressedTable };

// Image when some card starts "SIMPLE  =" or "XTENSION= 'IMAGE"; else a
// BINTABLE ("XTENSION= 'BINTABLE'") is a compressed image (ZIMAGE = T), a
// compressed table (ZTABLE = T) or a plain table; else "XTENSION= 'TABLE"
// is an ASCII table; anything else is a bare HDU. Pure.
HduKind classify_header(const std::vector<std::string>& cards);

// True when some card of at least 9 characters has keyword `key` (columns
// 1-8 trimmed) and the text after its first "=", left-trimmed, starts "T".
bool header_flag_is_true(const std::vector<std::string>& cards, const char* key);

}  // namespace hdu
