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
    for (size_t i : order_) {
        const VarCell& c = cells_[i];
        if (c.nelem < 0 || c.offset < 0) throw common::OsError(descriptor_text(c) + " has negative values");
    }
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
        if (*len == 0) continue;
        auto end = common::add_u64(static_cast<uint64_t>(c.offset), *len);
        auto end_in_data = end ? common::add_u64(theap_, *end) : std::nullopt;
        if (!end_in_data || *end_in_data > data_size)
            throw common::OsError(descriptor_text(c) + " reaches past the end of the heap");
        auto end_in_file = common::add_u64(data_start, *end_in_data);
        if (!end_in_file || *end_in_file > file_len)
            throw common::OsError(descriptor_text(c) + " reaches past the end of the file");
    }
}

void HeapReader::read_span(uint64_t start, uint64_t end) {
    buf_valid_ = false;
    buf_.resize(static_cast<size_t>(end - start));
    auto access = common::lock_file_shared(storage_);
    const common::Storage& st = common::open_storage(access);
    uint64_t pos = common::checked_add(offsets_->ds(), common::checked_add(theap_, start, "heap offset"), "heap offset");
    st.read_exact_at(pos, std::span<uint8_t>(buf_.data(), buf_.size()));
    buf_start_ = start;
    buf_valid_ = true;
}

std::span<const uint8_t> HeapReader::bytes(size_t k) {
    const size_t i = order_[k];
    const uint64_t len = lengths_[i];
    if (len == 0) return {};
    const uint64_t start = static_cast<uint64_t>(cells_[i].offset);
    const uint64_t end = start + len;  // checked in the constructor
    if (!(buf_valid_ && start >= buf_start_ && end <= buf_start_ + buf_.size())) {
        // A new span from this cell, taking in the following cells (in heap
        // order) while they end within kHeapSpanBytes of its start.
        uint64_t span_end = end;
        for (size_t j = k + 1; j < order_.size(); ++j) {
            const size_t q = order_[j];
            if (lengths_[q] == 0) continue;
            const uint64_t qend = static_cast<uint64_t>(cells_[q].offset) + lengths_[q];
            if (qend - start > kHeapSpanBytes) break;
            span_end = std::max(span_end, qend);
        }
        read_span(start, span_end);
    }
    return std::span<const uint8_t>(buf_.data() + (start - buf_start_), static_cast<size_t>(len));
}

}  // namespace hdu_table::read
