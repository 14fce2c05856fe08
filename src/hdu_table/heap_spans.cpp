/*
 * Turns a queue of cell descriptors into a few reads. The constructor sorts indices by heap
 * offset, validates the cells, and merges their byte ranges into spans laid end to end in one
 * buffer. fetch() fills that buffer, and bytes() looks up a cell's place in it. The queued cells
 * themselves are not reordered: lengths and places are stored by queue index, and order_
 * translates from heap order.
 */
#include "hdu_table/heap_spans.h"

#include <algorithm>
#include <numeric>

#include "common/checked.h"
#include "common/errors.h"

namespace hdu_table::read {

namespace {

std::string descriptor_text(const VarCell& c) {
    return "variable cell descriptor (nelements=" + std::to_string(c.nelem) + ", heap_offset=" +
           std::to_string(c.offset) + ")";
}

}  // namespace

HeapReader::HeapReader(const common::SharedStorage& storage, const common::SharedOffsets& offsets, uint64_t theap,
                       uint64_t data_size, std::vector<VarCell> cells, const std::vector<char>& letters)
    : storage_(storage), offsets_(offsets), theap_(theap), cells_(std::move(cells)) {
    order_.resize(cells_.size());
    std::iota(order_.begin(), order_.end(), size_t{0});
    std::stable_sort(order_.begin(), order_.end(),
                     [&](size_t a, size_t b) { return cells_[a].offset < cells_[b].offset; });
    // Must come before the casts to unsigned below, which would turn a negative value into a huge
    // one.
    for (size_t i : order_) {
        const VarCell& c = cells_[i];
        if (c.nelem < 0 || c.offset < 0) throw common::OsError(descriptor_text(c) + " has negative values");
    }
    // With no cells the storage is not opened here, and the totals stay 0.
    if (cells_.empty()) return;

    uint64_t data_start, file_len;
    {
        auto access = common::lock_file_shared(storage_);
        const common::Storage& st = common::open_storage(access);
        data_start = offsets_->ds();
        file_len = st.len();
    }
    lengths_.resize(cells_.size());
    for (size_t i : order_) {
        const VarCell& c = cells_[i];
        auto len = columns::heap_bytes_for(letters.at(c.column), static_cast<uint64_t>(c.nelem));
        if (!len) throw common::OsError(descriptor_text(c) + " reaches past the end of the heap");
        lengths_[i] = *len;
        // An empty cell skips the bounds checks, so its offset may lie anywhere.
        if (*len == 0) continue;
        auto end = common::add_u64(static_cast<uint64_t>(c.offset), *len);
        auto end_in_data = end ? common::add_u64(theap_, *end) : std::nullopt;
        if (!end_in_data || *end_in_data > data_size)
            throw common::OsError(descriptor_text(c) + " reaches past the end of the heap");
        auto end_in_file = common::add_u64(data_start, *end_in_data);
        if (!end_in_file || *end_in_file > file_len)
            throw common::OsError(descriptor_text(c) + " reaches past the end of the file");
    }

    // Disjoint spans in heap order: a cell starting within kHeapGapBytes of
    // the current span's end joins it. Every span lies inside the heap, so
    // their sum (the bytes kept) is at most the heap's size.
    place_.assign(cells_.size(), 0);
    // Cells at 0 to 100, 50 to 80 and 70000 to 70010 give two spans, because 70000 is beyond 100 +
    // 65536. The second cell lies inside the first span and is placed at 50; the third starts the
    // second span and is placed at 100, for a total of 110 bytes.
    for (size_t i : order_) {
        if (lengths_[i] == 0) continue;
        const uint64_t start = static_cast<uint64_t>(cells_[i].offset);
        const uint64_t end = start + lengths_[i];  // checked above
        if (spans_.empty() || start > common::sat_add(spans_.back().end, kHeapGapBytes)) {
            // A span's size is added only once the next one begins, because its end can still grow
            // until then. The last span is added after the loop.
            if (!spans_.empty()) total_ = common::checked_add(total_, spans_.back().end - spans_.back().start, "heap read size");
            spans_.push_back(Span{start, end, total_});
        } else {
            // A cell nested in the span ends before it, so the maximum keeps the span from
            // shrinking.
            spans_.back().end = std::max(spans_.back().end, end);
        }
        place_[i] = spans_.back().at + (start - spans_.back().start);
    }
    if (!spans_.empty()) total_ = common::checked_add(total_, spans_.back().end - spans_.back().start, "heap read size");
}

void HeapReader::fetch() {
    buf_.resize(static_cast<size_t>(total_));
    for (const Span& s : spans_) {
        // The lock is taken anew for each span, so other users of the storage can get in between
        // reads. The data start is fetched again under it.
        auto access = common::lock_file_shared(storage_);
        const common::Storage& st = common::open_storage(access);
        const uint64_t pos =
            common::checked_add(offsets_->ds(), common::checked_add(theap_, s.start, "heap offset"), "heap offset");
        st.read_exact_at(pos, std::span<uint8_t>(buf_.data() + s.at, static_cast<size_t>(s.end - s.start)));
    }
    fetched_ = true;
}

std::span<const uint8_t> HeapReader::bytes(size_t k) const {
    const size_t i = order_[k];
    // Empty cells have no place of their own in the buffer; their stored 0 must not be used.
    if (lengths_[i] == 0) return {};
    return std::span<const uint8_t>(buf_.data() + place_[i], static_cast<size_t>(lengths_[i]));
}

}  // namespace hdu_table::read
