#include "hdu_ascii_table/meta.h"

namespace hdu_ascii_table::meta {

namespace {

uint64_t non_negative(const common::Cards& cards, const char* key) {
    auto v = common::parse_keyword(cards, key);
    return v && *v > 0 ? static_cast<uint64_t>(*v) : 0;
}

}  // namespace

AsciiTableMeta parse_ascii_table_meta(const common::Cards& cards) {
    AsciiTableMeta m;
    m.columns = columns::parse_ascii_columns(cards);
    m.nrows = non_negative(cards, "NAXIS2");
    m.row_width = non_negative(cards, "NAXIS1");
    return m;
}

}  // namespace hdu_ascii_table::meta
