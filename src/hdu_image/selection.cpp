/*
 * Turns selections and boxes into element arithmetic on a row-major array, with no I/O. Trailing
 * axes that lie contiguously fold into one run or strip, and the axes before `split` are left for
 * the caller to step through. Products here are unchecked, so the shape's own product must already
 * fit.
 */
#include "hdu_image/selection.h"

namespace hdu_image {

std::vector<uint64_t> row_major_strides(const std::vector<uint64_t>& shape) {
    std::vector<uint64_t> strides(shape.size(), 1);
    for (size_t a = shape.size(); a-- > 1;) strides[a - 1] = strides[a] * shape[a];
    return strides;
}

std::vector<uint64_t> selection_output_shape(const std::vector<AxisSlice>& key) {
    std::vector<uint64_t> out;
    for (const auto& s : key)
        if (!s.is_int) out.push_back(s.count);
    return out;
}

uint64_t selection_element_count(const std::vector<AxisSlice>& key) {
    uint64_t n = 1;
    for (const auto& s : key) {
        if (s.count == 0) return 0;
        n *= s.count;
    }
    return n;
}

SelectionRuns plan_selection_runs(const std::vector<AxisSlice>& key, const std::vector<uint64_t>& shape) {
    SelectionRuns p;
    p.strides = row_major_strides(shape);
    const size_t n = key.size();
    p.split = n;
    for (size_t a = n; a-- > 0;) {
        if (key[a].step != 1) break;
        p.run_len *= key[a].count;
        p.split = a;
        // A partly covered axis still joins the run but ends it: [1:3, 2:5] on shape {4, 10} gives
        // split 1, run_len 3, base 2, n_runs 2.
        if (key[a].start != 0 || key[a].count != shape[a]) break;
    }
    for (size_t a = p.split; a < n; ++a) p.base += key[a].start * p.strides[a];
    for (size_t a = 0; a < p.split; ++a) p.n_runs *= key[a].count;
    return p;
}

uint64_t selection_end_element(const std::vector<AxisSlice>& key, const std::vector<uint64_t>& shape) {
    const auto strides = row_major_strides(shape);
    uint64_t last = 0;
    // Needs every count nonzero, since count - 1 would wrap; the same selection gives 20 + 4, so
    // 25.
    for (size_t a = 0; a < key.size(); ++a) last += (key[a].start + (key[a].count - 1) * key[a].step) * strides[a];
    return last + 1;
}

StripLayout compute_strip_layout(const std::vector<uint64_t>& hdu_shape, const std::vector<uint64_t>& data_shape,
                                 const std::vector<uint64_t>& start) {
    StripLayout l;
    for (size_t a = data_shape.size(); a-- > 0;) {
        l.strip_len *= data_shape[a];
        // The first axis not spanned whole, from the last backwards, closes the strip.
        if (start[a] != 0 || data_shape[a] != hdu_shape[a]) {
            l.split = a;
            return l;
        }
    }
    l.split = 0;
    return l;
}

}  // namespace hdu_image
