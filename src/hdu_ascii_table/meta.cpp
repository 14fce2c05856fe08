/*
 * Parses the columns before the two counts, so a failure there is raised before NAXIS2 and NAXIS1
 * are read.
 */
#include "hdu_ascii_table/meta.h"

namespace hdu_ascii_table::meta {

AsciiTableMeta parse_ascii_table_meta(const common::Cards& cards) {
    AsciiTableMeta m;
    m.columns = columns::parse_ascii_columns(cards);
    m.nrows = common::parse_count_keyword(cards, "NAXIS2");
    m.row_width = common::parse_count_keyword(cards, "NAXIS1");
    return m;
}

}  // namespace hdu_ascii_table::meta
