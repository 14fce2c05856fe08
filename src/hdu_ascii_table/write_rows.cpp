/*
 * Puts already encoded ASCII-table text into a file's data unit, either over the existing rows or
 * behind them. The in-place path takes the storage lock, checks that the file holds the data, and
 * guards its own writes with the taint flag. The append path only fills in a resize plan, with one
 * callback for the NAXIS2 card and one for the data, and hands it to header::resize_data_unit.
 * Both paths finish by blanking the rest of the last block.
 */
#include "hdu_ascii_table/write_rows.h"

#include <algorithm>
#include <vector>

#include "common/checked.h"
#include "common/errors.h"
#include "common/keywords.h"
#include "header/builders.h"
#include "header/data_resize.h"

namespace hdu_ascii_table::write_rows {

namespace {

// `text`, then blanks from its end to the end of its last block, at `at`.
void write_with_blank_padding(common::Storage& st, uint64_t at, std::span<const uint8_t> text,
                              common::TaintOnFailure& taint) {
    // With FITS's 2880-byte blocks, 3000 bytes of text pad to 5760, so 2760 blanks follow; text
    // ending on a block boundary gets none. The size is computed before arm(), so an overflow
    // error here does not taint.
    const uint64_t padded = common::padded_to_block(text.size(), "ASCII table data size");
    taint.arm();
    st.write_all_at(at, text);
    if (padded > text.size()) {
        const std::vector<uint8_t> blanks(static_cast<size_t>(padded - text.size()), uint8_t(' '));
        st.write_all_at(at + text.size(), blanks);
    }
}

std::string naxis2_card(uint64_t rows) {
    std::string card = header::card_uint("NAXIS2", rows, "number of rows in table");
    while (!card.empty() && card.back() == ' ') card.pop_back();
    return card;
}

}  // namespace

void overwrite_rows(const hdu::HDU& hdu, std::span<const uint8_t> text) {
    if (text.empty()) return;
    const auto& files = hdu.files();
    auto access = common::lock_file(files.storage);
    common::Storage& st = common::open_storage(access);
    const uint64_t data_start = hdu.offsets()->ds();
    const uint64_t end = common::checked_add(data_start, text.size(), "ASCII table data end");
    if (end > st.len())
        throw common::OsError("ASCII table data unit ends at byte " + std::to_string(end) +
                              ", past the end of the file (" + std::to_string(st.len()) + " bytes)");
    common::probe_writable(st, data_start);
    common::TaintOnFailure taint(files.taint);
    write_with_blank_padding(st, data_start, text, taint);
    // Reached only when both writes succeeded; an exception on the way skips it and leaves the
    // guard armed.
    taint.disarm();
}

void append_rows(const hdu::HDU& hdu, const header::MutationGuard& mutation, std::span<const uint8_t> text,
                 uint64_t old_rows, uint64_t new_rows, uint64_t row_width) {
    const uint64_t total = common::checked_add(old_rows, new_rows, "ASCII table row count");
    header::DataResize plan;
    // Both sizes count row bytes without padding. Ten rows of 300 bytes plus five more give 3000
    // and 4500: the new text starts at offset 3000, over the old blanks, and 1260 new blanks fill
    // 4500 to 5760.
    plan.old_size = common::checked_mul(old_rows, row_width, "ASCII table data size");
    plan.new_size = common::checked_mul(total, row_width, "ASCII table data size");
    // Both callbacks capture locals by reference, the plan itself among them, so they must not be
    // called after append_rows returns.
    plan.edit_cards = [&](header::Cards& cards) {
        for (auto& card : cards) {
            if (common::card_keyword(card) == "NAXIS2") {
                card = naxis2_card(total);
                return;
            }
        }
        throw common::ValueError("header missing NAXIS2");
    };
    plan.write = [&](const common::SharedStorage& storage, uint64_t data_start) {
        // The new rows follow the old ones; the rest of the last block is
        // blank, as an ASCII table's padding is. A failure here taints (the
        // transaction's rule once the header has changed).
        auto access = common::lock_file(storage);
        common::Storage& st = common::open_storage(access);
        st.write_all_at(common::checked_add(data_start, plan.old_size, "ASCII table row offset"), text);
        const uint64_t padded = common::padded_to_block(plan.new_size, "ASCII table data size");
        if (padded > plan.new_size) {
            const std::vector<uint8_t> blanks(static_cast<size_t>(padded - plan.new_size), uint8_t(' '));
            st.write_all_at(data_start + plan.new_size, blanks);
        }
    };
    // This is the end that plan.write reaches, blanks included; the two must change together.
    plan.writes_cover = common::padded_to_block(plan.new_size, "ASCII table data size");
    header::resize_data_unit(header::HeaderHandles::of(hdu), mutation, plan);
}

}  // namespace hdu_ascii_table::write_rows
