/*
 * Builds numpy results for a whole table or for one column. Both readers follow the same path:
 * resolve the columns, select the rows, derive the dtype, check that the rows lie in the file,
 * allocate zeroed arrays, fill a PassSetup and hand it to ReadJob, which runs the pass and wraps
 * the mask. Python objects are created before the pass, because the interpreter lock may be
 * released during it. An empty nb::object as result means that the pinned header had changed.
 */
#include "hdu_ascii_table/read_py.h"

#include <optional>

#include <nanobind/stl/string.h>

#include <unordered_set>

#include "common/checked.h"
#include "common/errors.h"
#include "common/prefault.h"
#include "common/raw_buffer_py.h"
#include "hdu_ascii_table/read_pass.h"
#include "lib/interpreter_lock_py.h"
#include "hdu_table/numpy_types_py.h"
#include "hdu_table/row_select_py.h"
#include "hdu_table/run_pass.h"
#include "hdu_table/selection.h"

namespace nb = nanobind;

namespace hdu_ascii_table::read {

using columns::AsciiColumn;
using columns::AsciiScalingKind;
namespace tr = hdu_table::read;

namespace {

std::vector<std::string> names_of(const std::vector<AsciiColumn>& cols) {
    std::vector<std::string> names;
    names.reserve(cols.size());
    for (const auto& c : cols) names.push_back(c.name);
    return names;
}

// The first match in table order wins. The reference points into `cols`, which must outlive it.
const AsciiColumn& find_column(const std::vector<AsciiColumn>& cols, const std::string& name) {
    for (const auto& c : cols)
        if (tr::column_name_matches(c.name, name)) return c;
    throw common::ValueError("unknown column name: '" + name +
                             "'.  Available columns: " + tr::available_columns_text(names_of(cols)));
}

// The requested columns in request order (pointers into `cols`).
std::vector<const AsciiColumn*> resolve_columns(const std::vector<AsciiColumn>& cols,
                                                const std::optional<std::vector<std::string>>& request) {
    std::vector<const AsciiColumn*> out;
    // No request means all columns in table order; an empty list is an error instead.
    if (!request) {
        for (const auto& c : cols) out.push_back(&c);
        return out;
    }
    if (request->empty()) throw common::ValueError("columns= requested an empty list; pass None for all columns");
    std::unordered_set<std::string> seen;
    for (const auto& n : *request) {
        // Duplicates are judged by column_request_key and not by the raw spelling, before the name
        // is looked up.
        if (!seen.insert(tr::column_request_key(n)).second)
            throw common::ValueError("duplicate column name in request: '" + n + "'");
        out.push_back(&find_column(cols, n));
    }
    return out;
}

// Entry i of `codes` belongs to column i, so both vectors must have the same length and order.
nb::object dtype_of(const std::vector<const AsciiColumn*>& cols, const std::vector<std::string>& codes) {
    nb::list fields;
    for (size_t i = 0; i < cols.size(); ++i)
        fields.append(nb::make_tuple(nb::str(cols[i]->name.c_str(), cols[i]->name.size()),
                                     nb::str(codes[i].c_str(), codes[i].size())));
    return tr::numpy_api().dtype(fields);
}

// One pair per column, in the order of `cols`: first the byte offset in the record, then the size.
std::vector<std::pair<uint64_t, uint64_t>> layout_of(nb::handle dtype, const std::vector<const AsciiColumn*>& cols) {
    std::vector<std::string> names;
    for (const auto* c : cols) names.push_back(c->name);
    return tr::numpy_field_layout(dtype, names);
}

// Allocates the result after bounding the selection by the file, runs the
// pass and wraps the mask.
struct ReadJob {
    // These are references to the caller's arguments, so a job must not outlive the call that made
    // it.
    const meta::AsciiTableMeta& meta;
    const common::SharedOffsets& offsets;
    const common::SharedStorage& storage;
    tr::RowSelection sel;
    bool mask_null = false;
    const hdu::HeaderPin* pin = nullptr;

