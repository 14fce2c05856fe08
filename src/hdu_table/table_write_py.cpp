#include "hdu_table/table_write_py.h"

#include <string>

#include "common/checked.h"
#include "common/errors.h"
#include "common/keywords.h"
#include "common/text.h"
#include "hdu/data_extent.h"
#include "hdu/header_pin.h"
#include "hdu/resize_unlock_py.h"
#include "hdu_table/header_facts.h"
#include "hdu_table/row_writer.h"
#include "hdu_table/vla_write_py.h"
#include "hdu_table/write_input_py.h"
#include "lib/interpreter_lock_py.h"
#include "lib/pyargs_py.h"
#include "header/builders.h"
#include "header/cards.h"
#include "header/data_resize.h"
#include "header/transaction.h"

namespace nb = nanobind;

namespace hdu_table::write_fixed {

namespace {

// Prepared and checked input, text cells included.
struct CheckedInput {
    BufferList buffers;  // declared first: released last, after every lock
    PreparedInput prepared;
    RowInput rows;
};

void prepare_checked(CheckedInput& in, nb::handle data, nb::handle names, const TableHeaderFacts& f,
                     uint64_t nrows) {
    in.prepared = dispatch_write_input(data, names, f.columns, nrows, f.row_width, in.buffers);
    in.rows = build_sources(in.prepared, in.buffers, f.columns);
    if (auto fault = first_text_fault(in.rows, nrows, f.row_width)) throw common::ValueError(*fault);
}

}  // namespace

namespace {

// One attempt of write_rows: false, with nothing written, when a header
// change was committed after the header was read (the write then starts
// again and meets the new header). The rows go to disk with the interpreter
// lock released when they are many: the mutation lock is then taken
// without it.
bool try_write_rows(const TableHDU& hdu, nb::handle data, nb::handle names) {
    const uint64_t generation = hdu.generation();
    const TableHeaderFacts f = read_header_facts(hdu);
    if (write_vla::any_var_column(f.columns)) {
        write_vla::write_vla_aware(hdu, data, names);
        return true;
    }
    CheckedInput in;
    prepare_checked(in, data, names, f, f.nrows);
    lib::ByteWorkUnlocked unlocked(common::sat_mul(f.nrows, f.row_width) >= lib::kUnlockMinBytes);
    header::MutationGuard mutation = header::lock_mutation_in_place(hdu);
    if (hdu.generation() != generation) return false;
    require_unchanged(hdu, f, "TableHDU.write", "data");
    write_table_data(in.rows, hdu.files().storage, hdu.offsets()->ds(), f.nrows, f.row_width, hdu.files().taint);
    return true;
}

}  // namespace

// names= given as an iterator is read once, before the first attempt: an
// attempt that starts again pairs the columns with the same names.
void write_rows(const TableHDU& hdu, nb::handle data, nb::handle names) {
    const nb::object given_names = pyargs::reusable(names);
    hdu::until_current("TableHDU.write", [&] { return try_write_rows(hdu, data, given_names); });
}

namespace {

// One attempt of append_rows, as try_write_rows: false, with nothing
// changed, when a header change was committed after the header was read.
// The resize (the rows, the heap moved behind them, later HDUs moved) runs
// with the interpreter lock released when the data unit or what follows
// it is large.
bool try_append_rows(const TableHDU& hdu, nb::handle data, nb::handle names) {
    constexpr const char* op = "TableHDU.append";
    const uint64_t generation = hdu.generation();
    const TableHeaderFacts f = read_header_facts(hdu);
    if (write_vla::any_var_column(f.columns)) {
        write_vla::append_vla_aware(hdu, data, names);
        return true;
    }
    const uint64_t new_rows = determine_input_nrows(data, names);
    CheckedInput in;
    prepare_checked(in, data, names, f, new_rows);
    if (new_rows == 0) return true;

    // Sizes and cards, all from the snapshot, before anything changes.
    if (!header::find_card_for_key(f.cards, "NAXIS2")) throw common::ValueError("header missing NAXIS2");
    const uint64_t heap = f.pcount;
    const uint64_t old_main = common::checked_mul(f.nrows, f.row_width, "table size");
    const uint64_t total = common::checked_add(f.nrows, new_rows, "table row count");
    if (total > static_cast<uint64_t>(INT64_MAX))
        throw common::ValueError(std::string(op) + ": " + std::to_string(total) + " rows do not fit a header integer");
    const uint64_t new_main = common::checked_mul(total, f.row_width, "table size");
    const uint64_t old_size = common::checked_add(old_main, heap, "table size");
    const uint64_t new_size = common::checked_add(new_main, heap, "table size");
    common::padded_to_block(new_size, "table size");
    const auto& theap = f.theap;
    const bool theap_default = theap && *theap >= 0 && static_cast<uint64_t>(*theap) == old_main;
    if (theap && !theap_default && heap > 0)
        throw common::ValueError(std::string(op) + ": the table has THEAP = " + std::to_string(*theap) +
                                 " (its heap does not start right after the rows); appending to such a table is "
                                 "not supported");
    std::string naxis2 = common::strip_trailing_blanks(
        header::card_int("NAXIS2", static_cast<int64_t>(total), "number of rows in table"));

    lib::ByteWorkUnlocked unlocked(hdu::resize_worth_unlocking(hdu, new_size));
    header::MutationGuard mutation = header::lock_mutation(hdu.files());
    if (hdu.generation() != generation) return false;
    require_unchanged(hdu, f, op, "data");
    const hdu::FileHandles& files = hdu.files();
    hdu::require_room_for(hdu, old_size, new_size, "table");

    header::DataResize plan;
    plan.old_size = old_size;
    plan.new_size = new_size;
    plan.writes_cover = new_size;
    plan.edit_cards = [&](hdu::Cards& cards) {
        auto at = header::find_card_for_key(cards, "NAXIS2");
        if (!at) throw common::ValueError("header missing NAXIS2");
        cards[at->index] = naxis2;
        if (theap_default) {
            if (auto t = header::find_card_for_key(cards, "THEAP"))
                cards[t->index] = common::strip_trailing_blanks(
                    header::card_uint("THEAP", new_main, "offset of the heap"));
        }
    };
    plan.write = [&](const common::SharedStorage& storage, uint64_t data_start) {
        move_bytes_up(storage, data_start + old_main, data_start + new_main, heap);
        write_table_data(in.rows, storage, data_start + old_main, new_rows, f.row_width, files.taint);
    };
    header::resize_data_unit(header::HeaderHandles::of(hdu), mutation, plan);
    return true;
}

}  // namespace

void append_rows(const TableHDU& hdu, nb::handle data, nb::handle names) {
    const nb::object given_names = pyargs::reusable(names);
    hdu::until_current("TableHDU.append", [&] { return try_append_rows(hdu, data, given_names); });
}

}  // namespace hdu_table::write_fixed
