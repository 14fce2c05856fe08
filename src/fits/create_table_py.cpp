/*
 * Builds binary table HDUs, either from a dtype and row count alone or from column data, and
 * appends them to a FITS file. Both entry points pass through plan_table_hdu, which settles
 * header, columns and sizes in a TablePlan, and append_table_hdu, which writes that plan inside
 * one run_creation. write_table first derives a dtype and row count from its input, then takes one
 * of three routes: compressed tiles, rows with a heap for variable-length columns, or fixed-width
 * rows. Each route converts and checks the input before the append, because the write callbacks
 * may run without the interpreter lock.
 */
#include "fits/create_table_py.h"

#include <nanobind/stl/string.h>

#include <vector>

#include "common/checked.h"
#include "common/errors.h"
#include "fits/create_hdu_py.h"
#include "hdu_table/columns.h"
#include "hdu_table/new_table_header_py.h"
#include "hdu_table/vla_write_py.h"
#include "hdu_table/write_input_py.h"
#include "hdu_table_compressed/create_py.h"
#include "hdu_table_compressed/table_write.h"
#include "hdu_table_compressed/write_py.h"
#include "header/update.h"
#include "header/convert_py.h"
#include "lib/interpreter_lock_py.h"
#include "lib/pyargs_py.h"

namespace nb = nanobind;

