// The parsed schema of one ASCII table: its columns with the row count and
// row width. Immutable once built; shared read-only between readers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "hdu_ascii_table/columns.h"

namespace hdu_ascii_table::meta {

struct AsciiTableMeta {
    std::vector<columns::AsciiColumn> columns;
    uint64_t nrows = 0;      // NAXIS2; 0 when absent, not an integer or negative
    uint64_t row_width = 0;  // NAXIS1; the same rule
};

using SharedAsciiMeta = std::shared_ptr<const AsciiTableMeta>;

// Columns, NAXIS2 and NAXIS1 of a header, or the parser's ValueError.
AsciiTableMeta parse_ascii_table_meta(const common::Cards& cards);

}  // namespace hdu_ascii_table::meta
