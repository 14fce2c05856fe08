// Writing fixed-width BINTABLE rows: prepared input cells are encoded into
// FITS rows in a staging buffer of at most 1 MiB of rows and written one
// batch at a time; and the card-list updates the table writers share.
//
// Pure C++ over raw bytes (the input lies in buffer views the caller holds):
// no Python. The writer takes the storage lock itself, once for its whole
// loop; the caller holds no storage lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/keywords.h"
#include "common/storage.h"
#include "hdu_table/columns.h"
#include "hdu_table/write_transform.h"

namespace hdu_table::write_fixed {

// Where one column's input cells lie: cell r is the `cell_bytes` bytes at
// data + base_offset + r * row_stride. The bytes stay owned by the caller.
struct ColumnSource {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    uint64_t base_offset = 0;
    uint64_t row_stride = 0;
    uint64_t cell_bytes = 0;
};

// Everything a row writer needs of one prepared input.
struct RowInput {
    const std::vector<columns::Column>* columns = nullptr;
    std::vector<WriteTransform> transforms;  // one per column
    std::vector<ColumnSource> sources;       // one per column
    // Whole input rows are FITS rows (one structured buffer whose fields
    // sit at the columns' offsets and widths): copied, then converted in
    // place.
    bool layout_matches = false;
};

// Rows per staging batch: floor(1 MiB / row width) for widths of 1 to
// 1 MiB (width 0 counts as 1), 1 for wider rows, at most `nrows`.
uint64_t rows_per_batch(uint64_t row_width, uint64_t nrows);

// The refusal the encoding would raise for text an A field may not hold,
// found before anything is written: the fault the batch loop would meet
// first (earliest batch, then column order, then row). No fault: nothing.
// With `table_rows`, input row k is named as table row table_rows[k].
std::optional<std::string> first_text_fault(const RowInput& in, uint64_t nrows, uint64_t row_width,
                                            const std::vector<uint64_t>* table_rows = nullptr);

// Encodes input rows [first, first + g) into `buf` (g rows of `row_width`
// bytes, FITS layout), in memory: the encoding's ValueError for text that
// is not 7-bit ASCII is the only failure.
void encode_rows(const RowInput& in, uint8_t* buf, uint64_t first, uint64_t g, uint64_t row_width);

// Writes input rows 0 .. nrows-1 as consecutive file rows starting at byte
// `offset`, under one hold of the storage lock. Errors: "file is closed",
// the lock's error, the encoding's ValueError (earlier batches stay
// written, taint untouched), OsError "write error during table write: {}"
// (taint set). A write refused before any byte changed (a read-only file)
// leaves the taint flag alone. Rows that would end past the end of the file
// (a damaged file) are refused first: OsError "table data unit ends at byte
// {}, past the end of the file ({} bytes)".
void write_table_data(const RowInput& in, const common::SharedStorage& storage, uint64_t offset, uint64_t nrows,
                      uint64_t row_width, const common::Taint& taint);

// Moves the `length` bytes at `from` up to `to` (> from; the ranges may
// overlap), last chunk first, 1 MiB at a time under the storage lock.
// OsError "{label}: {}; close + reopen"; the caller owns the taint rule
// (this is always a step of a larger change).
void move_bytes_up(const common::SharedStorage& storage, uint64_t from, uint64_t to, uint64_t length,
                   std::string_view label = "write error during old-heap relocation");

// PCOUNT = value: replaces the first PCOUNT card (whole keyword), or inserts
// one before TFIELDS, else before END.
void set_pcount_in_cards(common::Cards& cards, uint64_t value);

// TFORMn = '1{P|Q}{letter}({max})' with the larger of `max_count` and the
// maximum the card declares now. Unless `always`, a card that declares no
// maximum (or already a large enough one) is left as it is. Without that
// card nothing changes.
void raise_vla_tform_max_in_cards(common::Cards& cards, uint64_t column_number, char heap_letter, char letter,
                                  uint64_t max_count, bool always);

// TFORMn = '1{P|Q}X({max})' with the larger of `max_count` and the maximum
// the card holds now; without that card nothing changes.
void set_x_vla_tform_maxlen_in_cards(common::Cards& cards, uint64_t column_number, char heap_letter,
                                     uint64_t max_count);

}  // namespace hdu_table::write_fixed
