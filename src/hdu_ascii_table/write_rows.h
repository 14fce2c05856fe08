// Writing encoded ASCII-table rows to the file: over the rows the table
// already has (a whole-table write), or after them (an append, which grows
// the data unit and raises NAXIS2 in one resize transaction).
//
// Pure C++. The caller has encoded every row (write_input_py.h) and holds
// the file's mutation lock; these functions take the card and storage
// locks themselves and call no Python, so they may run with the
// interpreter lock released.
#pragma once

#include <cstdint>
#include <span>

#include "hdu/hdu.h"
#include "header/transaction.h"

namespace hdu_ascii_table::write_rows {

// Writes `text` (whole rows) at the data start, then blanks up to the end
// of the data unit's last block. A data unit the file does not hold is
// refused before anything is written (OsError), and so is a file that takes
// no writes (the system's error, untainted); a failure after the first byte
// sets the taint flag.
void overwrite_rows(const hdu::HDU& hdu, std::span<const uint8_t> text);

// Appends `text` (`new_rows` rows of `row_width` bytes) after `old_rows`
// rows: the data unit grows by whole blocks (later HDUs move), NAXIS2
// becomes old_rows + new_rows, the rows and blank padding are written. The
// resize transaction's failure rules apply (header/data_resize.h).
void append_rows(const hdu::HDU& hdu, const header::MutationGuard& mutation, std::span<const uint8_t> text,
                 uint64_t old_rows, uint64_t new_rows, uint64_t row_width);

}  // namespace hdu_ascii_table::write_rows
