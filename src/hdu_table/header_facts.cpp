/*
 * Parses everything a writer needs from one copy of the header cards, and later compares the live
 * header with that copy under the caller's lock.
 */
#include "hdu_table/header_facts.h"

#include <string>

#include "common/errors.h"
#include "common/keywords.h"

namespace hdu_table {

TableHeaderFacts read_header_facts(const TableHDU& hdu) {
    common::check_not_tainted(hdu.files().taint);
    TableHeaderFacts f;
    // The parses below use this copy, so the columns and counts cannot come from two different
    // header states.
    f.cards = hdu.header_snapshot();
    f.columns = columns::parse_columns(f.cards);
    f.nrows = common::parse_count_keyword(f.cards, "NAXIS2");
    f.row_width = common::parse_count_keyword(f.cards, "NAXIS1");
    f.pcount = common::parse_count_keyword(f.cards, "PCOUNT");
    f.theap = common::parse_keyword(f.cards, "THEAP");
    return f;
}

void require_unchanged(const TableHDU& hdu, const TableHeaderFacts& f, const char* op, const char* what) {
    // The whole card list is compared, so a change to an unrelated card is refused too.
    if (hdu.header_snapshot() != f.cards)
        throw common::RuntimeError(std::string(op) + ": the table header changed while the " + what +
                                   " was being prepared; nothing was written, retry the call");
}

}  // namespace hdu_table
