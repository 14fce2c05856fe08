/*
 * Reads the planned rows strip by strip and turns each selected field into a native value at its
 * place in the output record. process_runs drives the work: for each cell it tests for null, sets
 * the mask flag, then copies raw bytes or calls convert_ascii_cell. The slot sizes must agree with
 * ascii_field_dtype, from which the caller derives the record layout. Null cells and the unused
 * tail of a text are not written, so the output buffer must be zeroed beforehand.
 */
#include "hdu_ascii_table/read_pass.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/checked.h"
#include "common/errors.h"
#include "hdu_ascii_table/format.h"
#include "hdu_table/run_pass.h"

namespace hdu_ascii_table::read {

using columns::AsciiColumn;
using columns::AsciiScalingKind;

namespace {

// Copies bytes instead of assigning through a pointer, because a cell in a packed record may be
// unaligned.
template <class T>
void store(std::span<uint8_t> slot, T value) {
    if (slot.size() < sizeof(T)) throw common::InternalError("ASCII cell slot smaller than its value");
    std::memcpy(slot.data(), &value, sizeof(T));
}

void convert_text(const AsciiColumn& c, std::span<const uint8_t> field, std::span<uint8_t> slot, uint64_t row) {
    size_t n = field.size();
    while (n > 0 && field[n - 1] == ' ') --n;
    // Four output bytes hold one character, so the slot limits the count. Bytes beyond that limit
    // are neither copied nor checked for being ASCII.
    n = std::min<size_t>(n, slot.size() / 4);
    for (size_t i = 0; i < n; ++i) {
        if (field[i] >= 0x80) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%02X", field[i]);
            throw common::ValueError("column '" + c.name + "' row " + std::to_string(row) +
                                     ": A field contains non-ASCII byte 0x" + hex + " at position " +
                                     std::to_string(i));
        }
        // Widening the byte to a 32-bit integer gives the code unit in native byte order.
        const uint32_t code = field[i];
        std::memcpy(slot.data() + 4 * i, &code, 4);
    }
}

}  // namespace

std::string ascii_field_dtype(const AsciiColumn& c, bool scale) {
    const AsciiScalingKind kind = columns::scaling_kind(c, scale);
    switch (c.letter) {
        case 'A': return std::string("U").append(std::to_string(c.width));
        case 'I':
            return kind == AsciiScalingKind::UnsignedTrick    ? "u8"
                   : kind == AsciiScalingKind::GeneralScaling ? "f8"
                                                              : "i8";
        // A missing decimals count is taken as 0 and gives f4. E15.7 also gives f4, E20.10 gives
        // f8, and general scaling gives f8 in either case.
        case 'E': return kind == AsciiScalingKind::NoScaling && c.decimals.value_or(0) < 8 ? "f4" : "f8";
        default: return "f8";  // F (exact to its printed digits) and D
    }
}

void convert_ascii_cell(const AsciiColumn& c, AsciiScalingKind kind, std::span<const uint8_t> field,
                        std::span<uint8_t> slot, uint64_t row) {
    switch (c.letter) {
        case 'A':
            convert_text(c, field, slot, row);
            return;
        case 'I': {
            const int64_t v = format::parse_int_field(field, c.name, row);
            // Flipping the top bit equals adding 2^63 without signed overflow: a stored -2^63
            // becomes 0, and a stored 0 becomes 2^63.
            if (kind == AsciiScalingKind::UnsignedTrick) store(slot, static_cast<uint64_t>(v) ^ (uint64_t(1) << 63));
            else if (kind == AsciiScalingKind::GeneralScaling) store(slot, static_cast<double>(v) * c.tscal + c.tzero);
            else store(slot, v);
            return;
        }
        default: {
            const double v = format::parse_float_field(field, c.name, row);
            // Scaling is computed and stored as a double, matching the f8 that ascii_field_dtype
            // picks for this kind.
            if (kind == AsciiScalingKind::GeneralScaling) store(slot, v * c.tscal + c.tzero);
            else if (slot.size() == 4) store(slot, static_cast<float>(v));
            else store(slot, v);
            return;
        }
    }
}

