#include "fits/create_hdu.h"

#include <algorithm>

#include "common/catch_all.h"
#include "common/checked.h"
#include "common/file_growth.h"
#include "header/builders.h"
#include "header/header_bytes.h"

namespace fits {

namespace {

// Cuts the file back to `length` unless disarmed (cut_back). Every byte an
// append writes lies at or after `length`, so a file that still has that
// length is unchanged (a first write refused by a read-only handle, say)
// and is left alone: no cut, no taint.
class AppendRollback {
public:
    AppendRollback(const common::SharedStorage& storage, uint64_t length, common::Taint taint)
        : storage_(storage), length_(length), taint_(std::move(taint)) {}
    ~AppendRollback() {
        if (armed_) cut_back(storage_, length_, taint_);
    }
    void disarm() { armed_ = false; }

private:
    const common::SharedStorage& storage_;
    uint64_t length_;
    common::Taint taint_;
    bool armed_ = true;
};

}  // namespace

std::vector<std::string> empty_primary_cards() {
    return {
        header::card_logical("SIMPLE", true, "file conforms to FITS standard"),
        header::card_int("BITPIX", 8, "8-bit bytes"),
        header::card_int("NAXIS", 0, "number of data axes"),
        header::card_logical("EXTEND", true, "FITS dataset may contain extensions"),
        header::pad_to_card("END"),
    };
}

uint64_t append_position(uint64_t last_data_start, uint64_t last_declared_data_size) {
    auto end = common::add_u64(last_data_start, common::sat_padded_to_block(last_declared_data_size));
    if (!end || *end == UINT64_MAX) throw common::OsError("cannot append an HDU: the file would exceed 2^64 bytes");
    return *end;
}

namespace {

// The header area of `cards` for an HDU appended at `at`: a new primary
// reads as incomplete until its real first card is written last
// (write_first_card).
std::vector<uint8_t> header_area_at(const std::vector<std::string>& cards, uint64_t at) {
    std::vector<uint8_t> area = header::serialize_header_to_disk_bytes(cards);
    if (at == 0) std::copy(common::incomplete_card().begin(), common::incomplete_card().end(), area.begin());
    return area;
}

// The steps every append shares: `header_area` written at `at`,
// `reserve_data` bytes after it reserved, then `write_unit` (given the new
// offsets) writes the data unit, all in one change under the primary's
// incomplete mark and the rollback.
common::SharedOffsets append_with(const common::SharedStorage& storage, const common::SharedLayout& layout,
                                  const common::Taint& taint, const std::vector<uint8_t>& header_area, uint64_t at,
                                  uint64_t reserve_data,
                                  const std::function<void(const common::SharedOffsets&)>& write_unit) {
    const uint64_t data_start = common::checked_add(at, header_area.size(), "new HDU header end");
    const uint64_t end = common::checked_add(data_start, reserve_data, "new HDU data end");

    uint64_t old_len;
    {
        auto a = common::lock_file(storage);
        old_len = common::open_storage(a).len();
    }
    if (layout->hdus.mutex().poisoned()) throw common::OsError(layout->hdus.mutex().poisoned_message());
    // Reserves the room and marks the primary incomplete until the new HDU
    // is whole, its data included, so that an interrupted append never
    // reads as a file with a header and no (or made-up) data. Never armed:
    // the rollback below undoes every change or taints, and the marks go
    // back with an undone append.
    const common::TaintOnFailure never_armed(taint);
    common::InPlaceChange change(storage, common::InPlaceChange::kNoHeaderRewrite,
                                 end > old_len ? end - old_len : 0, /*moves=*/false, never_armed, taint);
    {
        auto a = common::lock_file(storage);
        common::Storage& s = common::open_storage(a);
        s.note_change(std::min(old_len, at));
        if (old_len != at) s.set_len(at);  // nothing but the marks has changed if this fails
    }
    AppendRollback rollback(storage, std::min(old_len, at), taint);
    {
        auto a = common::lock_file(storage);
        common::open_storage(a).write_all_at(at, header_area);
    }
    auto offsets = common::new_offsets(at, header_area.size() / common::kBlockSize, data_start);
    write_unit(offsets);
    // A failed restore of the primary's first card undoes the append too:
    // the change's destructor tries that card once more after the cut,
    // and taints only if it fails again.
    change.complete();
    rollback.disarm();
    return offsets;
}

}  // namespace

common::SharedOffsets append_header_and_data_to_file(const common::SharedStorage& storage,
                                                     const common::SharedLayout& layout,
                                                     const common::Taint& taint,
                                                     const std::vector<std::string>& cards, uint64_t data_size,
                                                     uint64_t at, std::span<const uint8_t> data, uint8_t fill,
                                                     const NewDataWriter& write_data) {
    if (data.size() > data_size) throw common::InternalError("new HDU data larger than its data unit");
    const std::vector<uint8_t> header_area = header_area_at(cards, at);
    return append_with(storage, layout, taint, header_area, at, data_size, [&](const common::SharedOffsets& offsets) {
        const uint64_t data_start = offsets->ds();
        {
            auto a = common::lock_file(storage);
            common::Storage& s = common::open_storage(a);
            s.write_all_at(data_start, data);
            if (data_size > 0) s.set_len(data_start + data_size);
            if (fill != 0 && data_size > data.size()) {
                const uint64_t rest = data_size - data.size();
                const std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(rest, 1 << 20)), fill);
                for (uint64_t done = 0; done < rest; done += chunk.size()) {
                    const uint64_t n = std::min<uint64_t>(chunk.size(), rest - done);
                    s.write_all_at(data_start + data.size() + done,
                                   std::span<const uint8_t>(chunk.data(), static_cast<size_t>(n)));
                }
            }
        }
        if (write_data) write_data(storage, *offsets);
    });
}

