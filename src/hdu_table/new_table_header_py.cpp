/*
 * Turns a numpy structured dtype, with the caller's units, var_dtypes and bit_columns, into the
 * column list from which the header cards are built. The entry point lets numpy normalise the
 * dtype argument, then walks its fields in names order, sending Object fields and fixed-width
 * fields to separate classifiers. Dictionary lookups use the field's own Python name object, while
 * bit-column matching uses its upper-cased text. Requests that match no field are refused only
 * after the walk, so a problem in a field itself is reported first.
 */
#include "hdu_table/new_table_header_py.h"

#include <nanobind/stl/string.h>

#include "common/errors.h"
#include "common/text.h"
#include "hdu_table/descriptor.h"

namespace nb = nanobind;

namespace hdu_table::write_setup {

namespace {

bool is_text(nb::handle h) { return PyUnicode_Check(h.ptr()); }

// Runs Python's str.upper, so names outside ASCII follow Python's case rules; the entries in
// BitColumnsSpec match only if they were upper-cased to the same text.
std::string upper(nb::handle text) { return nb::cast<std::string>(text.attr("upper")()); }

// dict.get(key) for a dict argument, or an empty handle.
nb::object dict_get(nb::handle dict, nb::handle key) {
    if (!dict.is_valid() || dict.is_none()) return nb::object();
    PyObject* v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!v) {
        PyErr_Clear();  // an unhashable or failing lookup counts as absent
        return nb::object();
    }
    // PyDict_GetItemWithError returns a borrowed reference, so the result takes one of its own and
    // no longer depends on the dict keeping the entry.
    return nb::borrow(v);
}

// Builds the column of an Object field. numpy's dtype says nothing about the elements inside, so
// their letter has to come from var_dtypes, looked up by the original name object. The shape is
// checked first, then the presence of var_dtypes, its entry for this field and that entry's type,
// so each message names the first thing that is wrong.
WriteColumn classify_var_field(const std::string& name, nb::handle pyname, const std::vector<uint64_t>& shape,
                               nb::handle var_dtypes, const BitColumnsSpec& bits, char heap_format) {
    if (!shape.empty())
        throw common::ValueError("column '" + name +
                                 "': VLA columns must be scalar Object (numpy dtype 'O' with no subarray shape); got "
                                 "shape " +
                                 common::list_text(shape));
    if (!var_dtypes.is_valid() || var_dtypes.is_none())
        throw common::ValueError("column '" + name +
                                 "': Object dtype requires the inner element type via the var_dtypes= kwarg");
    nb::object text = dict_get(var_dtypes, pyname);
    if (!text.is_valid())
        throw common::ValueError("column '" + name + "': Object dtype requires the inner element type via var_dtypes['" +
                                 name + "'] = ...");
    if (!is_text(text)) throw common::ValueError("var_dtypes['" + name + "'] must be a string (e.g. 'f4', 'i4')");
    WriteColumn col;
    col.name = name;
    col.letter = var_element_letter(name, nb::cast<std::string>(text));
    // A named request is strict: the column must hold booleans ('L') to become 'X', otherwise it
    // is refused. The all-boolean mode only converts the 'L' columns it finds and leaves other
    // letters as they are.
    if (bits.mode == BitColumnsSpec::Mode::Named && bits.names.count(upper(pyname))) {
        if (col.letter != 'L')
            throw common::ValueError("column '" + name +
                                     "': bit_columns= entry on a VLA column requires bool inner type (var_dtypes['" +
                                     name + "']='?'/'bool'/'b1'), got inner FITS letter '" +
                                     std::string(1, col.letter) + "'");
        col.letter = 'X';
    } else if (bits.mode == BitColumnsSpec::Mode::AllBool && col.letter == 'L') {
        col.letter = 'X';
    }
    col.repeat = 1;
    // The row stores a descriptor, not the elements, so the width depends on the heap format
    // alone: in FITS a P descriptor is two 32-bit integers (8 bytes) and a Q descriptor two 64-bit
    // ones (16 bytes).
    col.width_bytes = descriptor::size(heap_format);
    col.vla = heap_format;
    return col;
}

}  // namespace

