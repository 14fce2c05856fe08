// The column schema of a BINTABLE: one Column per field and the table-level
// TableMeta, parsed from a header card list; the per-letter tables (element
// sizes, byte-swap units) and the scaling classification that readers apply.
//
// Pure C++: no locks, no I/O, no Python. Every failure is a ValueError raised
// before anything else happens; the cards are never changed. Every width,
// repeat, offset and TDIM product goes through checked arithmetic: an
// overflow is a ValueError naming the column.
//
// Thread-safety: plain values. A TableMeta is immutable once parsed and is
// shared read-only (std::shared_ptr<const TableMeta>) between readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/keywords.h"

namespace hdu_table::columns {

struct Column {
    // TNULLn, read only for the letters B, I, J, K (the inner letter for P/Q).
    std::optional<int64_t> tnull;
    // TTYPEn (trailing blanks removed, leading blanks kept), or COL{n} when
    // absent or empty. Names are unique within a table: a repeated name gets
    // the suffix _{k} (k = 2, 3, ...) so that every field can be addressed.
    std::string name;
    // TDIMn in header order (fastest varying first); absent without TDIMn.
    std::optional<std::vector<uint64_t>> dims;
    std::optional<std::string> unit;
    uint64_t repeat = 1;  // TFORM repeat; 1 for P/Q columns
    uint64_t offset = 0;  // byte offset of the field in the row
    uint64_t width = 0;   // bytes of the field in the row
    double tscal = 1.0;
    double tzero = 0.0;
    char letter = 0;                  // type letter; the inner letter for P/Q
    std::optional<char> var_kind;     // 'P' or 'Q' for variable-length columns

    bool is_var() const { return var_kind.has_value(); }
};

struct TableMeta {
    std::vector<Column> columns;
    uint64_t nrows = 0;      // NAXIS2 when positive, else 0
    uint64_t row_width = 0;  // NAXIS1 when positive, else 0
    // Byte offset of the heap from the data start: THEAP when positive,
    // else row_width x nrows (saturating).
    uint64_t theap = 0;
    // Bytes of the data unit: row_width x nrows + PCOUNT (PCOUNT 0 when
    // absent or negative; saturating). No heap cell may reach past it.
    uint64_t data_size = 0;
};

enum class ScalingKind { NoScaling, UnsignedTrick, GeneralScaling };

// Result of the TFORM grammar alone (no letter-table check).
struct Tform {
    uint64_t repeat = 1;
    char letter = 0;               // for P/Q: the inner letter
    std::optional<char> var_kind;  // 'P' or 'Q'
};

// The TFORM grammar. `value` is the TFORMn value as the string lookup
// returned it; `column_number` is 1-based (for messages).
Tform parse_tform(uint64_t column_number, const std::string& value);

// The lenient TFORM reading of the tile tables of compressed images: the
// trimmed value's leading decimal digits (none: 1), the type letter after
// them and the letter after that (the inner letter of P/Q, or 0), and the
// field's width in the row (field_width). ValueError "bad TFORM repeat: {}"
// (repeat beyond 64 bits), "TFORM missing type letter: {}" (both quoting the
// value), "unsupported TFORM type '{}' in {table}" (the letter), or the
// overflow of "{table} column width".
struct TformPrefix {
    uint64_t repeat = 1;
    uint64_t width = 0;
    char letter = 0;
    char after = 0;
};
TformPrefix parse_tform_prefix(const std::string& value, const std::string& table);

// Bytes of a field of `repeat` elements of `letter` in a row: X packs bits
// (ceil(repeat / 8)), P and Q hold descriptors (8 and 16 bytes each), the
// other letters bytes_per_element each. None for a letter outside the
// table; ValueError "{what}: size overflows 64 bits" on overflow.
std::optional<uint64_t> field_width(char letter, uint64_t repeat, const char* what);

// TDIM '(d1,d2,...)' in header order. ValueError when not parenthesized, a
// dimension is not an unsigned integer, or a dimension is 0.
std::vector<uint64_t> parse_tdim(uint64_t column_number, const std::string& value);

// All columns in TFIELDS order, or ValueError. Also checks that the widths
// add up to NAXIS1.
std::vector<Column> parse_columns(const common::Cards& cards);

// parse_columns plus NAXIS2, NAXIS1, THEAP and PCOUNT.
TableMeta parse_table_meta(const common::Cards& cards);

// The scaling a read with scale=True applies to the column. ValueError for
// TSCAL/TZERO on a complex column.
ScalingKind scaling_kind(const Column& column);

// Unit in which stored elements are byte-reversed (C by 4, M by 8; A, B, L,
// X: 1). Any other letter is an internal invariant breach (InternalError).
uint64_t byteswap_unit(char letter);

// Bytes per element for A B C D E I J K L M; nothing for other letters
// (X included: bit columns are sized in bits).
std::optional<uint64_t> bytes_per_element(char letter);

// Bytes holding `bits` bits: ceil(bits / 8).
inline uint64_t bit_bytes(uint64_t bits) { return bits / 8 + (bits % 8 != 0 ? 1 : 0); }

// Bytes of `nelem` elements of `letter` in the heap (X: ceil(nelem / 8));
// nothing on overflow or for a letter outside the table.
std::optional<uint64_t> heap_bytes_for(char letter, uint64_t nelem);

}  // namespace hdu_table::columns
