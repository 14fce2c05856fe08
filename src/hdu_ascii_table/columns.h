// The column schema of an ASCII table (XTENSION = 'TABLE'): one AsciiColumn
// per TFIELDS column, parsed from a header card list, and the scaling a
// read applies to it.
//
// Pure C++: no locks, no I/O, no Python. Every failure is a ValueError
// raised before anything is returned; the cards are never changed.
//
// Thread-safety: plain values, shared read-only once parsed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/keywords.h"

namespace hdu_ascii_table::columns {

struct AsciiColumn {
    std::optional<uint64_t> decimals;  // d of Fw.d / Ew.d / Dw.d; absent for A and I
    std::string name;                  // TTYPEn, or COL{n} when absent
    std::optional<std::string> tnull;  // TNULLn trimmed at both ends
    std::optional<std::string> unit;   // TUNITn
    uint64_t tbcol = 0;                // 0-based byte offset of the field in the row
    uint64_t width = 0;                // w of the TFORM, at least 1
    double tscal = 1.0;
    double tzero = 0.0;
    char letter = 0;  // A, I, F, E or D

    // Equal when parsed from the same cards: TSCAL and TZERO compare by
    // their bits, so a column whose TSCAL is NaN equals itself (writers
    // compare the schema they encoded for with the header's again).
    bool operator==(const AsciiColumn& other) const;
};

// An unsigned decimal of the TFORM grammar: trimmed, an optional leading
// '+', then digits only, within 64 bits; nothing otherwise.
std::optional<uint64_t> parse_tform_number(std::string_view text);

// (letter, width, decimals) of one TFORMn value. `column_number` is 1-based
// and only quoted in messages.
struct AsciiTform {
    char letter = 0;
    uint64_t width = 0;
    std::optional<uint64_t> decimals;
};
AsciiTform parse_ascii_tform(uint64_t column_number, const std::string& value);

// Every column in column-number order, or ValueError (missing TFIELDS,
// TBCOLn or TFORMn, a bad TFORM, a field past NAXIS1, overlapping fields).
std::vector<AsciiColumn> parse_ascii_columns(const common::Cards& cards);

// The TFORM text of a column rebuilt from its parts: A8, I10, F10.4, ...
std::string tform_text(const AsciiColumn& column);

enum class AsciiScalingKind { NoScaling, UnsignedTrick, GeneralScaling };

// The scaling a read applies to the column (NoScaling when `scale` is off).
AsciiScalingKind scaling_kind(const AsciiColumn& column, bool scale);

}  // namespace hdu_ascii_table::columns