    // False for a table without row bytes or an empty selection; the zeroed arrays are then
    // already the result.
    bool needs_pass(bool extra = true) const { return meta.row_width > 0 && sel.count > 0 && extra; }

    // With mask_null set the result is wrapped even when no mask array was made, so the return
    // type does not depend on whether a column has a TNULL.
    nb::object finish(nb::object result, const std::optional<nb::object>& mask) const {
        if (!mask_null) return result;
        return tr::wrap_masked(result, mask ? std::optional<nb::handle>(*mask) : std::nullopt);
    }

    // False, with nothing read, when the pinned header changed.
    bool run(nb::handle result, uint64_t itemsize, const std::optional<nb::object>& mask, uint64_t mask_itemsize,
             PassSetup& setup) const {
        setup.row_width = meta.row_width;
        setup.itemsize = itemsize;
        auto out = tr::acquire_exact(result, common::checked_mul(sel.count, itemsize, "table read size"));
        // Declared outside the block so that the mask buffer stays acquired until the pass is
        // over.
        std::optional<common::RawBuffer> mbuf;
        if (mask) {
            mbuf.emplace(tr::acquire_exact(*mask, common::checked_mul(sel.count, mask_itemsize, "table mask size")));
            setup.mask = mbuf->data();
            setup.mask_itemsize = mask_itemsize;
        }
        setup.out = out.data();
        const tr::Plan plan = tr::plan_selection(sel);
        // Parsing the text is byte work: with a pin and enough rows, it runs
        // with the interpreter lock released under a shared hold of the
        // file's mutation lock (hdu/header_pin.h).
        const bool release = pin && common::sat_mul(plan.n_selected, meta.row_width) >= lib::kUnlockMinBytes;
        // Declared before `hold`, so on return the file hold is dropped first and the interpreter
        // lock is taken back afterwards. In the reverse order this thread could wait for the
        // interpreter while still blocking writers of the file.
        lib::ByteWorkUnlocked unlocked(release);
        std::optional<hdu::PinnedRead> hold;
        if (pin) {
            hold.emplace(*pin);
            // Checked only once the hold is in place, since the header could still change before
            // that.
            if (!hold->current()) return false;
        }
        // Done before process_runs takes the storage lock, so this work does not lengthen the time
        // that lock is held.
        if (release) common::prefault_for_write(std::span<uint8_t>(out.data(), out.size()));
        process_runs(storage, *offsets, plan, setup);
        return true;
    }
};

}  // namespace

// Uses the same type codes as the readers, so the dtype matches what a read of all columns returns
// with the same `scale`.
nb::object build_ascii_numpy_dtype(const std::vector<AsciiColumn>& cols, bool scale) {
    std::vector<const AsciiColumn*> ptrs;
    std::vector<std::string> codes;
    for (const auto& c : cols) {
        ptrs.push_back(&c);
        codes.push_back(ascii_field_dtype(c, scale));
    }
    return dtype_of(ptrs, codes);
}

nb::object read_ascii_table(const meta::AsciiTableMeta& meta, const common::SharedOffsets& offsets,
                            const common::SharedStorage& storage, uint64_t hdu_index, std::optional<nb::handle> rows,
                            const std::optional<std::vector<std::string>>& names, bool scale, bool mask_null,
                            const hdu::HeaderPin* pin) {
    const tr::NumpyApi& np = tr::numpy_api();
    const std::vector<const AsciiColumn*> cols = resolve_columns(meta.columns, names);
    ReadJob job{meta, offsets, storage, tr::select_rows(rows, meta.nrows), mask_null, pin};

    std::vector<std::string> codes;
    bool any_tnull = false;
    for (const auto* c : cols) {
        codes.push_back(ascii_field_dtype(*c, scale));
        any_tnull |= c->tnull.has_value();
    }
    nb::object dtype = dtype_of(cols, codes);
    // Comes before the allocation, so a header that declares more rows than the file holds fails
    // here and not by reserving a huge array.
    if (job.needs_pass()) tr::ensure_rows_in_file(storage, *offsets, hdu_index, meta.row_width, job.sel.rows_end());
    // Zeroing matters: null cells and the characters after a short text are never written by the
    // pass.
    nb::object result = tr::new_array(np.zeros, {job.sel.count}, dtype);

    std::optional<nb::object> mask;
    uint64_t mask_itemsize = 0;
    std::vector<std::pair<uint64_t, uint64_t>> mask_layout;
    if (mask_null && any_tnull) {
        // The mask is a record with one boolean per selected column. Columns without a TNULL get
        // no mask offset below, so their flags stay False.
        nb::object mdtype = dtype_of(cols, std::vector<std::string>(cols.size(), "?"));
        mask = tr::new_array(np.zeros, {job.sel.count}, mdtype);
        mask_itemsize = tr::dtype_itemsize(mdtype);
        mask_layout = layout_of(mdtype, cols);
    }
    if (!job.needs_pass()) return job.finish(result, mask);

    const auto layout = layout_of(dtype, cols);
    PassSetup setup;
    for (size_t i = 0; i < cols.size(); ++i) {
        CellTarget t;
        t.column = cols[i];
        t.kind = columns::scaling_kind(*cols[i], scale);
        t.out_offset = layout[i].first;
        t.out_size = layout[i].second;
        // Result and mask records have different layouts, so the flag offset comes from the mask's
        // own layout.
        if (mask && cols[i]->tnull) t.mask_offset = mask_layout[i].first;
        setup.cells.push_back(t);
    }
    // The partly prepared arrays are dropped; the caller must test for the empty object before
    // using the result.
    if (!job.run(result, tr::dtype_itemsize(dtype), mask, mask_itemsize, setup)) return nb::object();
    return job.finish(result, mask);
}

// Same path as the table read, but the output record is the bare value: the cell offset stays 0
// and the item size is also the cell size.
nb::object read_one_column(const meta::AsciiTableMeta& meta, const common::SharedOffsets& offsets,
                           const common::SharedStorage& storage, uint64_t hdu_index, const std::string& name,
                           std::optional<nb::handle> rows, bool as_bytes, bool scale, bool mask_null,
                           const hdu::HeaderPin* pin) {
    const tr::NumpyApi& np = tr::numpy_api();
    const AsciiColumn& col = find_column(meta.columns, name);
    if (as_bytes && col.letter != 'A')
        throw common::ValueError("as_bytes=True is only meaningful for character (A) columns; column '" + col.name +
                                 "' has TFORM type '" + std::string(1, col.letter) + "'");
    ReadJob job{meta, offsets, storage, tr::select_rows(rows, meta.nrows), mask_null, pin};
    nb::object dtype =
        tr::numpy_dtype(as_bytes ? "S" + std::to_string(col.width) : ascii_field_dtype(col, scale));
    // A column of width 0 has no text to read, so the file is not touched for it.
    const bool pass = job.needs_pass(col.width > 0);
    if (pass) tr::ensure_rows_in_file(storage, *offsets, hdu_index, meta.row_width, job.sel.rows_end());
    nb::object result = tr::new_array(np.zeros, {job.sel.count}, dtype);
    std::optional<nb::object> mask;
    // A plain boolean array, not a record: one byte per row, which is why the mask offset is 0 and
    // the mask item size passed to run is 1.
    if (mask_null && col.tnull) mask = tr::new_array(np.zeros, {job.sel.count}, tr::numpy_dtype("?"));
    if (!pass) return job.finish(result, mask);

    const uint64_t itemsize = tr::dtype_itemsize(dtype);
    PassSetup setup;
    CellTarget t;
    t.column = &col;
    t.kind = columns::scaling_kind(col, scale);
    t.out_size = itemsize;
    t.as_bytes = as_bytes;
    if (mask) t.mask_offset = 0;
    setup.cells.push_back(t);
    if (!job.run(result, itemsize, mask, 1, setup)) return nb::object();
    return job.finish(result, mask);
}

}  // namespace hdu_ascii_table::read
