/*
 * Applies an already encoded table assignment under the file's mutation lock. commit_assignment
 * compares the layout the value was encoded against with the current one, then rebases the planned
 * descriptors if the heap end has moved. Without new heap bytes it writes the fields in place;
 * otherwise it hands a resize transaction the new sizes, the card edits and a callback that writes
 * heap and fields. Layout checks and descriptor moves come before the first write, so a refusal
 * there changes nothing in the file.
 */
#include "hdu_table/assign_commit.h"

#include <span>
#include <string>

#include "common/checked.h"
#include "common/errors.h"
#include "common/keywords.h"
#include "hdu/data_extent.h"
#include "hdu_table/descriptor.h"
#include "hdu_table/row_writer.h"
#include "header/data_resize.h"
#include "header/transaction.h"

namespace hdu_table::assign {

namespace {

using columns::Column;

bool same_column(const Column& a, const Column& b) {
    return a.name == b.name && a.offset == b.offset && a.width == b.width && a.letter == b.letter &&
           a.var_kind == b.var_kind && a.repeat == b.repeat && a.dims == b.dims && a.tscal == b.tscal &&
           a.tzero == b.tzero;
}

// PCOUNT is left out on purpose: a heap end that moved is no conflict, because commit_assignment
// rebases the descriptors for it.
bool same_layout(const TableLayout& a, const TableLayout& b) {
    if (a.nrows != b.nrows || a.row_width != b.row_width || a.theap != b.theap ||
        a.columns.size() != b.columns.size())
        return false;
    for (size_t i = 0; i < a.columns.size(); ++i)
        if (!same_column(a.columns[i], b.columns[i])) return false;
    return true;
}

// Moves every planned descriptor from heap_start to `p0`, checking each
// against the P limit; nothing has been written yet.
void move_descriptors(AssignPlan& plan, uint64_t p0) {
    for (const DescriptorSlot& s : plan.descriptors) {
        std::span<uint8_t> slot(plan.writes[s.write].text.data() + s.at, static_cast<size_t>(descriptor::size(s.kind)));
        const descriptor::Descriptor d = descriptor::decode(s.kind, slot, "move_descriptors");
        // With heap_start 1000 and p0 1200, a cell at offset 1040 moves to 40 + 1200 = 1240.
        // Offsets must not lie below heap_start, or the unsigned subtraction wraps.
        const uint64_t offset =
            common::checked_add(d.offset - plan.heap_start, p0, "heap offset");
        descriptor::encode(s.kind, d.count, offset, slot);
    }
    plan.heap_start = p0;
}

}  // namespace

// `meta` is declared before the members read from it, so they use the member and not the
// moved-from parameter. `columns` refers into the schema that `meta` keeps alive.
TableLayout::TableLayout(SharedMeta m)
    : meta(std::move(m)), columns(meta->columns), nrows(meta->nrows), row_width(meta->row_width) {
    // Ten rows of 24 bytes give main 240; a data size of 1000 then means pcount 760. A THEAP of
    // 240 leaves `theap` empty, 300 is kept.
    const uint64_t main = common::sat_mul(nrows, row_width);
    pcount = meta->data_size - main;
    if (meta->theap != main) theap = static_cast<int64_t>(meta->theap);
}

TableLayout read_layout(const TableHDU& hdu) {
    // The generation is noted before the schema. A commit between the two calls then pairs an old
    // number with a newer schema, which costs a comparison later; the other order could pass an
    // old schema off as current.
    const uint64_t generation = hdu.generation();
    TableLayout l(hdu.meta());
    l.generation = generation;
    return l;
}

bool commit_assignment(const TableHDU& hdu, const TableLayout& seen, AssignPlan& plan, const char* op) {
    const hdu::FileHandles& files = hdu.files();
    // New heap cells grow the data unit, and descriptors point into a heap
    // only the opening process may move: plain field writes stay in place.
    const bool in_place = plan.heap.empty() && plan.descriptors.empty();
    header::MutationGuard mutation = in_place ? header::lock_mutation_in_place(hdu) : header::lock_mutation(files);
    // No header change committed since `seen` noted its generation: its
    // schema is the current one.
    const TableLayout now = hdu.generation() == seen.generation ? seen : read_layout(hdu);
    if (now.meta != seen.meta && !same_layout(now, seen)) {
        // The value is encoded again against the header another thread
        // committed meanwhile.
        if (now.generation != seen.generation) return false;
        throw common::RuntimeError(std::string(op) +
                                   ": the table header changed while the value was being prepared; nothing was "
                                   "written, retry the call");
    }
    if (now.pcount != plan.heap_start) move_descriptors(plan, now.pcount);
    if (plan.heap.empty()) {
        // No new heap bytes: PCOUNT and every declared maximum stay.
        field_writes::write_fields(hdu, now.row_width, plan.writes);
        return true;
    }
    const uint64_t main = common::checked_mul(now.nrows, now.row_width, "table size");
    const uint64_t p1 = common::checked_add(now.pcount, plan.heap.size(), "heap size");
    const uint64_t old_size = common::checked_add(main, now.pcount, "table size");
    const uint64_t new_size = common::checked_add(main, p1, "table size");
    common::padded_to_block(new_size, "table size");
    hdu::require_data_in_file(hdu, old_size, "table");

    header::DataResize resize;
    resize.old_size = old_size;
    resize.new_size = new_size;
    resize.writes_cover = new_size;
    resize.edit_cards = [&](hdu::Cards& c) {
        write_fixed::set_pcount_in_cards(c, p1);
        // Column indexes count from 0 here but from 1 in the card names, hence index + 1.
        for (const auto& [index, longest] : plan.longest) {
            const Column& col = now.columns[index];
            write_fixed::raise_vla_tform_max_in_cards(c, index + 1, *col.var_kind, col.letter, longest, false);
        }
    };
    resize.write = [&](const common::SharedStorage& storage, uint64_t data_start) {
        {
            // The scope ends the file lock before write_fields_at, which is handed the storage and
            // not the opened file.
            auto access = common::lock_file(storage);
            try {
                common::open_storage(access).write_all_at(data_start + old_size, plan.heap);
            } catch (const common::OsError& e) {
                throw common::OsError(std::string("write error during VLA heap write: ") + e.what());
            }
        }
        field_writes::write_fields_at(storage, files.taint, data_start, now.row_width, plan.writes);
    };
    header::resize_data_unit(header::HeaderHandles::of(hdu), mutation, resize);
    return true;
}

}  // namespace hdu_table::assign
