#include "hdu_table_compressed/read_py.h"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <span>

#include "common/catch_all.h"
#include "common/checked.h"
#include "common/errors.h"
#include "common/parallel_io.h"
#include "common/raw_buffer_py.h"
#include "hdu/header_pin.h"
#include "hdu_table/cell_convert.h"
#include "hdu_table/numpy_codes.h"
#include "hdu_table/numpy_types_py.h"
#include "hdu_table/row_select_py.h"
#include "hdu_table/descriptor.h"
#include "hdu_table/selection.h"
#include "hdu_table/var_cells_py.h"
#include "hdu_table_compressed/tile_decode.h"
#include "hdu_table_compressed/tile_fetch.h"
#include "lib/interpreter_lock_py.h"

namespace nb = nanobind;

namespace hdu_table_compressed {

namespace {

using common::ValueError;
using hdu_table::columns::Column;
using hdu_table::columns::ScalingKind;
namespace rd = hdu_table::read;

// Consecutive selected rows of one tile: where they start in the tile and
// where they land in the result (`positions`, or `first` onwards).
struct Piece {
    uint64_t row_in_tile;
    uint64_t count;
    const uint64_t* positions;
    uint64_t first;
};

struct TileWork {
    uint64_t tile;
    std::vector<Piece> pieces;
};

// The plan's runs cut at tile boundaries, grouped by tile (ascending).
std::vector<TileWork> tiles_of(const rd::Plan& plan, uint64_t tile_len) {
    std::vector<TileWork> out;
    for (const auto& run : plan.runs) {
        uint64_t done = 0;
        while (done < run.count) {
            const uint64_t row = run.start_row + done;
            const uint64_t tile = row / tile_len;
            const uint64_t in_tile = row % tile_len;
            const uint64_t take = std::min(run.count - done, tile_len - in_tile);
            Piece p{in_tile, take, nullptr, 0};
            if (run.first_position) p.first = *run.first_position + done;
            else p.positions = run.out_positions.data() + done;
            if (out.empty() || out.back().tile != tile) out.push_back(TileWork{tile, {}});
            out.back().pieces.push_back(p);
            done += take;
        }
    }
    return out;
}

// One variable-length cell found in the dual-descriptor blobs.
struct VarJob {
    uint64_t out_row;
    size_t sel;  // index among the selected columns
    uint64_t tile;
    uint64_t row_in_tile;
    uint64_t nelem;
    BlobRef ref;
};

void queue_var_cells(const CompressedTableMeta& m, const Column& col, zimage::CompressionAlgorithm code, size_t sel,
                     uint64_t tile, const cache::Bytes& blob, const TileWork& work, std::vector<VarJob>& jobs) {
    const uint64_t rows = m.rows_in_tile(tile);
    const uint64_t d = hdu_table::descriptor::size(*col.var_kind);
    for (const Piece& p : work.pieces) {
        for (uint64_t j = 0; j < p.count; ++j) {
            const uint64_t r = p.row_in_tile + j;
            const uint64_t out = p.positions ? p.positions[j] : p.first + j;
            // Both descriptors unsigned: a value too large for the heap or
            // the blob is refused by the bounds below.
            const uint64_t n = hdu_table::descriptor::decode(*col.var_kind, std::span(blob).subspan(r * d, d)).count;
            const auto [len, start] = hdu_table::descriptor::decode('Q', std::span(blob).subspan(rows * d + r * 16, 16));
            if (n == 0) {
                // An empty cell, whatever its stored pair says.
                jobs.push_back(VarJob{out, sel, tile, r, 0, BlobRef{}});
                continue;
            }
            const BlobRef ref{common::sat_add(m.heap_start, start), len};
            if (common::sat_add(ref.start, ref.size) > m.data_bytes)
                throw ValueError("tile " + std::to_string(tile) + " col '" + col.name + "' row " + std::to_string(r) +
                                 ": cell blob (" + std::to_string(len) + " bytes at heap offset " +
                                 std::to_string(start) + ") reaches past the heap");
            const auto elem = hdu_table::columns::bytes_per_element(col.letter);
            if (!elem || col.letter == 'X')
                throw ValueError("column '" + col.name + "': unsupported VLA inner letter '" +
                                 std::string(1, col.letter) + "'");
            const uint64_t raw = common::sat_mul(n, *elem);
            if (raw != ref.size && raw > max_decoded_bytes(code, ref.size, *elem))
                throw ValueError("tile " + std::to_string(tile) + " col '" + col.name + "' row " + std::to_string(r) +
                                 ": " + std::to_string(ref.size) + " compressed bytes cannot hold " +
                                 std::to_string(n) + " elements");
            jobs.push_back(VarJob{out, sel, tile, r, n, ref});
        }
    }
}


// Tiles decoded together: as many as the worker threads, so every thread
// has cells to decode while the memory held stays a few tiles.
constexpr size_t kWindowTiles = common::kParallelMaxThreads;

// Result rows converted together, all columns in turn: a block of the
// result small enough to stay in the second-level cache between columns.
constexpr uint64_t kBlockBytes = uint64_t{256} << 10;

// The fixed columns of one read and where their cells go.
struct FixedCells {
    const std::vector<Column>& cols;
    const std::vector<rd::CellOp>& ops;
    uint8_t* out;
    uint64_t itemsize;
};

// The decoded cells of a window of tiles, (tile, column) in row-major
// order, and the error of each cell that failed to decode.
struct Window {
    Window(size_t ncols, size_t ntiles) : decoded(ncols * ntiles), errors(ncols * ntiles) {}
    std::vector<cache::SharedBytes> decoded;
    std::vector<std::exception_ptr> errors;
};

// Rows [from, from + count) of a piece of column `i` converted into the
// result; ValueError for a non-ASCII A cell.
void convert_piece(const FixedCells& f, const CompressedTableMeta& m, size_t i, uint64_t tile,
                   const cache::Bytes& decoded, const Piece& p, uint64_t from, uint64_t count) {
    static const uint8_t kNothing = 0;
    const Column& c = f.cols[i];
    const uint64_t row = p.row_in_tile + from;
    const uint8_t* src = decoded.empty() ? &kNothing : decoded.data() + row * c.width;
    const rd::BatchTarget target{f.out, f.itemsize, p.positions ? p.positions + from : nullptr, p.first + from};
    if (auto fault = rd::convert_batch(f.ops[i], src, c.width, count, target))
        throw ValueError(rd::non_ascii_message(c.name, tile * m.tile_len + row + fault->batch_row, fault->byte,
                                               fault->position));
}

// Converts every fixed cell of a decoded window into the result, blocks of
// rows on the worker threads, every column of a block before the next
// block. False when a cell was refused (the caller goes through the window
// again in order to report the first); the result is then partly written.
bool assemble_window(const FixedCells& f, const CompressedTableMeta& m, std::span<const TileWork> tiles,
                     const Window& win) {
    const uint64_t block = std::max<uint64_t>(1, kBlockBytes / std::max<uint64_t>(f.itemsize, 1));
    struct Block {
        size_t tile;  // in the window
        const Piece* piece;
        uint64_t from, count;
    };
    std::vector<Block> blocks;
    for (size_t k = 0; k < tiles.size(); ++k)
        for (const Piece& p : tiles[k].pieces)
            for (uint64_t from = 0; from < p.count; from += block)
                blocks.push_back(Block{k, &p, from, std::min(block, p.count - from)});
    uint64_t rows = 0;
    for (const Block& b : blocks) rows += b.count;
    std::atomic<bool> refused{false};
    common::for_each_task_sized(blocks.size(), common::sat_mul(rows, f.itemsize), [&](size_t b) {
        const Block& bl = blocks[b];
        for (size_t i = 0; i < f.cols.size(); ++i) {
            if (f.cols[i].is_var()) continue;
            try {
                convert_piece(f, m, i, tiles[bl.tile].tile, *win.decoded[bl.tile * f.cols.size() + i], *bl.piece,
                              bl.from, bl.count);
            } catch (const ValueError&) {
                refused.store(true, std::memory_order_relaxed);
                return;
            }
        }
    });
    return !refused.load();
}

}  // namespace

namespace {

// One read. With `pin`, the tiles are fetched, decoded and converted with
// the interpreter lock released under a shared hold of the file's mutation
// lock (hdu/header_pin.h); a null object, with nothing read, when the
// header changed since the pin was taken.
nb::object read_compressed_table_once(const CompressedTableHDU& h, std::optional<nb::handle> rows,
                                      const std::optional<std::vector<std::string>>& names, bool scale,
                                      const hdu::HeaderPin* pin) {
    const SharedMeta meta = h.meta();
    const CompressedTableMeta& m = *meta;
    validate_layout(m, data_bytes_after_start(h));

    // Columns, each with its index in the full list.
    std::vector<Column> cols = names ? rd::resolve_columns(m.table_columns, *names) : m.table_columns;
    std::vector<size_t> full(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) {
        if (!names) {
            full[i] = i;
            continue;
        }
        // Column names are unique within a table (the parser suffixes repeats).
        for (size_t k = 0; k < m.table_columns.size(); ++k)
            if (m.table_columns[k].name == cols[i].name) {
                full[i] = k;
                break;
            }
    }
    std::vector<ScalingKind> kinds;
    std::vector<rd::FieldCode> codes;
    for (const auto& c : cols) {
        kinds.push_back(scale ? hdu_table::columns::scaling_kind(c) : ScalingKind::NoScaling);
        codes.push_back(rd::field_code_for_kind(c, kinds.back()));
    }
    nb::object dtype = rd::build_numpy_dtype_from_codes(cols, codes);
    const rd::RowSelection sel = rd::select_rows(rows, m.row_count);
    const uint64_t n = sel.count;
    if (n == 0) return rd::new_array(rd::numpy_api().zeros, {0}, dtype);

    const rd::Plan plan = rd::plan_selection(sel);
    const std::vector<TileWork> work = tiles_of(plan, m.tile_len);

    // Every descriptor the read uses, checked before the result exists.
    const uint64_t first_tile = work.front().tile;
    const uint64_t span_tiles = work.back().tile - first_tile + 1;
    const std::vector<uint8_t> desc =
        read_descriptor_rows(h.files().storage, *h.offsets(), m, first_tile, span_tiles);
    std::vector<std::vector<BlobRef>> blobs(work.size(), std::vector<BlobRef>(cols.size()));
    for (size_t t = 0; t < work.size(); ++t) {
        const uint64_t tile = work[t].tile;
        const auto row = std::span(desc).subspan((tile - first_tile) * m.descriptor_row_bytes, m.descriptor_row_bytes);
        for (size_t i = 0; i < cols.size(); ++i) blobs[t][i] = checked_blob(m, row, tile, full[i]);
    }

    // Tiles may share a blob, so the blobs' sizes alone do not bound the
    // result; a result larger than the machine's memory is refused here.
    const uint64_t itemsize = rd::dtype_itemsize(dtype);
    static const uint64_t memory = common::physical_memory_bytes();
    if (memory != 0 && common::sat_mul(n, itemsize) > memory)
        throw ValueError("compressed table read of " + std::to_string(n) + " rows needs " +
                         std::to_string(common::sat_mul(n, itemsize)) +
                         " bytes, more than this machine's memory; read fewer rows or columns");
    nb::object result = rd::new_array(rd::numpy_api().empty, {n}, dtype);
    const auto layout = rd::numpy_field_layout(dtype, cols);
    std::vector<rd::CellOp> ops(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) {
        if (cols[i].is_var()) continue;
        Column slab_col = cols[i];
        slab_col.offset = 0;  // a slab holds this column alone
        ops[i] = rd::make_cell_op(slab_col, kinds[i], layout[i].first, layout[i].second);
        ops[i].name = &cols[i].name;
    }

    TileCache& cache = *h.tile_cache();
    std::vector<VarJob> jobs;
    {
        auto buf = rd::acquire_exact(result, common::checked_mul(n, itemsize, "compressed table read size"));
        lib::ByteWorkUnlocked unlocked(pin != nullptr);
        std::optional<hdu::PinnedRead> hold;
        if (pin) {
            hold.emplace(*pin);
            if (!hold->current()) return nb::object();
        }
        const FixedCells fixed{cols, ops, buf.data(), itemsize};
        // Every (tile, column) cell of the window of tiles from w0: the
        // cached ones taken here, the rest decoded together, on the worker
        // threads when there is enough to decode. A failure is kept and met
        // again, in order, when the window is converted.
        ScratchPool scratch;
        auto fetch_window = [&](size_t w0) {
            const size_t wn = std::min(kWindowTiles, work.size() - w0);
            Window win(cols.size(), wn);
            std::vector<size_t> misses;
            uint64_t stored = 0;
            for (size_t k = 0; k < wn * cols.size(); ++k) {
                const size_t t = w0 + k / cols.size(), i = k % cols.size();
                if ((win.decoded[k] = cache.get(CacheKey{work[t].tile, full[i]}))) continue;
                misses.push_back(k);
                stored = common::sat_add(stored, blobs[t][i].size);
            }
            common::for_each_task_sized(misses.size(), stored, [&](size_t j) {
                const size_t k = misses[j];
                const size_t t = w0 + k / cols.size(), i = k % cols.size();
                try {
                    const auto lease = scratch.lease();
                    win.decoded[k] = get_or_decode_blob(cache, h.files().storage, *h.offsets(), m, work[t].tile,
                                                        full[i], blobs[t][i], &*lease);
                } catch (...) {
                    win.errors[k] = common::kept_exception();
                }
            });
            return win;
        };
        Window win = fetch_window(0);
        for (size_t w0 = 0; w0 < work.size(); w0 += kWindowTiles) {
            const size_t wn = std::min(kWindowTiles, work.size() - w0);
            const size_t w1 = w0 + kWindowTiles;
            bool clean = true;
            for (const auto& e : win.errors) clean = clean && !e;
            // The next window is fetched while this one is converted:
            // decoding keeps the processors busy, converting the memory.
            std::optional<Window> next;
            common::for_each_task(w1 < work.size() ? 2 : 1, [&](size_t task) {
                if (task == 1) next.emplace(fetch_window(w1));
                else if (clean) clean = assemble_window(fixed, m, std::span(work).subspan(w0, wn), win);
            });
            // Decoded cells are converted straight into the result; the
            // order below (tile, then column, then piece) decides which
            // fault is reported, so a window with one is gone through again
            // in that order alone.
            for (size_t k = 0; k < wn; ++k) {
                const TileWork& tw = work[w0 + k];
                for (size_t i = 0; i < cols.size(); ++i) {
                    const size_t cell = k * cols.size() + i;
                    if (win.errors[cell]) std::rethrow_exception(win.errors[cell]);
                    const Column& c = cols[i];
                    if (c.is_var()) {
                        queue_var_cells(m, c, m.zctyp_codes[full[i]], i, tw.tile, *win.decoded[cell], tw, jobs);
                        continue;
                    }
                    if (clean) continue;
                    for (const Piece& p : tw.pieces)
                        convert_piece(fixed, m, i, tw.tile, *win.decoded[cell], p, 0, p.count);
                }
            }
            if (next) win = std::move(*next);
        }
    }

    // Variable-length cells: read, decode, and set through Python.
    std::vector<nb::object> targets(cols.size());
    for (const VarJob& j : jobs) {
        const Column& c = cols[j.sel];
        const auto code = m.zctyp_codes[full[j.sel]];
        std::vector<uint8_t> bytes;
        if (j.nelem > 0) {
            bytes = read_blob(h.files().storage, *h.offsets(), j.ref, j.tile, c.name);
            const uint64_t raw = j.nelem * *hdu_table::columns::bytes_per_element(c.letter);
            if (bytes.size() != raw) bytes = decompress_vla_cell(code, bytes, c, j.nelem);
        }
        if (!targets[j.sel].is_valid()) targets[j.sel] = result[nb::str(c.name.c_str(), c.name.size())];
        targets[j.sel][nb::int_(j.out_row)] = rd::build_var_cell_value(
            c, bytes, static_cast<int64_t>(j.nelem), j.out_row, false, kinds[j.sel]);
    }
    return result;
}

}  // namespace

nb::object read_compressed_table(const CompressedTableHDU& h, std::optional<nb::handle> rows,
                                 const std::optional<std::vector<std::string>>& names, bool scale) {
    // An append on another thread moves the heap while this HDU's header
    // still describes the old layout (or the reverse); the resize raises
    // the generation before its first byte moves and after its last, so a
    // read that overlapped it is taken again. Bounded: a writer that never
    // pauses leaves the last attempt's result or error.
    // The last attempt keeps the interpreter lock throughout, as every
    // attempt once did.
    constexpr int kAttempts = 64;
    for (int attempt = 1;; ++attempt) {
        const hdu::HeaderPin pin = hdu::pin_header(h);
        const uint64_t gen = pin.seen;
        try {
            nb::object out = read_compressed_table_once(h, rows, names, scale, attempt < kAttempts ? &pin : nullptr);
            if (!out.is_valid()) continue;
            if (h.generation() == gen || attempt == kAttempts) return out;
        } catch (const common::Error&) {
            if (h.generation() == gen || attempt == kAttempts) throw;
        }
    }
}

nb::object read_compressed_column(const CompressedTableHDU& h, const std::string& name,
                                  std::optional<nb::handle> rows, bool scale) {
    const SharedMeta meta = h.meta();
    const Column& col = rd::find_column(meta->table_columns, name);
    nb::object table = read_compressed_table(h, rows, std::vector<std::string>{col.name}, scale);
    return table[nb::str(col.name.c_str(), col.name.size())];
}

}  // namespace hdu_table_compressed
