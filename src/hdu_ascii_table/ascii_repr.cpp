/*
 * Builds the text line by line, leaving out the parts whose value is absent, and measures every
 * column name before writing the first column line so that the types line up.
 */
#include "hdu_ascii_table/ascii_repr.h"

#include <algorithm>

#include "hdu_ascii_table/read_pass.h"

namespace hdu_ascii_table {

std::string ascii_table_repr_text(const std::string& filename, uint64_t index,
                                  const std::optional<std::string>& extname, uint64_t nrows,
                                  const std::vector<columns::AsciiColumn>& cols) {
    std::string s = "  file: " + filename + "\n  extension: " + std::to_string(index) + "\n  type: ASCII_TBL\n";
    if (extname) s += "  extname: " + *extname + "\n";
    s += "  rows: " + std::to_string(nrows) + "\n";
    if (cols.empty()) return s;
    size_t longest = 0;
    for (const auto& c : cols) longest = std::max(longest, c.name.size());
    // With the names FLUX and ID, w is 8, so FLUX is followed by four blanks and ID by six.
    const size_t w = longest + 4;
    s += "  column info:\n";
    for (const auto& c : cols) {
        s += "    " + c.name + std::string(w - c.name.size(), ' ') + read::ascii_field_dtype(c, true);
        if (c.unit) s += "  (" + *c.unit + ")";
        s += "\n";
    }
    return s;
}

}  // namespace hdu_ascii_table