std::vector<WriteColumn> dtype_to_write_columns(nb::handle dtype, nb::handle units, nb::handle var_dtypes,
                                                const BitColumnsSpec& bits, char heap_format) {
    nb::object names_obj = dtype.attr("names");
    // numpy gives names as None for a plain dtype such as 'f4', but as an empty tuple for a
    // structured dtype without fields, hence the two separate checks.
    if (names_obj.is_none())
        throw common::ValueError(
            "create_table_hdu: dtype must be a numpy structured dtype with named fields (got a plain dtype)");
    std::vector<nb::object> names;
    for (nb::handle n : names_obj) names.push_back(nb::borrow(n));
    if (names.empty()) throw common::ValueError("create_table_hdu: dtype has no fields");
    const bool have_var = var_dtypes.is_valid() && !var_dtypes.is_none();
    // Keys are checked before the fields are walked; the unmatched-key message further down relies
    // on this when it casts a key to a string.
    if (have_var)
        for (nb::handle k : nb::borrow<nb::dict>(var_dtypes).keys())
            if (!is_text(k)) throw common::ValueError("var_dtypes keys must be strings");

    nb::object fields = dtype.attr("fields");
    std::vector<WriteColumn> out;
    out.reserve(names.size());
    for (const nb::object& pyname : names) {
        const std::string name = nb::cast<std::string>(pyname);
        // Each fields entry is a tuple that starts with the field's dtype, followed by its offset.
        // Only the dtype is used, so padding or unusual offsets in the numpy record do not reach
        // the columns.
        nb::object field_dtype = fields[pyname][nb::int_(0)];
        nb::object sub = field_dtype.attr("subdtype");
        nb::object base = field_dtype;
        std::vector<uint64_t> shape;
        // subdtype is None for a scalar field, otherwise a (base, shape) pair: a field of 'f4'
        // with shape (2, 3) gives base 'f4' and shape {2, 3}, slowest axis first.
        if (!sub.is_none()) {
            base = sub[nb::int_(0)];
            nb::object shp = sub[nb::int_(1)];
            // A str is iterable too, so without this check its characters would go one by one into
            // the integer cast below.
            if (is_text(shp)) throw common::TypeError("subarray shape must be a tuple of int, not str");
            for (nb::handle d : shp) shape.push_back(nb::cast<uint64_t>(d));
        }
        const std::string kind = nb::cast<std::string>(base.attr("kind"));
        WriteColumn col;
        if (kind == "O") {
            col = classify_var_field(name, pyname, shape, var_dtypes, bits, heap_format);
        } else {
            const uint64_t itemsize = nb::cast<uint64_t>(base.attr("itemsize"));
            bool bit = false;
            // A named request sets the flag whatever the field's kind, leaving the verdict to
            // classify_scalar_numpy_field. The all-boolean mode flags one-byte booleans only.
            if (bits.mode == BitColumnsSpec::Mode::Named) bit = bits.names.count(upper(pyname)) > 0;
            else if (bits.mode == BitColumnsSpec::Mode::AllBool) bit = kind == "b" && itemsize == 1;
            col = classify_scalar_numpy_field(name, kind, itemsize, shape, bit);
        }
        nb::object unit = dict_get(units, pyname);
        if (unit.is_valid() && is_text(unit)) col.tunit = nb::cast<std::string>(unit);
        out.push_back(std::move(col));
    }

    if (have_var) {
        // Keys are compared by Python equality, so case matters: 'flux' does not match a field
        // 'FLUX'. The bit_columns check below ignores case, so there the entry 'FLUX' matches a
        // field 'flux'.
        for (nb::handle k : nb::borrow<nb::dict>(var_dtypes).keys()) {
            bool found = false;
            for (const nb::object& n : names) found = found || n.equal(k);
            if (!found)
                throw common::ValueError("var_dtypes contains key '" + nb::cast<std::string>(k) +
                                         "' that does not match any column in the dtype");
        }
    }
    if (bits.mode == BitColumnsSpec::Mode::Named) {
        for (const std::string& entry : bits.names) {
            bool found = false;
            for (const nb::object& n : names) found = found || upper(n) == entry;
            if (!found)
                throw common::ValueError("bit_columns contains entry '" + entry +
                                         "' that does not match any column in the dtype");
        }
    }
    return out;
}

TableHeader normalize_and_build_table_header(nb::handle dtype, uint64_t nrows, const std::optional<std::string>& extname,
                                             std::optional<int64_t> extver, nb::handle units, nb::handle var_dtypes,
                                             const BitColumnsSpec& bits, char heap_format) {
    // numpy.dtype also accepts descriptions such as [('x', 'f4'), ('y', 'i4')], and its result has
    // the names and fields attributes the column walk reads.
    nb::object dt = nb::module_::import_("numpy").attr("dtype")(dtype);
    std::vector<WriteColumn> cols = dtype_to_write_columns(dt, units, var_dtypes, bits, heap_format);
    return build_bintable_header_cards(cols, nrows, extname, extver);
}

}  // namespace hdu_table::write_setup
