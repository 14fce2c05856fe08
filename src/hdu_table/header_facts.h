// What a table writer (write, append, insert_column, delete_column) reads
// of its header before it prepares its input, from one snapshot, and the
// check, under the file's mutation lock, that the header is still that one
// when it commits. Pure C++; takes the card lock briefly.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "hdu_table/columns.h"
#include "hdu_table/table_hdu.h"

namespace hdu_table {

struct TableHeaderFacts {
    hdu::Cards cards;
    std::vector<columns::Column> columns;
    uint64_t nrows = 0;      // NAXIS2 (0 when absent or not positive)
    uint64_t row_width = 0;  // NAXIS1 (likewise)
    uint64_t pcount = 0;     // PCOUNT (likewise)
    std::optional<int64_t> theap;
};

// Refuses a tainted file (the taint error), then reads one snapshot; the
// column parse's ValueErrors.
TableHeaderFacts read_header_facts(const TableHDU& hdu);

// RuntimeError "{op}: the table header changed while the {what} was being
// prepared; nothing was written, retry the call" when the HDU's header is
// no longer `f.cards` (`what`: "data" for a write, "edit" for a column
// edit). The caller holds the file's mutation lock.
void require_unchanged(const TableHDU& hdu, const TableHeaderFacts& f, const char* op, const char* what);

}  // namespace hdu_table
