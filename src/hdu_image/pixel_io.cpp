#include "hdu_image/pixel_io.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/byteswap.h"

namespace hdu_image {

void read_selection_runs(common::Storage& storage, uint64_t data_start, const SelectionRuns& plan,
                         const std::vector<AxisSlice>& key, size_t elem, std::span<uint8_t> out) {
    const size_t run_bytes = static_cast<size_t>(plan.run_len) * elem;
    size_t pos = 0;
    for_each_run(plan, key, [&](uint64_t off) {
        storage.read_exact_at(data_start + off * elem, out.subspan(pos, run_bytes));
        pos += run_bytes;
    });
}

void write_box_strips(common::Storage& storage, uint64_t data_start, const std::vector<uint64_t>& hdu_shape,
                      const std::vector<uint64_t>& data_shape, const std::vector<uint64_t>& start,
                      const StripLayout& layout, size_t elem, std::span<const uint8_t> src, bool swap,
                      std::span<uint8_t> scratch) {
    const size_t strip_bytes = static_cast<size_t>(layout.strip_len) * elem;
    // Whole elements per scratch chunk.
    const size_t chunk = swap ? std::max<size_t>(elem, scratch.size() / elem * elem) : 0;
    for_each_strip(layout, hdu_shape, data_shape, start, [&](uint64_t hoff, uint64_t doff) {
        const uint64_t at = data_start + hoff * elem;
        auto strip = src.subspan(static_cast<size_t>(doff) * elem, strip_bytes);
        if (!swap) {
            storage.write_all_at(at, strip);
            return;
        }
        for (size_t done = 0; done < strip_bytes;) {
            size_t n = std::min(chunk, strip_bytes - done);
            std::memcpy(scratch.data(), strip.data() + done, n);
            common::byteswap_in_place(scratch.data(), n, elem);
            storage.write_all_at(at + done, scratch.first(n));
            done += n;
        }
    });
}

}  // namespace hdu_image
