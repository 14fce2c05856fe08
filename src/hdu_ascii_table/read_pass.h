// The run pass of an ASCII-table read: the selected rows are read from the
// file in strips of max(1, 256 KiB / row width) whole rows and every selected
// field's text is converted straight into the caller's output buffer (and
// its null mask).
//
// Pure C++ (no Python). The output buffers are raw memory the caller has
// already allocated and acquired. Takes the storage lock itself, shared, for the
// whole pass (other reads of the file run beside it; writers wait); the
// data start is read from the HDU's offsets under it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/layout.h"
#include "common/storage.h"
#include "hdu_ascii_table/columns.h"
#include "hdu_table/selection.h"

namespace hdu_ascii_table::read {

// One selected column of a pass: where its cell goes in an output record.
struct CellTarget {
    const columns::AsciiColumn* column = nullptr;
    columns::AsciiScalingKind kind = columns::AsciiScalingKind::NoScaling;
    uint64_t out_offset = 0;  // byte offset of the cell in one output record
    uint64_t out_size = 0;    // bytes of the cell
    bool as_bytes = false;    // copy the raw field bytes (an "S" result)
    std::optional<uint64_t> mask_offset;  // byte of its null flag in one mask record
};

struct PassSetup {
    uint64_t row_width = 0;
    std::vector<CellTarget> cells;
    uint8_t* out = nullptr;
    uint64_t itemsize = 0;  // bytes of one output record
    uint8_t* mask = nullptr;
    uint64_t mask_itemsize = 0;
};

// The numpy type text of a column: "U{w}" for A; "i8", "u8" (unsigned
// offset) or "f8" (general scaling) for I; "f8" for F (its printed digits
// can exceed a float32's) and D; "f4" for E with fewer than 8 decimals,
// else "f8".
std::string ascii_field_dtype(const columns::AsciiColumn& column, bool scale);

// Converts one field into its output slot: A as UCS-4 text without
// trailing blanks, I as int64 / uint64 (unsigned offset) / float64, F E D
// as float32 or float64 by the slot size. ValueError for a field that does
// not parse or an A byte of 0x80 or more; `row` is only quoted.
void convert_ascii_cell(const columns::AsciiColumn& column, columns::AsciiScalingKind kind,
                        std::span<const uint8_t> field, std::span<uint8_t> slot, uint64_t row);

// Whether the field, blanks and tabs trimmed, equals the column's TNULL.
bool is_null_field(const columns::AsciiColumn& column, std::span<const uint8_t> field);

// The pass over every run of `plan`, in file order. Errors: OsError "file
// is closed", OsError with the I/O text (short reads included), the
// conversion ValueErrors (the first failing cell in file order).
void process_runs(const common::SharedStorage& storage, const common::HduOffsets& offsets,
                  const hdu_table::read::Plan& plan, const PassSetup& setup);

}  // namespace hdu_ascii_table::read
