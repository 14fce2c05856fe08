/*
 * Resolves a rows= argument to a RowSelection, and that to explicit row numbers or a run plan.
 * select_rows tries the forms in a fixed order: None, slice, numpy bool array, lone bool, then any
 * iterable. The mask test must precede the iteration, which would refuse the mask's entries as
 * bools. A slice stays as start, step and count until materialize expands it.
 */
#include "hdu_table/row_select_py.h"

#include "common/errors.h"
#include "hdu_table/row_mask_py.h"
#include "lib/pyargs_py.h"

namespace nb = nanobind;

namespace hdu_table::read {

namespace {

[[noreturn]] void zero_rows() { throw common::ValueError("rows= selected zero rows; pass None for all rows"); }

}  // namespace

uint64_t RowSelection::rows_end() const {
    // Also keeps count - 1 below from wrapping.
    if (count == 0) return 0;
    switch (kind) {
        case Kind::All: return count;
        case Kind::Slice: {
            // A descending slice has its largest row first: start 8, step -3, count 3 ends at row
            // 2, and the result is 8 + 1 = 9.
            int64_t last = start + static_cast<int64_t>(count - 1) * step;
            return static_cast<uint64_t>(step > 0 ? last : start) + 1;
        }
        case Kind::List: {
            uint64_t m = 0;
            for (uint64_t r : rows) m = std::max(m, r);
            return m + 1;
        }
    }
    return 0;
}

std::vector<uint64_t> RowSelection::materialize() const {
    switch (kind) {
        case Kind::List: return rows;
        case Kind::All: {
            std::vector<uint64_t> r(count);
            for (uint64_t i = 0; i < count; ++i) r[i] = i;
            return r;
        }
        case Kind::Slice: {
            std::vector<uint64_t> r(count);
            int64_t v = start;
            for (uint64_t i = 0; i < count; ++i, v += step) r[i] = static_cast<uint64_t>(v);
            return r;
        }
    }
    return {};
}

RowSelection select_rows(std::optional<nb::handle> rows, uint64_t nrows) {
    RowSelection sel;
    if (!rows || rows->is_none()) {
        sel.kind = RowSelection::Kind::All;
        sel.count = nrows;
        return sel;
    }
    PyObject* obj = rows->ptr();
    if (Py_TYPE(obj) == &PySlice_Type) {
        Py_ssize_t start, stop, step;
        if (PySlice_Unpack(obj, &start, &stop, &step) < 0) throw nb::python_error();
        // Clips the bounds to the table and resolves negative ones: with 10 rows, [-3:] becomes
        // start 7, count 3. Bounds beyond the table are therefore no error, unlike a single index
        // out of range.
        Py_ssize_t n = PySlice_AdjustIndices(static_cast<Py_ssize_t>(nrows), &start, &stop, step);
        if (n <= 0) zero_rows();
        sel.kind = RowSelection::Kind::Slice;
        sel.start = start;
        sel.step = step;
        sel.count = static_cast<uint64_t>(n);
        return sel;
    }
    if (auto masked = mask_rows(obj, nrows)) {
        // Ascending and distinct already; a mask matching nothing selects
        // nothing, as numpy's own indexing does.
        sel.kind = RowSelection::Kind::List;
        sel.rows = std::move(*masked);
        sel.count = sel.rows.size();
        return sel;
    }
    if (pyargs::is_bool_like(obj)) refuse_bool_key("rows= must be a slice or an iterable of integers");
    nb::object iter = nb::steal(PyObject_GetIter(obj));
    if (!iter.is_valid()) {
        PyErr_Clear();
        throw common::ValueError("rows= must be a slice or an iterable of integers");
    }
    sel.kind = RowSelection::Kind::List;
    for (;;) {
        nb::object item = nb::steal(PyIter_Next(iter.ptr()));
        if (!item.is_valid()) {
            // A null item means either the end or an error raised by the iterable; only the
            // pending exception tells them apart.
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        if (pyargs::is_bool_like(item)) refuse_bool_key("rows= entries are bools");
        nb::object index = nb::steal(pyargs::number_index(item.ptr()));
        long long v = -1;
        if (index.is_valid()) v = PyLong_AsLongLong(index.ptr());
        // -1 is both a valid index and the conversion's error value, so the pending exception
        // decides. An integer too large for 64 bits is refused here too.
        if (!index.is_valid() || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            throw common::ValueError("rows= entries must be integers");
        }
        int64_t given = v;
        // With 10 rows, -1 becomes 9, while -11 becomes -1 and is refused; the message quotes the
        // number as given.
        int64_t r = given < 0 ? given + static_cast<int64_t>(nrows) : given;
        if (r < 0 || static_cast<uint64_t>(r) >= nrows)
            throw common::IndexError("row index " + std::to_string(given) + " out of range for table with " +
                                     std::to_string(nrows) + " rows");
        sel.rows.push_back(static_cast<uint64_t>(r));
    }
    if (sel.rows.empty()) zero_rows();
    // Runs after negative indices are resolved, so -1 and 9 in a 10-row table count as one row.
    // The count must be taken afterwards.
    drop_repeated_rows(sel.rows);
    sel.count = sel.rows.size();
    return sel;
}

std::vector<uint64_t> resolve_rows(nb::handle rows, uint64_t nrows) {
    return select_rows(rows, nrows).materialize();
}

Plan plan_selection(const RowSelection& sel) {
    switch (sel.kind) {
        case RowSelection::Kind::All: return plan_all_rows(sel.count);
        case RowSelection::Kind::Slice:
            // Consecutive rows need no list: 5:8 is the plan for three rows with its first run
            // moved to row 5. select_rows refuses empty slices, so count is at least 1 here.
            if (sel.step == 1) {
                Plan p = plan_all_rows(sel.count);
                p.runs[0].start_row = static_cast<uint64_t>(sel.start);
                return p;
            }
            return plan_from_rows(sel.materialize());
        case RowSelection::Kind::List: return plan_from_rows(sel.rows);
    }
    return {};
}

Plan plan_runs(std::optional<nb::handle> rows, uint64_t nrows) { return plan_selection(select_rows(rows, nrows)); }

}  // namespace hdu_table::read
