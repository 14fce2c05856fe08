#include "header/data_resize.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/checked.h"
#include "common/errors.h"
#include "common/file_growth.h"
#include "hdu/data_size.h"
#include "header/rewrite.h"

namespace header {

namespace {

uint64_t file_length(const common::SharedStorage& storage) {
    auto access = common::lock_file(storage);
    return common::open_storage(access).len();
}

// Gives the header area the blocks `cards` need: the data unit and
// everything after it move up, this HDU's header_blocks and data_start
// follow in the same critical section. `file_len` follows the file's length.
void grow_header_area(const HeaderHandles& h, uint64_t need_blocks, common::TaintOnFailure& guard,
                      uint64_t& file_len) {
    const uint64_t reserved = h.offsets->hb();
    if (need_blocks <= reserved) return;
    const uint64_t extra = need_blocks - reserved;
    const uint64_t delta = common::checked_mul(extra, common::kBlockSize, "header growth");
    const common::OwnOffsetsUpdate own{h.offsets, extra, delta};
    file_len = common::shift_file_tail_and_update_offsets(h.files.storage, h.files.layout, h.offsets->ds(), delta,
                                                          h.files.taint, &own);
    guard.arm();
}

// Makes the extent [.., old_end) reach new_end (> old_end). `data_end` is
// where the new content ends (data_start + new size, <= new_end).
void grow_extent(const HeaderHandles& h, uint64_t old_end, uint64_t new_end, uint64_t data_end,
                 common::TaintOnFailure& guard) {
    const auto& files = h.files;
    const uint64_t file_len = file_length(files.storage);
    if (old_end < file_len) {
        common::shift_file_tail_and_update_offsets(files.storage, files.layout, old_end, new_end - old_end,
                                                   files.taint);
        guard.arm();
        common::zero_fill_range(files.storage, old_end, new_end - old_end, files.taint);
        return;
    }
    // The last HDU: writing the new padding's zeros past the end extends the
    // file in the same step (the gap in front reads as zeros until the data
    // lands), much cheaper than a separate length change. A data unit that
    // ends on a block boundary has no padding: set the length.
    auto access = common::lock_file(files.storage);
    common::Storage& st = common::open_storage(access);
    if (data_end == new_end) {
        st.set_len(new_end);  // nothing has changed if this fails
    } else {
        const std::vector<uint8_t> zeros(static_cast<size_t>(new_end - data_end));
        try {
            st.write_all_at(data_end, zeros);
        } catch (const common::OsError&) {
            // Refused outright, the file is as it was; a partial write has
            // changed its length and taints it.
            bool changed = true;
            try {
                changed = st.len() != file_len;
            } catch (const common::OsError&) {
            }
            if (changed) guard.arm();
            throw;
        }
    }
    guard.arm();
}

// Gives back [new_end, old_end) (new_end < old_end).
void shrink_extent(const HeaderHandles& h, uint64_t old_end, uint64_t new_end, common::TaintOnFailure& guard) {
    const auto& files = h.files;
    const uint64_t file_len = file_length(files.storage);
    guard.arm();
    if (old_end < file_len) {
        common::shift_file_tail_backward_and_update_offsets(files.storage, files.layout, old_end,
                                                            old_end - new_end, files.taint);
    } else if (file_len > new_end) {
        auto access = common::lock_file(files.storage);
        common::open_storage(access).set_len(new_end);
    }
}

}  // namespace

Cards resize_data_unit(const HeaderHandles& h, const MutationGuard& mutation, const DataResize& plan) {
    const auto& files = h.files;
    HeaderTransaction tx(h, mutation);
    // The next open finds every later HDU from the sizes the header
    // declares (BITPIX, NAXISn, PCOUNT, GCOUNT), so the sizes this change
    // moves the file by must be those. A damaged header that declares
    // something else (a table with GCOUNT > 1 or BITPIX 16) is refused here,
    // before anything changes: resized by the writer's own sizes, its data
    // unit would swallow or cut into the HDU after it on reopening.
    const uint64_t declared = hdu::calculate_data_size(tx.cards());
    if (declared != plan.old_size)
        throw common::ValueError("the header declares a data unit of " + std::to_string(declared) +
                                 " bytes (BITPIX, NAXISn, PCOUNT, GCOUNT), not the " + std::to_string(plan.old_size) +
                                 " bytes of its content; it cannot be resized");
    Cards next = fit_cards_to_blocks(edit_with_reserved_room(tx.cards(), plan.edit_cards), tx.reserved_blocks());
    // The same for the new cards (NAXIS = 1 on a table would leave NAXIS2
    // out of the size they declare).
    if (const uint64_t after = hdu::calculate_data_size(next); after != plan.new_size)
        throw common::ValueError("the header would declare a data unit of " + std::to_string(after) +
                                 " bytes (BITPIX, NAXISn, PCOUNT, GCOUNT), not the " + std::to_string(plan.new_size) +
                                 " bytes of its new content; it cannot be resized");
    // A data unit that another program cut short is refused here, before
    // the incomplete marks go in, as the header write would refuse it. The
    // length read for it serves the steps below until one changes it (the
    // marks are written inside the file): one query of the system per call.
    uint64_t file_len = require_data_unit_in_file(files.storage, h.offsets->ds(), declared);
    const uint64_t need_blocks = common::blocks_for_cards(next.size());
    const uint64_t old_extent = common::padded_to_block(plan.old_size, "data unit size");
    const uint64_t new_extent = common::padded_to_block(plan.new_size, "data unit size");
    const uint64_t header_growth =
        common::checked_mul(need_blocks - std::min(need_blocks, tx.reserved_blocks()), common::kBlockSize,
                            "header growth");

    // Armed at the first changed byte other than the incomplete marks: any
    // later failure taints the file (and leaves the marks in place).
    common::TaintOnFailure guard(files.taint);
    std::optional<common::InPlaceChange> change;
    const uint64_t header_start = h.offsets->hs();
    bool on_disk;
    {
        auto access = common::lock_file(files.storage);
        on_disk = !common::open_storage(access).is_memory();
    }
    // Which write ends the change. For an extension the marks keep the file
    // refused until complete() puts the primary's first card back, so the
    // header may go first (readers that look again after the commit wait
    // for the new cards while the data is written). The primary's own header
    // write is what removes its mark: there the data must go first, or a
    // file killed in between would read as the new header over old data.
    const bool header_last = on_disk && header_start == 0;
    if (header_growth > 0 || new_extent != old_extent || (on_disk && header_start != 0)) {
        const uint64_t old_end = common::checked_add(h.offsets->ds(), old_extent, "data unit end");
        const bool moves = (header_growth > 0 && h.offsets->ds() < file_len) ||
                           (new_extent != old_extent && old_end < file_len);
        const uint64_t growth = header_growth + (new_extent > old_extent ? new_extent - old_extent : 0);
        change.emplace(files.storage, header_start, growth, moves, guard, files.taint);
    } else {
        // A file that refuses writes (opened read-only) fails here, unchanged.
        auto access = common::lock_file(files.storage);
        common::probe_writable(common::open_storage(access), header_start);
    }
    // Readers key their caches on the generation and may check it around a
    // read: it rises before the first byte moves and again when the change
    // ends (as well as at the commit), so that a read overlapping any part
    // of the change can tell and read again.
    h.generation->fetch_add(1, std::memory_order_acq_rel);
    struct RaiseOnExit {
        const hdu::Generation& g;
        ~RaiseOnExit() { g->fetch_add(1, std::memory_order_acq_rel); }
    } raise_on_exit{h.generation};
    grow_header_area(h, need_blocks, guard, file_len);

    const uint64_t data_start = h.offsets->ds();
    const uint64_t old_end = common::checked_add(data_start, old_extent, "data unit end");
    const uint64_t new_end = common::checked_add(data_start, new_extent, "data unit end");
    const uint64_t data_end = common::checked_add(data_start, plan.new_size, "data unit end");
    // Padding that must read as zeros afterwards and that no write fills.
    const uint64_t clear_from = std::max(std::min(plan.old_size, plan.new_size), plan.writes_cover);
    const uint64_t clear_to = std::min(old_extent, new_extent);
    auto clear_padding = [&] {
        if (clear_from < clear_to &&
            common::zero_unless_clear(files.storage, data_start + clear_from, clear_to - clear_from, files.taint))
            guard.arm();
    };

    Cards committed;
    auto write_header = [&] {
        guard.arm();
        if (change) change->before_header_write();
        committed = tx.write_and_commit(std::move(next));
    };
    const bool grows = plan.new_size >= plan.old_size;
    if (grows) {
        // The last HDU of a file cut short inside its padding grows back to
        // its extent's end as well, before the header that declares the
        // new size is written over it.
        if (new_end > old_end || file_len < new_end)
            grow_extent(h, old_end, new_end, data_end, guard);
        clear_padding();
        if (!header_last) write_header();
    }
    if (plan.write) {
        guard.arm();
        plan.write(files.storage, data_start);
    }
    if (!grows) {
        if (new_end < old_end) shrink_extent(h, old_end, new_end, guard);
        clear_padding();
    }
    if (header_last || !grows) write_header();
    if (change) change->complete();
    guard.disarm();
    return committed;
}

}  // namespace header