common::SharedOffsets append_streamed_hdu_to_file(const common::SharedStorage& storage,
                                                  const common::SharedLayout& layout, const common::Taint& taint,
                                                  std::vector<std::string>& cards, uint64_t at, uint64_t reserve,
                                                  const StreamedDataWriter& write_data, uint64_t& data_size) {
    const std::vector<uint8_t> header_area = header_area_at(cards, at);
    return append_with(storage, layout, taint, header_area, at, reserve, [&](const common::SharedOffsets& offsets) {
        const uint64_t data_start = offsets->ds();
        const std::vector<std::string> planned = cards;
        const uint64_t size = write_data(storage, data_start, cards);
        const uint64_t padded = size == 0 ? 0 : common::padded_to_block(size, "new HDU data size");
        const uint64_t end = common::checked_add(data_start, padded, "new HDU data end");
        std::vector<uint8_t> final_area;
        if (cards != planned) {
            final_area = header_area_at(cards, at);
            if (final_area.size() != header_area.size())
                throw common::InternalError("new HDU header changed size while its data unit was written");
        }
        auto a = common::lock_file(storage);
        common::Storage& s = common::open_storage(a);
        if (padded > 0) s.set_len(end);
        s.write_all_at(at, final_area);
        data_size = size;
    });
}

void write_first_card(const common::SharedStorage& storage, const std::vector<std::string>& cards) {
    if (cards.empty()) throw common::InternalError("new primary without cards");
    std::string card = cards.front().substr(0, 80);
    card.resize(80, ' ');
    auto a = common::lock_file(storage);
    common::open_storage(a).write_all_at(
        0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(card.data()), card.size()));
}

void cut_back(const common::SharedStorage& storage, uint64_t length, const common::Taint& taint) noexcept {
    try {
        auto a = common::lock_file(storage);
        common::Storage& s = common::open_storage(a);
        if (s.len() != length) s.set_len(length);
    } catch (...) {
        common::pass_forced_unwind();
        common::set_taint(taint);
    }
}

void register_offsets(const common::SharedLayout& layout, const common::SharedOffsets& offsets) {
    layout->hdus.lock()->push_back(offsets);
}

void unregister_from(const common::SharedLayout& layout, size_t count) noexcept {
    try {
        auto hdus = layout->hdus.lock();
        if (hdus->size() > count) hdus->resize(count);
    } catch (...) {
        common::pass_forced_unwind();
    }
}

std::vector<std::string> trimmed_cards(const std::vector<std::string>& cards) {
    std::vector<std::string> out;
    out.reserve(cards.size());
    for (const auto& c : cards) {
        size_t n = c.size();
        while (n > 0 && c[n - 1] == ' ') --n;
        out.push_back(c.substr(0, n));
    }
    return out;
}

}  // namespace fits