// Compares text, not numbers: with a TNULL of "-99" the field " -99 " is null but "-099" is not.
bool is_null_field(const AsciiColumn& c, std::span<const uint8_t> field) {
    if (!c.tnull) return false;
    size_t a = 0, b = field.size();
    while (a < b && (field[a] == ' ' || field[a] == '\t')) ++a;
    while (b > a && (field[b - 1] == ' ' || field[b - 1] == '\t')) --b;
    return b - a == c.tnull->size() && std::memcmp(field.data() + a, c.tnull->data(), b - a) == 0;
}

void process_runs(const common::SharedStorage& storage, const common::HduOffsets& offsets,
                  const hdu_table::read::Plan& plan, const PassSetup& setup) {
    const uint64_t rw = setup.row_width;
    if (rw == 0 || plan.runs.empty()) return;
    const uint64_t strip = hdu_table::read::rows_per_batch(rw);
    uint64_t largest_run = 0;
    // Short runs then need only a buffer of their own size rather than a full strip.
    for (const auto& r : plan.runs) largest_run = std::max(largest_run, r.count);

    // Reads of one file share the storage lock: the pass only reads bytes
    // (and converts them into the caller's buffers), so other readers run
    // beside it while writers still wait for the whole pass.
    auto access = common::lock_file_shared(storage);
    const common::Storage& st = common::open_storage(access);
    const uint64_t data_start = offsets.ds();
    {
        // Both steps are overflow-checked, so an end that does not fit in 64 bits reaches
        // require_extent as nullopt and not as a small wrapped number.
        auto bytes = common::mul_u64(hdu_table::read::rows_end(plan), rw);
        st.require_extent(bytes ? common::add_u64(data_start, *bytes) : std::nullopt);
    }
    std::vector<uint8_t> buf(static_cast<size_t>(std::min(strip, largest_run) * rw));

    for (const auto& run : plan.runs) {
        // With a strip of 100 rows, a run of 250 is read as 100, 100 and 50.
        for (uint64_t k = 0; k < run.count; k += strip) {
            const uint64_t n = std::min(strip, run.count - k);
            const uint64_t first_row = run.start_row + k;
            const uint64_t pos = common::checked_add(
                data_start, common::checked_mul(first_row, rw, "table row offset"), "table row offset");
            st.read_exact_at(pos, std::span<uint8_t>(buf.data(), static_cast<size_t>(n * rw)));
            for (uint64_t j = 0; j < n; ++j) {
                const uint8_t* row = buf.data() + j * rw;
                // Rows arrive in file order; the position tells which output record each one
                // fills.
                const uint64_t p = run.position(k + j);
                for (const auto& t : setup.cells) {
                    const AsciiColumn& c = *t.column;
                    std::span<const uint8_t> field(row + c.tbcol, static_cast<size_t>(c.width));
                    const bool null = is_null_field(c, field);
                    // The flag is written for non-null cells too, so it is set before the skip
                    // below.
                    if (t.mask_offset) setup.mask[p * setup.mask_itemsize + *t.mask_offset] = null ? 1 : 0;
                    // A null marker need not be a number, so it must not reach the parser. The
                    // cell keeps what the buffer already held.
                    if (null) continue;
                    std::span<uint8_t> slot(setup.out + p * setup.itemsize + t.out_offset, t.out_size);
                    // The raw copy keeps trailing blanks, unlike the text conversion.
                    if (t.as_bytes) std::memcpy(slot.data(), field.data(), std::min<size_t>(field.size(), slot.size()));
                    else convert_ascii_cell(c, t.kind, field, slot, first_row + j);
                }
            }
        }
    }
}

}  // namespace hdu_ascii_table::read
