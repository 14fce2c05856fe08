// The schema and header of a new ASCII table: one AsciiWriteColumn per
// field of the caller's numpy dtype (default or overridden TFORM, offset,
// unsigned offset, unit) and the TABLE header cards that declare them.
//
// Pure C++: no locks, no I/O, no Python (the numpy dtype is read by
// write_setup_py.h). Every refusal is a ValueError; nothing is changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hdu_ascii_table::write_setup {

struct AsciiWriteColumn {
    std::string name;
    char letter = 0;  // A, I, F, E or D
    uint64_t width = 0;
    std::optional<uint64_t> decimals;
    uint64_t tbcol = 0;             // 0-based offset of the field in the row
    std::optional<uint64_t> tzero;  // 2^63 for 64-bit unsigned integers
    std::optional<std::string> unit;

    bool operator==(const AsciiWriteColumn&) const = default;
};

inline constexpr uint64_t kUnsignedOffset = uint64_t(1) << 63;

// The widest field a new column may have, whatever its letter.
inline constexpr uint64_t kMaxFieldWidth = 65535;

// The default field of a numpy field of `kind` / `itemsize`: I20 for
// integers (64-bit unsigned with TZERO = 2^63; narrower unsigned types as
// plain decimals), E15.7 for f4, D25.17 for f8, An for S n and U n.
// ValueError for anything else, naming `name`, and for a string wider than
// kMaxFieldWidth.
AsciiWriteColumn default_column(const std::string& name, char kind, uint64_t itemsize);

// A formats= override of one field: the TFORM grammar, then compatibility
// with the field's kind (F/E/D need 'f'; A needs 'S' or 'U'; I needs 'i'
// or 'u'). The override sets the width whatever the item size is; a width
// over kMaxFieldWidth, or an F, E or D width too narrow for its decimals
// with sign, point and exponent, is a ValueError.
AsciiWriteColumn override_column(const std::string& name, const std::string& text, char kind, uint64_t itemsize);

// The cards of a new TABLE extension, END last, each 80 columns.
// `columns` carry their offsets; `row_width` is NAXIS1.
std::vector<std::string> build_ascii_table_header_cards(const std::vector<AsciiWriteColumn>& columns,
                                                        uint64_t row_width, uint64_t nrows,
                                                        const std::optional<std::string>& extname,
                                                        std::optional<int64_t> extver);

// The TZEROn card of a 64-bit unsigned column.
std::string unsigned_offset_card(uint64_t column, uint64_t tzero);

// The TFORM text of a new column: A10, I20, E15.7, ...
std::string write_tform_text(const AsciiWriteColumn& column);

}  // namespace hdu_ascii_table::write_setup
