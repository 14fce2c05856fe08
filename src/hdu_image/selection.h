// Geometry of image selections and writes: the normalised index key
// (AxisSlice), the runs a selection reads or writes, and the strips of a
// box write. Pure: no locks, no I/O, no Python. Shapes and keys are in
// numpy order (slowest axis first); offsets and strides count elements.
//
// Every function here assumes what its caller checked before: one
// AxisSlice per axis with every selected index inside its axis, a box
// inside the HDU, and a shape whose product fits 64 bits (shape_product).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hdu_image {

// One axis of a normalised index key.
struct AxisSlice {
    uint64_t start = 0;  // first selected index
    uint64_t step = 1;   // >= 1
    uint64_t count = 0;  // number of selected indices (may be 0)
    bool is_int = false; // indexed by one integer: dropped from the result's shape
    bool operator==(const AxisSlice&) const = default;
};

// Row-major element strides: the last axis 1, each earlier axis the
// product of all later lengths.
std::vector<uint64_t> row_major_strides(const std::vector<uint64_t>& shape);

// The counts of the axes not indexed by an integer (the result's shape).
std::vector<uint64_t> selection_output_shape(const std::vector<AxisSlice>& key);
// Product of every count (0 when some count is 0; 1 for no axes).
uint64_t selection_element_count(const std::vector<AxisSlice>& key);

// Runs of a selection: stretches that are contiguous in the data unit.
// Walking from the last axis: an axis with step != 1 ends the walk and is
// not part of the run; otherwise its count multiplies the run length, and
// an axis that is not read whole (start != 0 or count != length) is the
// last one of the run. Axes before `split` are the outer axes; one run per
// combination of their indices, in row-major order.
struct SelectionRuns {
    size_t split = 0;       // first axis of the run (== ndim when the innermost step is not 1)
    uint64_t run_len = 1;   // elements per run
    uint64_t n_runs = 1;    // product of the outer counts
    uint64_t base = 0;      // element offset contributed by the run's axes
    std::vector<uint64_t> strides;
};
SelectionRuns plan_selection_runs(const std::vector<AxisSlice>& key, const std::vector<uint64_t>& shape);

// One past the highest element offset a non-empty selection touches.
uint64_t selection_end_element(const std::vector<AxisSlice>& key, const std::vector<uint64_t>& shape);

// Calls f(element_offset) for each run, in order.
template <class F>
void for_each_run(const SelectionRuns& plan, const std::vector<AxisSlice>& key, F&& f) {
    std::vector<uint64_t> idx(plan.split, 0);
    for (uint64_t r = 0; r < plan.n_runs; ++r) {
        uint64_t off = plan.base;
        for (size_t a = 0; a < plan.split; ++a) off += (key[a].start + idx[a] * key[a].step) * plan.strides[a];
        f(off);
        for (size_t a = plan.split; a-- > 0;) {
            if (++idx[a] < key[a].count) break;
            idx[a] = 0;
        }
    }
}

// Strips of a box write (data of `data_shape` placed at `start` inside
// `hdu_shape`): walking from the last axis, data lengths multiply into the
// strip until an axis whose start is not 0 or whose length differs from
// the HDU's; that axis is the split axis and belongs to the strip. When
// no axis stops the walk the split axis is 0 and one strip is the whole
// array. Strip count = product of the data lengths before the split axis.
struct StripLayout {
    size_t split = 0;
    uint64_t strip_len = 1;  // elements per strip
    bool operator==(const StripLayout&) const = default;
};
StripLayout compute_strip_layout(const std::vector<uint64_t>& hdu_shape, const std::vector<uint64_t>& data_shape,
                                 const std::vector<uint64_t>& start);

// Calls f(hdu_element_offset, data_element_offset) for each strip, in
// order (the data offsets advance by strip_len).
template <class F>
void for_each_strip(const StripLayout& layout, const std::vector<uint64_t>& hdu_shape,
                    const std::vector<uint64_t>& data_shape, const std::vector<uint64_t>& start, F&& f) {
    const auto hdu_strides = row_major_strides(hdu_shape);
    const auto data_strides = row_major_strides(data_shape);
    uint64_t base = 0;
    for (size_t a = 0; a < hdu_shape.size(); ++a) base += start[a] * hdu_strides[a];
    uint64_t n_strips = 1;
    for (size_t a = 0; a < layout.split; ++a) n_strips *= data_shape[a];
    std::vector<uint64_t> idx(layout.split, 0);
    for (uint64_t s = 0; s < n_strips; ++s) {
        uint64_t hoff = base, doff = 0;
        for (size_t a = 0; a < layout.split; ++a) {
            hoff += idx[a] * hdu_strides[a];
            doff += idx[a] * data_strides[a];
        }
        f(hoff, doff);
        for (size_t a = layout.split; a-- > 0;) {
            if (++idx[a] < data_shape[a]) break;
            idx[a] = 0;
        }
    }
}

}  // namespace hdu_image
