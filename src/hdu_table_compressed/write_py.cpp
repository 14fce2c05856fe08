#include "hdu_table_compressed/write_py.h"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "common/catch_all.h"
#include "common/checked.h"
#include "common/errors.h"
#include "common/parallel_io.h"
#include "common/text.h"
#include "hdu/resize_unlock_py.h"
#include "hdu_table/numpy_types_py.h"
#include "hdu_table/vla_write_py.h"
#include "hdu_table/write_input_py.h"
#include "hdu_table_compressed/pending.h"
#include "hdu_table_compressed/table_write.h"
#include "hdu_table_compressed/tile_encode.h"
#include "lib/interpreter_lock_py.h"

namespace nb = nanobind;

namespace hdu_table_compressed {

namespace {

using common::ValueError;
using hdu_table::columns::Column;

}  // namespace

bool is_numpy_array(nb::handle h) {
    static nb::handle t = hdu_table::read::numpy_api().numpy.attr("ndarray").inc_ref();
    const int r = PyObject_IsInstance(h.ptr(), t.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

namespace {

bool is_ndarray(nb::handle h) { return is_numpy_array(h); }

std::vector<uint64_t> shape_of(nb::handle obj) {
    std::vector<uint64_t> out;
    for (nb::handle d : nb::tuple(obj.attr("shape"))) out.push_back(nb::cast<uint64_t>(d));
    return out;
}

// The fixed-width columns of one call, their views acquired (with the
// interpreter lock held) and their cells put into file order afterwards.
struct FixedInputs {
    hdu_table::write_fixed::BufferList buffers;
    std::vector<std::optional<hdu_table::write_fixed::ColumnArray>> arrays;  // per column; none for VLA
};

void acquire_fixed(nb::handle input, const Column& col, uint64_t nrows, FixedInputs& in, size_t c) {
    // A field of a structured array (or a stepped slice) is read where it
    // lies; other strided layouts through a contiguous copy.
    in.arrays[c] = hdu_table::write_fixed::acquire_per_column_array(input, col, nrows, in.buffers, true);
    common::checked_mul(nrows, col.width, "column size");  // sized by convert_fixed
}

// Source rows converted together, every column in turn, so that a block of
// the caller's rows is read from cache rather than once per column.
constexpr uint64_t kConvertBlockBytes = uint64_t{1} << 20;

// Sizes the acquired columns [0, upto) and puts their cells into file
// order: blocks of rows on the worker threads. The refusal raised is the one a pass
// column by column, row by row, meets first. Plain C++.
void convert_fixed(const FixedInputs& in, const std::vector<Column>& cols, size_t upto, uint64_t nrows,
                   EncodedRows& out) {
    if (nrows == 0) return;
    uint64_t row_bytes = 0;
    for (size_t c = 0; c < upto; ++c)
        if (in.arrays[c]) row_bytes = common::sat_add(row_bytes, cols[c].width);
    if (row_bytes == 0) return;
    // The columns are sized (their fresh pages touched) side by side too.
    common::for_each_task_sized(upto, common::sat_mul(nrows, row_bytes), [&](size_t c) {
        if (in.arrays[c]) out.columns[c].bytes.resize(static_cast<size_t>(nrows * cols[c].width));
    });
    const uint64_t block = std::max<uint64_t>(1, kConvertBlockBytes / row_bytes);
    const size_t blocks = static_cast<size_t>((nrows + block - 1) / block);
    std::vector<std::exception_ptr> refused(common::checked_mul(upto, blocks, "conversion blocks"));
    common::for_each_task_sized(blocks, common::sat_mul(nrows, row_bytes), [&](size_t b) {
        const uint64_t first = b * block, n = std::min(block, nrows - first);
        for (size_t c = 0; c < upto; ++c) {
            const auto& a = in.arrays[c];
            if (!a) continue;
            const Column& col = cols[c];
            try {
                hdu_table::write_fixed::encode_cells(a->transform,
                                                     in.buffers[a->buffer_index].data() + first * a->row_stride,
                                                     a->row_stride, out.columns[c].bytes.data() + first * col.width,
                                                     col.width, n, col.name, first);
            } catch (const ValueError&) {
                refused[c * blocks + b] = std::current_exception();
            }
        }
    });
    for (const auto& e : refused)
        if (e) std::rethrow_exception(e);
}

void encode_var(nb::handle input, const Column& col, uint64_t nrows, EncodedColumn& out, const char* op) {
    const std::string pre = std::string(op) + ": ";
    if (!is_ndarray(input)) throw ValueError(pre + "column '" + col.name + "' value must be a numpy ndarray");
    const std::vector<uint64_t> shape = shape_of(input);
    if (shape.empty() || shape[0] != nrows)
        throw ValueError(pre + "column '" + col.name + "' shape " + common::list_text(shape) +
                         " does not have first axis == " + std::to_string(nrows));
    const std::string kind = nb::cast<std::string>(input.attr("dtype").attr("kind"));
    if (kind != "O")
        throw ValueError(pre + "VLA column '" + col.name +
                         "' input must be a numpy Object dtype ndarray (kind 'O'), got kind '" + kind + "'");
    var_element_size(col);  // refuses inner letters a compressed table cannot hold
    out.counts.reserve(static_cast<size_t>(nrows));
    out.ends.reserve(static_cast<size_t>(nrows));
    for (uint64_t r = 0; r < nrows; ++r) {
        nb::object cell = input[nb::int_(r)];
        out.counts.push_back(hdu_table::write_vla::encode_vla_cell(cell, col, r, out.bytes));
        out.ends.push_back(out.bytes.size());
    }
}

uint64_t first_axis(nb::handle obj) {
    const auto shape = shape_of(obj);
    return shape.empty() ? 0 : shape[0];
}

std::optional<ConfigList> configs_of(const CompressedTableHDU& hdu) { return *hdu.compress_configs()->lock(); }

std::vector<nb::object> split(const CompressedTableHDU& hdu, nb::handle data, nb::handle names, SharedMeta& meta) {
    meta = hdu.meta();
    return hdu_table::write_fixed::extract_per_column_inputs(data, names, meta->table_columns, true);
}

// Rows of an append input, checked alike in every column.
uint64_t append_rows(const std::vector<nb::object>& inputs, const std::vector<Column>& cols) {
    if (inputs.empty()) throw ValueError("CompressedTableHDU.append: no columns to write");
    auto require_array = [&](size_t c) {
        hdu_table::write_fixed::refuse_non_ndarray(inputs[c], "CompressedTableHDU.append: column '" + cols[c].name + "'",
                                                   "a numpy ndarray");
    };
    require_array(0);
    const auto shape = shape_of(inputs[0]);
    if (shape.empty()) throw ValueError("append: input shape is empty");
    const uint64_t n = shape[0];
    if (n == 0) return 0;
    for (size_t c = 0; c < cols.size(); ++c) {
        require_array(c);
        const auto s = shape_of(inputs[c]);
        if (s.empty() || s[0] != n)
            throw ValueError("CompressedTableHDU.append: column '" + cols[c].name + "' input shape " +
                             common::list_text(s) + " does not have first axis == " + std::to_string(n));
    }
    return n;
}

// Inside appending(): the batch checked and copied into the buffer.
void append_to_buffer(const CompressedTableHDU& hdu, nb::handle data, nb::handle names) {
    common::check_not_tainted(hdu.files().taint);
    SharedMeta meta;
    const auto inputs = split(hdu, data, names, meta);
    const auto& cols = meta->table_columns;
    if (inputs.empty()) throw ValueError("compressed appending(): no columns to write");
    auto require_array = [&](size_t c) {
        hdu_table::write_fixed::refuse_non_ndarray(inputs[c], "compressed appending(): column '" + cols[c].name + "'",
                                                   "a numpy ndarray");
    };
    require_array(0);
    const uint64_t n = first_axis(inputs[0]);
    if (n == 0) throw ValueError("compressed appending(): per-column data must have at least one row");
    for (size_t i = 1; i < inputs.size(); ++i) {
        require_array(i);
        const uint64_t k = first_axis(inputs[i]);
        if (k != n)
            throw ValueError("compressed appending(): column " + std::to_string(i) + " has " + std::to_string(k) +
                             " rows but column 0 has " + std::to_string(n));
    }
    EncodedRows rows = encode_columns(inputs, cols, n, "CompressedTableHDU.append");
    // Buffering is a copy; a drain (the buffer past its cap) encodes and
    // writes, with the interpreter lock released when it is large.
    const uint64_t after = common::sat_add(buffered_bytes(hdu), rows.bytes());
    const lib::ByteWorkUnlocked unlocked(after > hdu.pending_cap().load(std::memory_order_acquire) &&
                                         worth_unlocking(hdu, *meta, after));
    buffer_rows(hdu, cols, std::move(rows));
}

}  // namespace

bool worth_unlocking(const CompressedTableHDU& hdu, const CompressedTableMeta& meta, uint64_t bytes) {
    uint64_t row_bytes = 0;
    for (const Column& c : meta.table_columns) row_bytes = common::sat_add(row_bytes, c.width);
    return hdu::resize_worth_unlocking(hdu, common::sat_add(bytes, common::sat_mul(meta.tile_len, row_bytes)));
}

EncodedRows encode_columns(const std::vector<nb::object>& inputs, const std::vector<Column>& cols, uint64_t nrows,
                           const char* op) {
    if (inputs.size() != cols.size())
        throw ValueError("internal: per-column inputs len " + std::to_string(inputs.size()) + " != columns len " +
                         std::to_string(cols.size()));
    EncodedRows out;
    out.rows = nrows;
    out.columns.resize(cols.size());
    // Every input is checked (and variable-length cells encoded) in column
    // order first; the first refusal stops that pass, and is raised unless
    // an earlier column's cells are refused by the conversion.
    FixedInputs fixed;
    fixed.arrays.resize(cols.size());
    std::exception_ptr stopped;
    size_t upto = cols.size();
    for (size_t c = 0; c < cols.size(); ++c) {
        try {
            if (cols[c].is_var()) encode_var(inputs[c], cols[c], nrows, out.columns[c], op);
            else acquire_fixed(inputs[c], cols[c], nrows, fixed, c);
        } catch (...) {
            stopped = common::kept_exception();
            upto = c;
            break;
        }
    }
    {
        // The views are held; the conversion is plain C++.
        const lib::ByteWorkUnlocked unlocked(out.bytes() >= lib::kUnlockMinBytes);
        convert_fixed(fixed, cols, upto, nrows, out);
    }
    if (stopped) std::rethrow_exception(stopped);
    return out;
}

void write_compressed_table(const CompressedTableHDU& hdu, nb::handle data, nb::handle names) {
    refuse_inside_appending(hdu);
    common::check_not_tainted(hdu.files().taint);
    const auto configs = configs_of(hdu);
    SharedMeta meta;
    const auto inputs = split(hdu, data, names, meta);
    const EncodedRows rows = encode_columns(inputs, meta->table_columns, meta->row_count, "CompressedTableHDU.write");
    // The rows, columns and settings are C++ copies now: the encode and
    // the write need nothing from Python.
    const lib::ByteWorkUnlocked unlocked(worth_unlocking(hdu, *meta, rows.bytes()));
    write_compressed_rows(hdu, meta->table_columns, rows, configs);
}

void append_compressed_table(const CompressedTableHDU& hdu, nb::handle data, nb::handle names) {
    if (is_in_context(hdu)) return append_to_buffer(hdu, data, names);
    common::check_not_tainted(hdu.files().taint);
    const auto configs = configs_of(hdu);
    SharedMeta meta;
    const auto inputs = split(hdu, data, names, meta);
    const uint64_t n = append_rows(inputs, meta->table_columns);
    if (n == 0) return;
    const EncodedRows rows = encode_columns(inputs, meta->table_columns, n, "CompressedTableHDU.append");
    const lib::ByteWorkUnlocked unlocked(worth_unlocking(hdu, *meta, rows.bytes()));
    append_compressed_rows(hdu, meta->table_columns, rows, configs);
}

}  // namespace hdu_table_compressed
