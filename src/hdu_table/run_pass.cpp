#include "hdu_table/run_pass.h"

#include <memory>

#include "common/checked.h"
#include "common/errors.h"
#include "common/keywords.h"
#include "hdu/data_extent.h"
#include "hdu_table/descriptor.h"

namespace hdu_table::read {

namespace {

// Stored plus converted bytes of one conversion block.
constexpr uint64_t kConvertBlockBytes = 64 * 1024;
// Stored rows read per batch: small enough that a batch is still in the
// core's own cache when it is converted, so that reads on several threads
// at once do not each send it out to memory and back.
constexpr uint64_t kBatchBytes = uint64_t{256} << 10;

}  // namespace

std::pair<int64_t, int64_t> read_descriptor(char kind, std::span<const uint8_t> b) {
    const descriptor::Descriptor d = descriptor::decode(kind, b);
    return {static_cast<int64_t>(d.count), static_cast<int64_t>(d.offset)};
}

uint64_t heap_base_in_data(const common::Cards& cards) {
    auto theap = common::parse_keyword(cards, "THEAP");
    if (theap && *theap > 0) return static_cast<uint64_t>(*theap);
    auto n1 = common::parse_keyword(cards, "NAXIS1");
    auto n2 = common::parse_keyword(cards, "NAXIS2");
    if (!n1 || !n2) return 0;
    uint64_t a = *n1 > 0 ? static_cast<uint64_t>(*n1) : 0;
    uint64_t b = *n2 > 0 ? static_cast<uint64_t>(*n2) : 0;
    return common::sat_mul(a, b);
}

uint64_t rows_per_batch(uint64_t row_width) {
    if (row_width == 0) return 1;
    return std::max<uint64_t>(1, kBatchBytes / row_width);
}

void ensure_rows_in_file(const common::SharedStorage& storage, const common::HduOffsets& offsets, uint64_t hdu_index,
                         uint64_t row_width, uint64_t rows_end) {
    auto access = common::lock_file_shared(storage);
    const common::Storage& st = common::open_storage(access);
    auto bytes = common::mul_u64(rows_end, row_width);
    const uint64_t start = offsets.ds();
    hdu::require_readable(st, hdu_index, start, bytes ? common::add_u64(start, *bytes) : std::nullopt);
}

void process_runs(const common::SharedStorage& storage, const common::HduOffsets& offsets, const Plan& plan,
                  const PassSetup& setup, std::vector<VarCell>& queue) {
    const uint64_t rw = setup.row_width;
    if (rw == 0 || plan.runs.empty()) return;
    const uint64_t batch = rows_per_batch(rw);
    const uint64_t block = std::max<uint64_t>(1, kConvertBlockBytes / std::max<uint64_t>(1, rw + setup.itemsize));
    uint64_t largest_run = 0;
    for (const auto& r : plan.runs) largest_run = std::max(largest_run, r.count);
    const uint64_t buf_rows = std::min(batch, largest_run);

    auto access = common::lock_file_shared(storage);
    const common::Storage& st = common::open_storage(access);
    const uint64_t data_start = offsets.ds();
    // The rows must lie in the file before the batch buffer is sized.
    {
        auto bytes = common::mul_u64(rows_end(plan), rw);
        st.require_extent(bytes ? common::add_u64(data_start, *bytes) : std::nullopt);
    }
    // Every byte is read before it is looked at: not zeroed first.
    const std::unique_ptr<uint8_t[]> buf(new uint8_t[static_cast<size_t>(buf_rows * rw)]);

    for (const auto& run : plan.runs) {
        for (uint64_t k = 0; k < run.count; k += batch) {
            const uint64_t n = std::min(batch, run.count - k);
            const uint64_t first_row = run.start_row + k;
            const uint64_t pos = common::checked_add(
                data_start, common::checked_mul(first_row, rw, "table row offset"), "table row offset");
            st.read_exact_at(pos, std::span<uint8_t>(buf.get(), static_cast<size_t>(n * rw)));

            const uint64_t* positions = run.first_position ? nullptr : run.out_positions.data() + k;

            // Converted in blocks small enough that a block's stored rows and
            // output records stay in cache while every column passes over it.
            for (uint64_t b = 0; b < n; b += block) {
                const uint64_t m = std::min(block, n - b);
                const uint8_t* rows = buf.get() + b * rw;
                BatchTarget target{setup.out, setup.itemsize, nullptr, 0};
                if (!positions) target.first = *run.first_position + k + b;
                else if (positions_consecutive(positions + b, m)) target.first = positions[b];
                else target.positions = positions + b;

                // A non-ASCII text cell ends the read with the first such cell
                // in row order: once a column has failed at block row r, later
                // columns only look at rows < r.
                uint64_t limit = m;
                const CellOp* failed_op = nullptr;
                TextFault fault{};
                for (const auto& op : setup.ops) {
                    if (auto f = convert_batch(op, rows, rw, limit, target)) {
                        fault = *f;
                        failed_op = &op;
                        limit = f->batch_row;
                    }
                }
                if (failed_op)
                    throw common::ValueError(non_ascii_message(*failed_op->name, first_row + b + fault.batch_row,
                                                               fault.byte, fault.position));
                for (const auto& mo : setup.masks)
                    mask_batch(mo, rows, rw, m, setup.mask, setup.mask_itemsize, target);
            }

            if (!setup.vars.empty()) {
                for (uint64_t j = 0; j < n; ++j) {
                    const uint8_t* row = buf.get() + j * rw;
                    for (const auto& v : setup.vars) {
                        auto [nelem, off] =
                            read_descriptor(v.kind, std::span<const uint8_t>(row + v.src_offset, descriptor::size(v.kind)));
                        queue.push_back(VarCell{run.position(k + j), v.column, nelem, off});
                    }
                }
            }
        }
    }
}

}  // namespace hdu_table::read
