/*
 * Builds the text shown for a binary table: labelled lines for the file and extension, then one
 * line per column with its name, type code, shape and unit. table_repr_text ends by calling
 * table_column_lines, which sends variable-length columns to var_type_text and the others to
 * fixed_type_text. Both return a TypeText, and an empty shape there means that none is printed.
 */
#include "hdu_table/table_repr.h"

#include "common/errors.h"
#include "hdu_table/numpy_codes.h"

namespace hdu_table {

namespace {

struct TypeText {
    std::string type;
    std::string shape;  // empty: none
};

TypeText var_type_text(const columns::Column& c) {
    TypeText t;
    t.shape = "array[var]";
    switch (c.letter) {
        case 'A': t.type = "U"; break;
        case 'B': t.type = "u1"; break;
        case 'C': t.type = "c8"; break;
        case 'D': t.type = "f8"; break;
        case 'E': t.type = "f4"; break;
        case 'I': t.type = "i2"; break;
        case 'J': t.type = "i4"; break;
        case 'K': t.type = "i8"; break;
        case 'L': t.type = "?"; break;
        case 'M': t.type = "c16"; break;
        default: t.type = std::string(1, c.letter); break;
    }
    return t;
}

TypeText fixed_type_text(const columns::Column& c) {
    std::optional<read::FieldCode> code;
    // The scaled code is tried first and the unscaled one when that throws ValueError. If both
    // throw, `code` stays empty and the type prints as "?", so a column without a usable code does
    // not stop the text.
    for (bool scaled : {true, false}) {
        try {
            code = read::field_dtype_and_shape(c, scaled);
            break;
        } catch (const common::ValueError&) {
        }
    }
    TypeText t;
    if (!code) {
        t.type = "?";
        return t;
    }
    t.type = code->code;
    if (!code->shape.empty()) {
        t.shape = "array[";
        for (size_t i = 0; i < code->shape.size(); ++i) {
            if (i) t.shape += ",";
            t.shape += std::to_string(code->shape[i]);
        }
        t.shape += "]";
    }
    return t;
}

}  // namespace

std::string table_repr_text(const std::string& filename, uint64_t index, const std::optional<std::string>& extname,
                            uint64_t nrows, const std::vector<columns::Column>& cols) {
    std::string s;
    s += "  file: " + filename + "\n";
    s += "  extension: " + std::to_string(index) + "\n";
    s += "  type: BINARY_TBL\n";
    if (extname) s += "  extname: " + *extname + "\n";
    s += "  rows: " + std::to_string(nrows) + "\n";
    s += "  column info:\n";
    s += table_column_lines(cols);
    return s;
}

std::string table_column_lines(const std::vector<columns::Column>& cols) {
    std::string s;
    size_t longest = 0;
    for (const auto& c : cols) longest = std::max(longest, c.name.size());
    // For the names "a" and "flux" w is 8: "a" gets 7 blanks and "flux" gets 4. As w exceeds each
    // name's length, the unsigned subtraction below cannot wrap.
    const size_t w = longest + 4;
    for (const auto& c : cols) {
        TypeText t = c.is_var() ? var_type_text(c) : fixed_type_text(c);
        s += "    " + c.name + std::string(w - c.name.size(), ' ') + t.type;
        if (!t.shape.empty()) s += "  " + t.shape;
        if (c.unit) s += "  (" + *c.unit + ")";
        s += "\n";
    }
    return s;
}

}  // namespace hdu_table
