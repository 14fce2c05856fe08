/*
 * Turns a caller's numpy dtype into the column list, row width and header cards of a new ASCII
 * table. The dtype is first normalized through numpy, then each field is read in order, given its
 * default or overridden format, and placed directly after the previous one. Plain C++ values go on
 * to the card builder, so Python objects are touched only while the columns are being read. Text
 * bound for the header is checked before the cards are built.
 */
#include "hdu_ascii_table/write_setup_py.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <map>
#include <set>

#include "common/checked.h"
#include "common/errors.h"
#include "common/text.h"
#include "header/card_text.h"

namespace nb = nanobind;

namespace hdu_ascii_table::write_setup {

namespace {

constexpr const char* kOp = "create_ascii_table_hdu";

using common::ascii_upper;

bool given(nb::handle h) { return h.is_valid() && !h.is_none(); }

}  // namespace

std::vector<AsciiWriteColumn> dtype_to_ascii_write_columns(nb::handle dtype, nb::handle units, nb::handle formats) {
    nb::object names_obj = nb::getattr(dtype, "names");
    if (names_obj.is_none())
        throw common::ValueError(std::string(kOp) +
                                 ": dtype must be a numpy structured dtype with named fields (got a plain dtype)");
    const auto names = nb::cast<std::vector<std::string>>(names_obj);
    if (names.empty()) throw common::ValueError(std::string(kOp) + ": dtype has no fields");

    // formats=: upper-cased key -> override; a later key that differs only
    // in case wins.
    std::map<std::string, std::string> overrides;
    if (given(formats)) {
        for (auto [k, v] : nb::borrow<nb::dict>(formats)) {
            if (!PyUnicode_Check(k.ptr())) throw common::ValueError("formats= keys must be strings");
            const std::string key = nb::cast<std::string>(k);
            if (!PyUnicode_Check(v.ptr())) throw common::ValueError("formats['" + key + "'] must be a TFORM string");
            // Keys are folded to upper case because columns are looked up the same way; two
            // columns differing only in case therefore share one override.
            overrides[ascii_upper(key)] = nb::cast<std::string>(v);
        }
    }
    std::set<std::string> used;
    nb::object fields = nb::getattr(dtype, "fields");
    std::vector<AsciiWriteColumn> cols;
    uint64_t offset = 0;
    for (const std::string& name : names) {
        // Each entry of dtype.fields is a tuple whose first item is the field's dtype. The byte
        // offset that follows it is not used, since the text row has its own layout.
        nb::object field_type = fields[nb::str(name.c_str(), name.size())][0];
        // numpy reports kind V for a subarray, which would be refused later anyway; testing here
        // gives a message that names the cause.
        if (!nb::getattr(field_type, "subdtype").is_none())
            throw common::ValueError("column '" + name +
                                     "': ASCII tables do not support subarray fields (every column must be a scalar "
                                     "dtype). Use BINTABLE (create_table_hdu) for subarrays.");
        const std::string kind_text = nb::cast<std::string>(nb::getattr(field_type, "kind"));
        const char kind = kind_text.empty() ? '?' : kind_text[0];
        const uint64_t itemsize = nb::cast<uint64_t>(nb::getattr(field_type, "itemsize"));
        AsciiWriteColumn c;
        auto over = overrides.find(ascii_upper(name));
        if (over != overrides.end()) {
            used.insert(over->first);
            c = override_column(name, over->second, kind, itemsize);
        } else {
            c = default_column(name, kind, itemsize);
        }
        header::check_card_text(kOp, "column name '" + name + "'", name);
        if (given(units)) {
            // Unlike formats=, units= is looked up by the exact column name. A column without an
            // entry, or with a value that is not a string, gets no unit.
            PyObject* u = PyDict_GetItemString(units.ptr(), name.c_str());  // borrowed; no error raised
            if (u && PyUnicode_Check(u)) {
                c.unit = nb::cast<std::string>(nb::handle(u));
                header::check_card_text(kOp, "unit of column '" + name + "'", *c.unit);
            }
        }
        // Fields are packed without gaps: an i4 and an f8 column get widths 20 and 25, offsets 0
        // and 20, and a row width of 45.
        c.tbcol = offset;
        offset = common::checked_add(offset, c.width, "ASCII table row width");
        cols.push_back(std::move(c));
    }
    // An override that no column used is refused, so a misspelled name does not silently leave the
    // default format in place. The message shows the key in upper case.
    for (const auto& [key, text] : overrides)
        if (!used.count(key))
            throw common::ValueError("formats= contains entry '" + key + "' that does not match any column in the dtype");
    return cols;
}

NewAsciiTable normalize_and_build_ascii_table_header(nb::handle dtype, uint64_t nrows,
                                                     const std::optional<std::string>& extname,
                                                     std::optional<int64_t> extver, nb::handle units,
                                                     nb::handle formats) {
    // Accepts whatever numpy.dtype does, such as a list of name and type pairs, so the code below
    // can rely on dtype attributes.
    nb::object np_dtype = nb::module_::import_("numpy").attr("dtype")(dtype);
    NewAsciiTable t;
    t.columns = dtype_to_ascii_write_columns(np_dtype, units, formats);
    for (const auto& c : t.columns) t.row_width += c.width;  // bounded by the checked offsets above
    if (extname) header::check_card_text(kOp, "extname", *extname);
    // Called only for its overflow error; the product itself is not needed.
    common::checked_mul(t.row_width, nrows, "ASCII table data size");
    t.cards = build_ascii_table_header_cards(t.columns, t.row_width, nrows, extname, extver);
    return t;
}

}  // namespace hdu_ascii_table::write_setup
