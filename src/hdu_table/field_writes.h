// In-place writes of encoded table fields: item assignment rewrites whole
// rows or single fields of rows that exist. Used by the ASCII and the binary
// table's item assignment.
//
// Pure C++. The caller has encoded every byte (no Python here) and holds
// the file's mutation lock with the layout re-checked under it.
#pragma once

#include <cstdint>
#include <vector>

#include "common/storage.h"
#include "hdu/hdu.h"

namespace hdu_table::field_writes {

// `length` bytes per listed row, at byte `offset` of each row. Whole rows
// are offset 0, length = the row width.
struct FieldWrite {
    uint64_t offset = 0;
    uint64_t length = 0;
    std::vector<uint64_t> rows;
    std::vector<uint8_t> text;  // rows.size() x length, in row-list order
};

// Writes every FieldWrite in order (a row listed twice gets its later
// text). Consecutive whole rows go out in one write; a long run of
// consecutive rows of a narrow field is read, patched and written back a
// strip at a time (the bytes around the field are written back unchanged).
// OsError "file is closed"; a data unit the file does not hold is refused
// before anything is written, as is a file that takes no writes (the
// system's error, untainted); a failure after the first byte sets the taint
// flag. Takes the storage lock once.
void write_fields(const hdu::HDU& hdu, uint64_t row_width, const std::vector<FieldWrite>& writes);

// The same at an explicit data start, for writers that already hold the
// HDU's card lock (the data-unit resize transaction's write step).
void write_fields_at(const common::SharedStorage& storage, const common::Taint& taint, uint64_t data_start,
                     uint64_t row_width, const std::vector<FieldWrite>& writes);

}  // namespace hdu_table::field_writes