namespace fits {

namespace {

using hdu_table::write_setup::BitColumnsSpec;

// A null handle and None both count as omitted; False or an empty list counts as given.
bool present(nb::handle h) { return h.is_valid() && !h.is_none(); }

// Everything create_table_hdu settles before the first byte is written.
struct TablePlan {
    std::vector<std::string> cards;
    std::vector<hdu_table::columns::Column> columns;
    uint64_t nrows = 0;
    uint64_t row_width = 0;
    uint64_t data_size = 0;  // whole blocks
    // compress= given: the tile-compressed table appended instead.
    std::optional<hdu_table_compressed::CompressedTablePlan> compressed;
};

TablePlan plan_table_hdu(nb::handle dtype, const TableCreateArgs& a) {
    // Checked before the cast to unsigned below, where -1 would turn into an enormous row count.
    if (a.nrows < 0)
        throw common::ValueError("create_table_hdu: nrows must be >= 0, got " + std::to_string(a.nrows));
    if (a.ztilelen && !present(a.compress)) throw common::ValueError("create_table_hdu: ztilelen= requires compress=");
    // P descriptors hold 32-bit lengths and heap offsets, Q descriptors 64-bit ones; lower case is
    // accepted and folded to upper.
    char heap = 'P';
    if (a.heap_format) {
        const std::string& h = *a.heap_format;
        if (h.size() != 1 || (h[0] != 'P' && h[0] != 'p' && h[0] != 'Q' && h[0] != 'q'))
            throw common::ValueError("create_table_hdu: heap_format must be 'P' or 'Q', got '" + h + "'");
        heap = (h[0] == 'Q' || h[0] == 'q') ? 'Q' : 'P';
    }
    const BitColumnsSpec bits = parse_bit_columns_arg(a.bit_columns);
    TablePlan p;
    p.nrows = static_cast<uint64_t>(a.nrows);
    auto header = hdu_table::write_setup::normalize_and_build_table_header(dtype, p.nrows, a.extname, a.extver, a.units,
                                                                          a.var_dtypes, bits, heap);
    p.cards = std::move(header.cards);
    p.row_width = header.row_width;
    // Parsed back from the finished cards, so that the row encoders work from the same layout the
    // header declares.
    p.columns = hdu_table::columns::parse_columns(p.cards);
    // The plain cards and columns are kept beside the compressed plan, since write_table encodes
    // its input against the plain columns first.
    p.compressed = hdu_table_compressed::plan_compressed_table(a.compress, a.ztilelen, p.cards, p.columns,
                                                               p.row_width, p.nrows);
    // 100 rows of 30 bytes make 3000 bytes and reserve 5760. The multiplication is checked because
    // a wrapped product would reserve too little room for the rows. Heap bytes are not included;
    // write_table adds them later.
    p.data_size = common::padded_to_block(common::checked_mul(p.nrows, p.row_width, "table size"), "table size");
    return p;
}

// Appends the planned table (with the empty primary first when the file has
// none); `write_data`, when given, writes a plain table's rows and heap in
// the same change. `plan` stays whole: prepared rows may point at its
// columns.
void append_table_hdu(FITS& f, TablePlan& plan, const NewDataWriter& write_data = {}) {
    // Made before run_creation, as the steps below may run with the interpreter lock released.
    hdu::NewHduKind kind = plan.compressed ? hdu_table_compressed::compressed_table_kind(plan.compressed->configs)
                                      : hdu::NewHduKind{hdu::HduKind::Table, {}};
    // A plain table's data unit is written, or reserved and zeroed, whole.
    const uint64_t byte_work = plan.compressed ? plan.compressed->data.size() : plan.data_size;
    run_creation(
        f,
        [&](HduAppender& app) {
            // In an empty file the table becomes the second HDU. Both appends belong to one
            // creation, so a failure in the table removes the new primary too.
            app.ensure_primary();
            if (auto& z = plan.compressed)
                app.append(z->cards, z->data_size, std::move(kind), z->data);
            else
                app.append(plan.cards, plan.data_size, std::move(kind), {}, 0, write_data);
        },
        byte_work);
}

// Rows and dtype of write_table's data.
struct DerivedSchema {
    nb::object dtype;
    uint64_t nrows = 0;
};

uint64_t length_of(nb::handle h) {
    // A negative length means Python has already set an exception, which is passed on as it is.
    const Py_ssize_t n = PyObject_Length(h.ptr());
    if (n < 0) throw nb::python_error();
    return static_cast<uint64_t>(n);
}

// (name, dtype[, cell shape]) of numpy.asanyarray(value) for each column,
// with one common length.
class ColumnCollector {
public:
    void add(nb::handle name, nb::handle value) {
        // The array serves only for dtype and shape here; the rows are read later from the
        // caller's original input. A scalar becomes a zero-dimensional array, and taking its
        // length raises Python's TypeError.
        nb::object arr = np_.attr("asanyarray")(value);
        const uint64_t n = length_of(arr);
        // Tests for a first column rather than for rows_ == 0, because an empty first column also
        // fixes the length: 0 rows followed by 5 is refused.
        if (pairs_.size() == 0) {
            rows_ = n;
        } else if (n != rows_) {
            throw common::ValueError("write_table: column lengths disagree (column '" + nb::cast<std::string>(name) +
                                     "' has " + std::to_string(n) + " rows, previous columns had " +
                                     std::to_string(rows_) + ")");
        }
        // A column of cells of any shape: the axes after the first give the
        // cell shape, so a (rows, 3) array becomes a 3-element column.
        nb::tuple shape = nb::tuple(arr.attr("shape"));
        // Shape (10, 3) yields the cell shape (3,), while a one-dimensional array yields a plain
        // scalar field.
        if (shape.size() > 1)
            pairs_.append(nb::make_tuple(name, arr.attr("dtype"),
                                         nb::steal(PyTuple_GetSlice(shape.ptr(), 1, PyTuple_GET_SIZE(shape.ptr())))));
        else
            pairs_.append(nb::make_tuple(name, arr.attr("dtype")));
    }
    // numpy itself refuses a repeated field name here, which names= could contain.
    DerivedSchema result() const { return DerivedSchema{np_.attr("dtype")(pairs_), rows_}; }

private:
    nb::module_ np_ = nb::module_::import_("numpy");
    nb::list pairs_;
    uint64_t rows_ = 0;
};

// The header= cards go into the new header itself, so that they are part
// of the one change that appends the table.
void add_header_cards(std::vector<std::string>& cards,
                      const std::optional<std::vector<header::UpdateAction>>& steps) {
    if (!steps) return;
    hdu::Cards with_steps = trimmed_cards(cards);
    // An action that throws does so before cards is replaced.
    header::apply_update_actions(with_steps, *steps);
    cards = std::move(with_steps);
}

// The refusal of text an A field may not hold among the rows about to be
// written (their input acquired), the scan with the interpreter lock
// released when the rows are many.
void refuse_bad_text(const hdu_table::write_fixed::RowInput& rows, uint64_t nrows, uint64_t row_width) {
    // Carried out of the inner scope so that the error is raised after the interpreter lock is
    // held again.
    std::optional<std::string> fault;
    {
        // The saturating product keeps a huge table above the threshold instead of wrapping to a
        // small number.
        const lib::ByteWorkUnlocked unlocked(common::sat_mul(nrows, row_width) >= lib::kUnlockMinBytes);
        fault = hdu_table::write_fixed::first_text_fault(rows, nrows, row_width);
    }
    if (fault) throw common::ValueError(*fault);
}

// The HDU a creation just appended.
nb::object last_hdu(FITS& f) {
    // Relies on run_creation having returned, since that is when the new object is added to the
    // list.
    auto hdus = f.hdu_list();
    if (hdus.empty()) throw common::OsError("write_table: create_table_hdu did not append an HDU");
    return hdus.back();
}

// Tries dict, then list or tuple, then anything with a dtype attribute. names= is required for the
// second form and refused for the other two, which already name their columns.
DerivedSchema derive_table_schema_from_data(nb::handle data, nb::handle names) {
    if (PyDict_Check(data.ptr())) {
        if (present(names))
            throw common::ValueError(
                "write_table: names= is not valid with dict input (the dict keys are the column names)");
        nb::dict d = nb::borrow<nb::dict>(data);
        if (d.size() == 0) throw common::ValueError("write_table: dict input is empty (no columns)");
        ColumnCollector cols;
        // The dict's insertion order becomes the column order.
        for (auto [k, v] : d) {
            if (!PyUnicode_Check(k.ptr())) throw common::ValueError("write_table: dict keys must be strings (column names)");
            cols.add(k, v);
        }
        return cols.result();
    }
    if (PyList_Check(data.ptr()) || PyTuple_Check(data.ptr())) {
        if (!present(names))
            throw common::ValueError("write_table: list/tuple input requires names= (one column name per array)");
        constexpr const char* bad_names = "write_table: names= must be a list/tuple of strings";
        // A str is itself a sequence, so without this test "ab" would pass as the two column names
        // "a" and "b".
        if (PyUnicode_Check(names.ptr()) || !PySequence_Check(names.ptr())) throw common::ValueError(bad_names);
        nb::object name_seq = nb::steal(PySequence_Fast(names.ptr(), bad_names));
        if (!name_seq.is_valid()) {
            // The pending Python error must be cleared, because a C++ exception with its own
            // message replaces it.
            PyErr_Clear();
            throw common::ValueError(bad_names);
        }
        const Py_ssize_t nn = PySequence_Fast_GET_SIZE(name_seq.ptr());
        for (Py_ssize_t i = 0; i < nn; ++i)
            if (!PyUnicode_Check(PySequence_Fast_GET_ITEM(name_seq.ptr(), i))) throw common::ValueError(bad_names);
        nb::object items = nb::steal(PySequence_Fast(data.ptr(), "data must be a sequence"));
        if (!items.is_valid()) throw nb::python_error();
        const Py_ssize_t nd = PySequence_Fast_GET_SIZE(items.ptr());
        // Compared before the empty test, so two names with an empty data list report the length
        // mismatch.
        if (nn != nd)
            throw common::ValueError("write_table: names= length " + std::to_string(nn) +
                                     " does not match data length " + std::to_string(nd));
        if (nd == 0) throw common::ValueError("write_table: empty list/tuple input (no columns)");
        ColumnCollector cols;
        // Both items are borrowed from name_seq and items, which stay alive for the whole loop.
        for (Py_ssize_t i = 0; i < nd; ++i)
            cols.add(PySequence_Fast_GET_ITEM(name_seq.ptr(), i), PySequence_Fast_GET_ITEM(items.ptr(), i));
        return cols.result();
    }
    nb::object dtype = nb::steal(PyObject_GetAttrString(data.ptr(), "dtype"));
    if (!dtype.is_valid()) {
        PyErr_Clear();
        throw common::ValueError(
            "write_table: data must be a structured ndarray, dict, or list/tuple of ndarrays + names=");
    }
    // numpy sets names to None on a dtype without fields.
    if (dtype.attr("names").is_none())
        throw common::ValueError(
            "write_table: ndarray must have a structured dtype (with named fields); got a plain dtype");
    if (present(names))
        throw common::ValueError(
            "write_table: names= is not valid with structured ndarray input (the dtype already names the columns)");
    return DerivedSchema{dtype, length_of(data)};
}

}  // namespace

TableCreateArgs table_create_args(nb::handle extname, nb::handle extver, nb::handle units, nb::handle var_dtypes,
                                  nb::handle bit_columns, nb::handle heap_format, nb::handle compress,
                                  nb::handle ztilelen) {
    TableCreateArgs a;
    a.extname = pyargs::opt_str_arg(extname, "extname");
    a.extver = pyargs::opt_int64_arg(extver, "extver");
    a.units = pyargs::opt_dict_arg(units, "units");
    a.var_dtypes = pyargs::opt_dict_arg(var_dtypes, "var_dtypes");
    // Passed on unconverted, as is compress; plan_table_hdu interprets both. The row count is not
    // set here and has to be filled in by the caller.
    a.bit_columns = bit_columns;
    a.heap_format = pyargs::opt_str_arg(heap_format, "heap_format");
    a.compress = compress;
    a.ztilelen = pyargs::opt_int64_arg(ztilelen, "ztilelen");
    return a;
}

BitColumnsSpec parse_bit_columns_arg(nb::handle h) {
    BitColumnsSpec bits;
    if (!present(h)) return bits;
    if (PyBool_Check(h.ptr())) {
        // True selects the AllBool mode, and False gives the None mode.
        bits.mode = h.ptr() == Py_True ? BitColumnsSpec::Mode::AllBool : BitColumnsSpec::Mode::None;
        return bits;
    }
    if (PyList_Check(h.ptr()) || PyTuple_Check(h.ptr())) {
        bits.mode = BitColumnsSpec::Mode::Named;
        for (nb::handle item : h) {
            if (!PyUnicode_Check(item.ptr())) throw common::ValueError("bit_columns: list entries must be strings");
            // Upper-casing makes "flag" and "FLAG" the same entry. An empty list leaves the mode
            // Named with no names.
            bits.names.insert(nb::cast<std::string>(item.attr("upper")()));
        }
        return bits;
    }
    throw common::ValueError("bit_columns: must be None, a bool, or a list/tuple of str column names");
}

void create_table_hdu(FITS& f, nb::handle dtype, const TableCreateArgs& args) {
    TablePlan plan = plan_table_hdu(dtype, args);
    append_table_hdu(f, plan);
}

nb::object write_table(FITS& f, nb::handle data, nb::handle names, const TableCreateArgs& args_in,
                       nb::handle header_source) {
    DerivedSchema schema = derive_table_schema_from_data(data, names);
    // The row count goes into a signed 64-bit field below, so a larger one would turn negative.
    if (schema.nrows > static_cast<uint64_t>(INT64_MAX))
        throw common::ValueError("write_table: too many rows (" + std::to_string(schema.nrows) + ")");
    TableCreateArgs args = args_in;
    // Replaces whatever row count the caller's arguments held; the data alone decides it.
    args.nrows = static_cast<int64_t>(schema.nrows);
    TablePlan plan = plan_table_hdu(schema.dtype, args);
    std::optional<std::vector<header::UpdateAction>> steps;
    // Read from Python now, so that a bad header source fails before the rows are converted and
    // before the file changes.
    if (present(header_source)) steps = header::collect_update_actions(header_source, false);
    // The whole input is checked against the new table's columns and
    // encoded (text included) before the HDU exists; then the header, the
    // rows and the heap are appended as one change, so an interrupted or
    // failed call leaves no table behind.
    if (plan.compressed) {
        namespace z = hdu_table_compressed;
        auto& c = *plan.compressed;
        const z::EncodedRows rows =
            z::encode_columns(hdu_table::write_fixed::extract_per_column_inputs(data, names, plan.columns, true),
                              plan.columns, plan.nrows, "CompressedTableHDU.write");
        {
            // Every input is a C++ copy now: the tiles are encoded with the
            // interpreter lock released (the write itself releases it too).
            const lib::ByteWorkUnlocked unlocked(rows.bytes() >= lib::kUnlockMinBytes);
            c.data = z::encode_new_table(c.cards, plan.columns, rows, std::optional<z::ConfigList>(c.configs));
        }
        // Replaces the size planned before the tiles existed: 3000 encoded bytes become 5760, and
        // no bytes stay 0.
        c.data_size = c.data.empty() ? 0 : common::padded_to_block(c.data.size(), "compressed table size");
        // Comes after the tile encoding, which is given the cards too, so the header actions apply
        // to the cards as encoding left them.
        add_header_cards(c.cards, steps);
        append_table_hdu(f, plan);
        return last_hdu(f);
    }
    const common::Taint scratch = common::new_taint();  // the append's rollback owns the real flag
    if (hdu_table::write_vla::any_var_column(plan.columns)) {
        namespace v = hdu_table::write_vla;
        v::VlaInput in;
        v::acquire_vla_rows(in, data, names, plan.columns, plan.nrows, 0, "table NAXIS2");
        // Runs once the input is acquired, before the heap is encoded or any card changed.
        refuse_bad_text(in.rows, plan.nrows, plan.row_width);
        v::set_new_table_cards(plan.cards, plan.columns, in, plan.nrows, plan.row_width);
        // The heap follows the rows in the same data unit: 10 rows of 16 bytes and a heap of 3000
        // make 3160 bytes, padded to 5760. This replaces the planned size, which covered the rows
        // alone.
        plan.data_size = common::padded_to_block(
            common::checked_add(common::checked_mul(plan.nrows, plan.row_width, "table size"), in.heap_end,
                                "table size"),
            "table size");
        add_header_cards(plan.cards, steps);
        {
            // The heap is encoded ahead of run_creation, so this work does not hold the file's
            // mutation lock.
            const lib::ByteWorkUnlocked unlocked(in.heap_end >= lib::kUnlockMinBytes);
            v::encode_heap(in);
        }
        // Runs inside the append, after the header position is known, and starts writing at the
        // data unit. It captures by reference, so the input and the plan must outlive the call and
        // stay unchanged.
        append_table_hdu(f, plan, [&](const common::SharedStorage& storage, const common::HduOffsets& at) {
            v::write_new_table_data(in, storage, at.ds(), plan.nrows, plan.row_width, scratch);
        });
        return last_hdu(f);
    }
    // The row sources are built from these buffers and from prepared, so both must stay alive
    // until the append returns.
    hdu_table::write_fixed::BufferList buffers;
    auto prepared = hdu_table::write_fixed::dispatch_write_input(data, names, plan.columns, plan.nrows,
                                                                  plan.row_width, buffers);
    const auto rows = hdu_table::write_fixed::build_sources(prepared, buffers, plan.columns);
    refuse_bad_text(rows, plan.nrows, plan.row_width);
    add_header_cards(plan.cards, steps);
    // The planned data_size holds unchanged here, as fixed-width rows have no heap.
    append_table_hdu(f, plan, [&](const common::SharedStorage& storage, const common::HduOffsets& at) {
        hdu_table::write_fixed::write_table_data(rows, storage, at.ds(), plan.nrows, plan.row_width, scratch);
    });
    return last_hdu(f);
}

}  // namespace fits
