#include "hdu_table/read_engine_py.h"

#include <algorithm>

#include <nanobind/stl/string.h>

#include "common/checked.h"
#include "common/errors.h"
#include "common/prefault.h"
#include "common/raw_buffer_py.h"
#include "hdu_table/cell_convert.h"
#include "hdu_table/heap_spans.h"
#include "hdu_table/numpy_codes.h"
#include "hdu_table/numpy_types_py.h"
#include "hdu_table/row_select_py.h"
#include "hdu_table/run_pass.h"
#include "hdu_table/selection.h"
#include "hdu_table/var_cells_py.h"
#include "lib/interpreter_lock_py.h"
#include "lib/pyargs_py.h"

namespace nb = nanobind;

namespace hdu_table::read {

using columns::Column;
using columns::ScalingKind;
using columns::TableMeta;

namespace {

std::vector<ScalingKind> kinds_for(const std::vector<Column>& cols, bool scale) {
    std::vector<ScalingKind> kinds;
    kinds.reserve(cols.size());
    for (const auto& c : cols) kinds.push_back(scale ? columns::scaling_kind(c) : ScalingKind::NoScaling);
    return kinds;
}

// The bytes of one read: the run pass over the selected rows, then, for
// variable-length columns, the heap bytes of every queued cell.
struct ByteWork {
    const common::SharedStorage& storage;
    const common::SharedOffsets& offsets;
    const Plan& plan;
    const PassSetup& setup;
    const hdu::HeaderPin* pin;
    uint64_t theap;
    uint64_t data_size;
    std::vector<char> letters;  // inner letter per selected column
    std::span<uint8_t> out;     // the whole output buffer (setup.out on)
};

// Worth releasing the interpreter lock for (and only with a pin, which
// keeps the bytes true where no interpreter lock exists): the rows read
// whole, or the heap bytes fetched, when they are many.
bool rows_worth_unlocking(const ByteWork& w) {
    return w.pin && common::sat_mul(w.plan.n_selected, w.setup.row_width) >= lib::kUnlockMinBytes;
}

// The run pass and, when cells were queued, the heap reader with its
// descriptors checked, under the pin when there is one (with the
// interpreter lock released when the rows are many). The heap bytes are
// fetched in the same hold, unless they alone are worth a released scope
// of their own: `heap` is then left unfetched (see fetch_heap_unlocked).
// False, with nothing read, when the pinned header has changed.
bool run_pass(const ByteWork& w, std::optional<HeapReader>& heap) {
    const bool released = rows_worth_unlocking(w);
    lib::ByteWorkUnlocked unlocked(released);
    std::optional<hdu::PinnedRead> hold;
    if (w.pin) {
        hold.emplace(*w.pin);
        if (!hold->current()) return false;
    }
    if (released) common::prefault_for_write(w.out);
    std::vector<VarCell> queue;
    process_runs(w.storage, *w.offsets, w.plan, w.setup, queue);
    if (queue.empty()) return true;
    heap.emplace(w.storage, w.offsets, w.theap, w.data_size, std::move(queue), w.letters);
    if (released || !w.pin || heap->fetch_bytes() < lib::kUnlockMinBytes) heap->fetch();
    return true;
}

// The heap bytes run_pass left for a released scope: fetched under a new
// hold of the pin. False, with nothing read, when the header changed since
// the run pass (the descriptors may no longer be the heap's).
bool fetch_heap_unlocked(const ByteWork& w, HeapReader& heap) {
    lib::ByteWorkUnlocked unlocked;
    hdu::PinnedRead hold(*w.pin);
    if (!hold.current()) return false;
    heap.fetch();
    return true;
}

// Both passes' bytes; false when the header changed under them.
bool read_bytes(const ByteWork& w, std::optional<HeapReader>& heap) {
    if (!run_pass(w, heap)) return false;
    return !heap || heap->fetched() || fetch_heap_unlocked(w, heap.value());
}

}  // namespace

nb::object read_table(const TableMeta& meta, const common::SharedOffsets& offsets, const common::SharedStorage& storage,
                      uint64_t hdu_index,
                      std::optional<nb::handle> rows, const std::optional<std::vector<std::string>>& names, bool scale,
                      bool mask_null, const hdu::HeaderPin* pin) {
    const NumpyApi& np = numpy_api();
    const std::vector<Column> cols = names ? resolve_columns(meta.columns, *names) : meta.columns;
    if (mask_null) reject_var_tnull(cols);
    const std::vector<ScalingKind> kinds = kinds_for(cols, scale);
    const RowSelection sel = select_rows(rows, meta.nrows);
    const uint64_t n = sel.count;

    std::vector<FieldCode> codes;
    codes.reserve(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) codes.push_back(field_code_for_kind(cols[i], kinds[i]));
    nb::object dtype = build_numpy_dtype_from_codes(cols, codes);

    // Bound the selection by the file before anything proportional to it
    // is allocated. Zero-width columns alone read no bytes at all.
    const bool any_stored = std::any_of(cols.begin(), cols.end(), [](const Column& c) { return c.width > 0; });
    const bool pass = meta.row_width > 0 && n > 0 && any_stored;
    if (pass) ensure_rows_in_file(storage, *offsets, hdu_index, meta.row_width, sel.rows_end());
    nb::object result = new_array(pass ? np.empty : np.zeros, {n}, dtype);

    std::optional<MaskArray> mask;
    if (mask_null) {
        bool any_tnull = false;
        for (const auto& c : cols) any_tnull |= c.tnull.has_value();
        if (any_tnull) {
            std::vector<FieldCode> mcodes;
            for (const auto& c : cols) mcodes.push_back(FieldCode{"?", field_code_for_kind(c, ScalingKind::NoScaling).shape});
            nb::object mdtype = build_numpy_dtype_from_codes(cols, mcodes);
            MaskArray m;
            m.mask = new_array(np.zeros, {n}, mdtype);
            m.field_layout = numpy_field_layout(mdtype, cols);
            m.itemsize = dtype_itemsize(mdtype);
            mask = std::move(m);
        }
    }
    auto finish = [&](nb::object r) -> nb::object {
        if (!mask_null) return r;
        return wrap_masked(r, mask ? std::optional<nb::handle>(mask->mask) : std::nullopt);
    };
    if (!pass) return finish(result);

    const uint64_t itemsize = dtype_itemsize(dtype);
    const auto layout = numpy_field_layout(dtype, cols);
    const Plan plan = plan_selection(sel);

    PassSetup setup;
    setup.row_width = meta.row_width;
    setup.itemsize = itemsize;
    for (size_t i = 0; i < cols.size(); ++i) {
        const Column& c = cols[i];
        if (c.is_var()) {
            setup.vars.push_back(VarColumnRef{i, c.offset, *c.var_kind});
            continue;
        }
        setup.ops.push_back(make_cell_op(c, kinds[i], layout[i].first, layout[i].second));
        if (mask && c.tnull)
            setup.masks.push_back(MaskOp{c.letter, c.repeat, *c.tnull, c.offset, mask->field_layout[i].first});
    }

    std::optional<HeapReader> heap;
    {
        auto out = acquire_exact(result, common::checked_mul(n, itemsize, "table read size"));
        std::optional<common::RawBuffer> mbuf;
        if (mask) {
            mbuf.emplace(acquire_exact(mask->mask, common::checked_mul(n, mask->itemsize, "table mask size")));
            setup.mask = mbuf->data();
            setup.mask_itemsize = mask->itemsize;
        }
        setup.out = out.data();
        const ByteWork work{storage, offsets, plan, setup, pin, meta.theap, meta.data_size,
                            inner_letters(cols), std::span<uint8_t>(out.data(), out.size())};
        if (!read_bytes(work, heap)) return nb::object();
    }
    if (heap) fill_var_cells(result, cols, kinds, *heap, false, false);
    return finish(result);
}

nb::object read_one_column(const TableMeta& meta, const common::SharedOffsets& offsets,
                           const common::SharedStorage& storage, uint64_t hdu_index, const std::string& name,
                           std::optional<nb::handle> rows, bool as_bytes, bool scale, bool mask_null,
                           const hdu::HeaderPin* pin) {
    const NumpyApi& np = numpy_api();
    const Column col = find_column(meta.columns, name);
    if (as_bytes && col.letter != 'A')
        throw common::ValueError("as_bytes=True is only meaningful for character (A) columns; column '" + col.name +
                                 "' has TFORM type '" + std::string(1, col.letter) + "'");
    const std::vector<Column> cols{col};
    if (mask_null) reject_var_tnull(cols);
    const ScalingKind kind = scale ? columns::scaling_kind(col) : ScalingKind::NoScaling;
    const RowSelection sel = select_rows(rows, meta.nrows);
    const uint64_t n = sel.count;

    FieldCode code;
    if (col.is_var()) {
        code.code = "O";
    } else if (as_bytes && col.repeat == 0) {
        code.code = "S1";
        code.shape = {0};
    } else if (as_bytes) {
        code.code = "S" + std::to_string(string_length(col));
        if (col.dims && col.dims->size() > 1) code.shape.assign(col.dims->rbegin(), col.dims->rend() - 1);
    } else {
        code = field_code_for_kind(col, kind);
    }
    std::vector<uint64_t> shape{n};
    shape.insert(shape.end(), code.shape.begin(), code.shape.end());
    const uint64_t elements = shape_elements(code.shape);

    const bool pass = meta.row_width > 0 && n > 0 && col.width > 0;
    if (pass) ensure_rows_in_file(storage, *offsets, hdu_index, meta.row_width, sel.rows_end());
    nb::object dtype = numpy_dtype(code.code);
    nb::object result = new_array(pass ? np.empty : np.zeros, shape, dtype);

    std::optional<nb::object> mask;
    if (mask_null && col.tnull) mask = new_array(np.zeros, shape, numpy_dtype("?"));
    auto finish = [&](nb::object r) -> nb::object {
        if (!mask_null) return r;
        return wrap_masked(r, mask ? std::optional<nb::handle>(*mask) : std::nullopt);
    };
    if (!pass) return finish(result);

    const uint64_t cell_bytes = common::checked_mul(dtype_itemsize(dtype), elements, "table column cell size");
    const Plan plan = plan_selection(sel);
    PassSetup setup;
    setup.row_width = meta.row_width;
    setup.itemsize = cell_bytes;
    if (col.is_var()) setup.vars.push_back(VarColumnRef{0, col.offset, *col.var_kind});
    else setup.ops.push_back(make_cell_op(col, kind, 0, cell_bytes, as_bytes));
    if (mask) setup.masks.push_back(MaskOp{col.letter, col.repeat, *col.tnull, col.offset, 0});

    std::optional<HeapReader> heap;
    {
        auto out = acquire_exact(result, common::checked_mul(n, cell_bytes, "table read size"));
        std::optional<common::RawBuffer> mbuf;
        if (mask) {
            mbuf.emplace(acquire_exact(*mask, common::checked_mul(n, elements, "table mask size")));
            setup.mask = mbuf->data();
            setup.mask_itemsize = elements;
        }
        setup.out = out.data();
        const ByteWork work{storage, offsets, plan, setup, pin, meta.theap, meta.data_size,
                            inner_letters(cols), std::span<uint8_t>(out.data(), out.size())};
        if (!read_bytes(work, heap)) return nb::object();
    }
    if (heap) fill_var_cells(result, cols, {kind}, *heap, as_bytes, true);
    return finish(result);
}

nb::object read_rows_maybe_scalar(nb::handle key, const std::function<nb::object(nb::handle)>& reader) {
    if (pyargs::is_bool_like(key.ptr()))
        throw common::ValueError("subset index must be int, slice, or iterable of int; got bool");
    PyObject* index = pyargs::number_index(key.ptr());
    if (index) {
        long long v = PyLong_AsLongLong(index);
        Py_DECREF(index);
        if (!(v == -1 && PyErr_Occurred())) {
            nb::list one;
            one.append(nb::int_(static_cast<int64_t>(v)));
            nb::object r = reader(one);
            return r[0];
        }
    }
    PyErr_Clear();
    return reader(key);
}

}  // namespace hdu_table::read
