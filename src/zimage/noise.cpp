// Noise estimate of a float tile from the 2nd, 3rd and 5th order
// differences of its rows, with their per-row medians.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/errors.h"
#include "zimage/quantize.h"

namespace zimage::quantize {

namespace {

// Ascending order with NaN after every number, a strict weak order even
// when overflowing differences produce NaN.
template <class F>
bool less_nan_last(F a, F b) {
    return a < b || (!std::isnan(a) && std::isnan(b));
}

// Reorders the first n values and returns the one at index n / 2, so an even count gives the upper
// middle: the third smallest of 4. An n of 0 or beyond the span throws.
template <class F>
F quick_select(std::span<F> values, size_t n) {
    if (n == 0 || n > values.size()) {
        throw common::InternalError("partition_at_index index " + std::to_string(n / 2) +
                                    " greater than length of slice " + std::to_string(values.size()));
    }
    auto mid = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(values.begin(), mid, values.begin() + static_cast<std::ptrdiff_t>(n), less_nan_last<F>);
    return *mid;
}

// Counts and compares finite values only. With none, minval stays +infinity and maxval -infinity.
template <class F>
NoiseEstimate min_max(std::span<const F> v) {
    NoiseEstimate e;
    F minv = std::numeric_limits<F>::infinity();
    F maxv = -std::numeric_limits<F>::infinity();
    for (const F x : v) {
        if (!std::isfinite(x)) continue;
        ++e.ngood;
        if (x < minv) minv = x;
        if (x > maxv) maxv = x;
    }
    e.minval = minv;
    e.maxval = maxv;
    return e;
}

// Slides a window of nine finite pixels along each row, takes the medians of the absolute
// differences per row, then combines the row medians into the three estimates.
template <class F>
NoiseEstimate noise5(std::span<const F> v, size_t nx, size_t ny) {
    NoiseEstimate e;
    F minv = std::numeric_limits<F>::infinity();
    F maxv = -std::numeric_limits<F>::infinity();
    auto fold = [&](F x) {
        if (x < minv) minv = x;
        if (x > maxv) maxv = x;
    };
    // The division comes first so that nx * ny is multiplied only when it fits within v.size().
    const size_t total = nx != 0 && ny > v.size() / nx ? v.size() : std::min(v.size(), nx * ny);
    // Rows too short for the window are joined into one long row; if that is still under 9 pixels,
    // only the range and count are returned.
    if (nx < 9) {
        nx = total;
        ny = 1;
    }
    if (nx < 9) return min_max<F>(v.first(total));
    ny = std::min(ny, total / nx);

    std::vector<F> d2(nx), d3(nx), d5(nx);
    std::vector<double> m2, m3, m5;
    m2.reserve(ny);
    m3.reserve(ny);
    m5.reserve(ny);
    for (size_t r = 0; r < ny; ++r) {
        const F* row = v.data() + r * nx;
        F x[9];
        size_t got = 0;
        size_t ii = 0;
        for (; got < 8 && ii < nx; ++ii) {
            if (!std::isfinite(row[ii])) continue;
            x[got++] = row[ii];
            ++e.ngood;
            fold(row[ii]);
        }
        // Such a row adds no median, but its finite pixels are already counted and folded into the
        // range.
        if (got < 8) continue;
        size_t c2 = 0, c3 = 0;
        for (; ii < nx; ++ii) {
            const F x9 = row[ii];
            if (!std::isfinite(x9)) continue;
            fold(x9);
            x[8] = x9;
            const F x1 = x[0], x3 = x[2], x4 = x[3], x5 = x[4], x6 = x[5], x7 = x[6];
            // Flat stretches are left out, as their zero differences would pull the medians down.
            if (!(x5 == x6 && x6 == x7)) d2[c2++] = std::abs(x5 - x7);
            if (!(x3 == x4 && x4 == x5 && x5 == x6 && x6 == x7)) {
                // On a ramp 1..9, d3 = |10 - 3 - 7| = 0 and d5 = |30 - 12 - 28 + 1 + 9| = 0, so a
                // steady slope does not count as noise.
                d3[c3] = std::abs(F(2) * x5 - x3 - x7);
                d5[c3] = std::abs(F(6) * x5 - F(4) * x3 - F(4) * x7 + x1 + x9);
                ++c3;
            } else {
                // Flat windows are counted here and the others through c3 after the loop, so each
                // finite pixel counts once.
                ++e.ngood;
            }
            for (int k = 0; k < 8; ++k) x[k] = x[k + 1];
        }
        e.ngood += c3;
        if (c3 == 0) continue;
        if (c2 >= 2) {
            // The selection reorders the row buffers, which is harmless because the next row fills
            // them again from index 0.
            m2.push_back(quick_select<F>(d2, c2));
        } else if (c2 == 1 && c3 == 1) {
            m2.push_back(d2[0]);
        }
        if (c3 >= 2) {
            m3.push_back(quick_select<F>(d3, c3));
            m5.push_back(quick_select<F>(d5, c3));
        } else {
            m3.push_back(d3[0]);
            m5.push_back(d5[0]);
        }
    }
    e.minval = minv;
    e.maxval = maxv;
    // With no usable row the median is 0, and so is the estimate.
    e.noise2 = 1.0483579 * median_pair_f64(m2);
    e.noise3 = 0.6052697 * median_pair_f64(m3);
    e.noise5 = 0.1772048 * median_pair_f64(m5);
    return e;
}

}  // namespace

float quick_select_f32(std::span<float> values, size_t n) { return quick_select<float>(values, n); }
double quick_select_f64(std::span<double> values, size_t n) { return quick_select<double>(values, n); }

// Sorts the caller's values in place and averages the two middle ones: indexes 1 and 2 for n = 4,
// index 1 twice for n = 3. An empty span gives 0.
double median_pair_f64(std::span<double> values) {
    const size_t n = values.size();
    if (n == 0) return 0.0;
    if (n == 1) return values[0];
    std::sort(values.begin(), values.end(), less_nan_last<double>);
    return (values[(n - 1) / 2] + values[n / 2]) / 2.0;
}

NoiseEstimate noise5_f32(std::span<const float> values, size_t nx, size_t ny) { return noise5(values, nx, ny); }
NoiseEstimate noise5_f64(std::span<const double> values, size_t nx, size_t ny) { return noise5(values, nx, ny); }
NoiseEstimate min_max_f32(std::span<const float> values) { return min_max(values); }
NoiseEstimate min_max_f64(std::span<const double> values) { return min_max(values); }

}  // namespace zimage::quantize
