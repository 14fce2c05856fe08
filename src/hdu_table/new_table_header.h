// The schema and header of a new BINTABLE: one WriteColumn per numpy field
// and the complete card list (END last). The layout rules here (letters,
// repeats, TDIM order, TZERO of the unsigned-integer convention) are the
// ones the write transforms check input against, so a table created from a
// dtype accepts arrays of that dtype.
//
// Pure C++: no locks, no I/O, no Python (the numpy side is in
// new_table_header_py.h). Every failure is a ValueError; nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace hdu_table::write_setup {

// One column of a new table.
struct WriteColumn {
    std::optional<uint64_t> tzero;  // unsigned-integer convention: 32768, 2^31 or 2^63
    std::string name;               // the numpy field name, unchanged (TTYPEn)
    std::optional<std::string> tdim;  // "(d1,d2,...)", fastest axis first
    std::optional<std::string> tunit;
    uint64_t repeat = 1;            // 1 for variable-length columns
    uint64_t width_bytes = 0;       // bytes in a row
    char letter = 0;                // element letter for variable-length columns
    std::optional<char> vla;        // 'P' or 'Q' (the heap format)
};

// The caller's bit_columns request: none, every boolean column, or the
// named columns (already upper-cased).
struct BitColumnsSpec {
    enum class Mode { None, AllBool, Named } mode = Mode::None;
    std::set<std::string> names;
};

// A fixed-width field: numpy kind text and itemsize of its base dtype, its
// subarray shape (numpy order; empty for a scalar) and whether a bit column
// was asked for. ValueError with the refusals of the letter table.
WriteColumn classify_scalar_numpy_field(const std::string& name, std::string_view kind, uint64_t itemsize,
                                        const std::vector<uint64_t>& shape, bool bit_requested);

// The element letter of a variable-length column from its var_dtypes text
// (leading <, >, =, | skipped). ValueError "var_dtypes['{}'] = '{}': ...".
char var_element_letter(const std::string& name, const std::string& text);

// The cards of column number `n` (1-based): TTYPE, TFORM, TDIM, TZERO,
// TUNIT (as far as the column has them), each 80 columns.
std::vector<std::string> column_cards(const WriteColumn& column, uint64_t n);

struct TableHeader {
    std::vector<std::string> cards;  // 80 columns each, END last
    uint64_t row_width = 0;          // NAXIS1
};

// The cards of a new table: XTENSION .. TFIELDS, EXTNAME, EXTVER, then per
// column TTYPE, TFORM, TDIM, TZERO, TUNIT, then END. Names, units and
// EXTNAME must be printable ASCII that fits one card
// (header::check_card_text, "create_table_hdu: ..."); NAXIS1 and NAXIS1 x
// nrows must fit a signed 64-bit integer (ValueError).
TableHeader build_bintable_header_cards(const std::vector<WriteColumn>& columns, uint64_t nrows,
                                        const std::optional<std::string>& extname, std::optional<int64_t> extver);

}  // namespace hdu_table::write_setup
