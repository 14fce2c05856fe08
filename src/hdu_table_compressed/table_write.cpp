/*
 * Replaces, appends to, assigns into and repacks the rows of a tile-compressed table in a file,
 * and builds the data unit of a new table in memory. The operations on a file share one path: take
 * the mutation lock, re-read the header with current_table, build the new descriptor table and
 * heap blobs in memory, then pass both to run_resize, which updates the cards and writes the
 * bytes. Lock, check and encode come in that order, so that refused input leaves the file as it
 * was. Append and assign put new blobs after the end of the old heap and leave replaced ones
 * behind as unused bytes; repack builds the heap again from the blobs still referenced.
 */
#include "hdu_table_compressed/table_write.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <string>

#include "common/catch_all.h"
#include "common/checked.h"
#include "common/endian.h"
#include "common/errors.h"
#include "common/keywords.h"
#include "common/parallel_io.h"
#include "common/text.h"
#include "hdu/data_size.h"
#include "hdu_table/descriptor.h"
#include "hdu_table/row_writer.h"
#include "hdu_table_compressed/tile_decode.h"
#include "hdu_table_compressed/tile_encode.h"
#include "hdu_table_compressed/tile_fetch.h"
#include "header/builders.h"
#include "header/cards.h"
#include "header/data_resize.h"
#include "header/rewrite.h"
#include "header/transaction.h"
#include "header/values.h"

namespace hdu_table_compressed {

namespace {

using common::ValueError;
using hdu_table::columns::Column;
namespace desc = hdu_table::descriptor;

// Rewrites a card that has to be there already; a missing one throws, unlike ZPCOUNT below, which
// is inserted when absent.
void set_int_card(common::Cards& cards, const char* op, const char* key, uint64_t value, const char* comment) {
    auto at = header::find_card_for_key(cards, key);
    if (!at) throw ValueError(std::string(op) + ": header missing required keyword " + key);
    cards[at->index] = common::strip_trailing_blanks(header::card_uint(key, value, comment));
}

// ZPCOUNT = value, replacing the card or inserted before END.
void set_zpcount_in_cards(common::Cards& cards, uint64_t value) {
    // Built before the lookup because both branches use it: the replacement and the insertion.
    std::string card = common::strip_trailing_blanks(
        header::card_uint("ZPCOUNT", value, "original heap size (0 for fixed-only tables)"));
    if (auto m = header::find_card_for_key(cards, "ZPCOUNT")) {
        cards[m->index] = std::move(card);
        return;
    }
    // The clamp keeps the insert position inside the vector; at cards.size() the card is simply
    // appended.
    const size_t at = std::min(header::end_card_index(cards), cards.size());
    cards.insert(cards.begin() + static_cast<std::ptrdiff_t>(at), std::move(card));
}

// append_compressed_rows asks this to decide whether ZPCOUNT is updated; without variable-length
// columns an append leaves that card alone.
bool any_var(const std::vector<Column>& cols) {
    for (const auto& c : cols)
        if (c.is_var()) return true;
    return false;
}

// `c` is the column's index in the table, also in assign_compressed_rows, where the values
// themselves are indexed by target position. With no config list, or one too short for `c`, the
// encoder is called without a level.
std::optional<uint32_t> level_of(const std::optional<ConfigList>& configs, size_t c) {
    if (!configs || c >= configs->size()) return std::nullopt;
    return (*configs)[c].gzip_level();
}

// The table as it stands under the mutation lock, checked to be one the
// prepared rows fit and the writers can lay out.
struct Current {
    // Parsed again under the lock, so tile length, codecs and row count are those in force at the
    // time of the write.
    CompressedTableMeta meta;
    uint64_t table_bytes = 0;  // NAXIS1 x NAXIS2
    uint64_t old_size = 0;     // table_bytes + PCOUNT
    // Size of the original heap as the header declares it. Append and assign number the original
    // offsets of their new cells from here on.
    uint64_t zpcount = 0;
    // True when a positive THEAP card equal to table_bytes is present. An append lengthens the
    // descriptor table and then has to move the card's value along.
    bool has_theap = false;
};

// `columns`: the schema the caller's rows were encoded against (nullptr:
// none, the table is taken as it is).
Current current_table(const CompressedTableHDU& hdu, const std::vector<Column>* columns, const char* op) {
    // Callers hold the mutation lock here. Their rows were encoded before it was taken, so another
    // write may have changed the header meanwhile; that is why it is parsed afresh and compared
    // with `columns`.
    common::check_not_tainted(hdu.files().taint);
    Current cur;
    cur.meta = parse_compressed_table_meta(hdu.header_snapshot());
    const CompressedTableMeta& m = cur.meta;
    if (columns && !same_columns(m.table_columns, *columns))
        throw common::RuntimeError(std::string(op) +
                                   ": the table header changed while the data was being prepared; nothing was "
                                   "written, retry the call");
    // Has to come before the product table_bytes below, which relies on the bounds checked here.
    validate_layout(m, data_bytes_after_start(hdu));
    // The data unit the file's layout holds must be the descriptor table
    // and the heap (BITPIX 8, GCOUNT 1, two axes), or a resize would move
    // the wrong extent.
    if (const uint64_t declared = hdu::calculate_data_size(m.header_cards); declared != m.data_bytes)
        throw ValueError(std::string(op) + ": the header declares a data unit of " + std::to_string(declared) +
                         " bytes, not the " + std::to_string(m.data_bytes) +
                         " bytes of its descriptor table and heap (BITPIX 8, NAXIS 2, GCOUNT 1); it cannot be "
                         "written");
    cur.table_bytes = m.descriptor_row_bytes * m.tile_count;  // bounded by the file (validate_layout)
    cur.old_size = m.data_bytes;
    // The heap follows the descriptor table: a table placing it elsewhere
    // (THEAP) is not laid out by these writers.
    if (auto theap = common::parse_keyword(m.header_cards, "THEAP"); theap && *theap > 0) {
        // A THEAP of 0 or less counts as absent. With 32-byte descriptor rows and 10 tiles the
        // table ends at 320, so THEAP = 320 passes and THEAP = 352 is refused.
        if (static_cast<uint64_t>(*theap) != cur.table_bytes)
            throw ValueError(std::string(op) + ": file has non-default THEAP=" + std::to_string(*theap) +
                             " (main rows end at " + std::to_string(cur.table_bytes) +
                             "); tables whose heap does not follow the descriptor table cannot be written");
        cur.has_theap = true;
    }
    cur.zpcount = common::parse_count_keyword(m.header_cards, "ZPCOUNT");
    return cur;
}

// Offsets in the original (uncompressed) heap of the new variable-length
// cells: row by row, the variable-length columns in column order within a
// row, packed from `start`. Returns the end offset.
uint64_t plan_original_heap(const EncodedRows& rows, const std::vector<Column>& cols, uint64_t start,
                            std::vector<std::vector<uint64_t>>& offsets) {
    // Indexed [column][input row]; the entry of a fixed-width column stays an empty vector and
    // must not be indexed.
    offsets.assign(cols.size(), {});
    for (size_t c = 0; c < cols.size(); ++c)
        if (cols[c].is_var()) offsets[c].resize(static_cast<size_t>(rows.rows));
    // With start = 100, two variable-length columns, cells of 8 and 4 bytes in row 0 and of 0 and
    // 12 bytes in row 1, the offsets are 100 and 112 for the first column, 108 and 112 for the
    // second, and the end is 124. An empty cell takes up no room and shares its offset with the
    // next cell.
    uint64_t cur = start;
    for (uint64_t r = 0; r < rows.rows; ++r)
        for (size_t c = 0; c < cols.size(); ++c) {
            if (!cols[c].is_var()) continue;
            offsets[c][r] = cur;
            auto next = common::add_u64(cur, rows.cell(c, r).size());
            // The end offset becomes ZPCOUNT, a signed header integer, so INT64_MAX is the limit,
            // not the range of uint64_t.
            if (!next || *next > static_cast<uint64_t>(INT64_MAX)) throw ValueError("heap size overflow");
            cur = *next;
        }
    return cur;
}

// The original descriptor of new row `r` of variable-length column `c`
// appended to `out`; P values from 2^31 up are refused (heap_format='Q').
void append_original_descriptor(std::vector<uint8_t>& out, const Column& col, const EncodedRows& rows, size_t c,
                                uint64_t r, const std::vector<std::vector<uint64_t>>& offsets) {
    // Requires a variable-length column: var_kind is dereferenced without a test, and the callers
    // check is_var() first.
    const char kind = *col.var_kind;
    const size_t at = out.size();
    // The buffer grows first, so that encode writes into the new tail. Calls for successive rows
    // therefore leave the descriptors packed in row order.
    out.resize(at + desc::size(kind));
    desc::encode(kind, rows.columns[c].counts[r], offsets[c][r], std::span(out).subspan(at));
}

// Records where the blob of (tile, c) lies in the descriptor table.
void record(std::vector<uint8_t>& table, const CompressedTableMeta& m, uint64_t tile, size_t c, BlobPlace p) {
    // Changes the table in memory, not the file. The descriptor written here has the kind of the
    // compressed column (d.kind), which is separate from the original column's var_kind. With
    // 32-byte rows and a column at offset 16, tile 3 is recorded at byte 3 * 32 + 16 = 112.
    const DescriptorColumn& d = m.descriptors[c];
    desc::encode(d.kind, p.length, p.offset,
                 std::span(table).subspan(tile * m.descriptor_row_bytes + d.offset, d.size()));
}

// New tiles [first_tile, first_tile + count): tile t holds input rows
// [first_row(t), first_row(t) + rows_in(t)).
struct NewTiles {
    // Tile numbers are those of the whole table, also as arguments of the two functions below;
    // they do not restart at 0 for the new tiles.
    uint64_t first_tile = 0;
    uint64_t count = 0;
    // Both functions are called from the worker threads in encode_fixed_blobs, so they must not
    // change shared state.
    std::function<uint64_t(uint64_t)> first_row;
    std::function<uint64_t(uint64_t)> rows_in;
};

// The fixed-width blobs of new tiles, every (tile, column) cell compressed
// on the worker threads (common/parallel_io.h) before any is placed. A
// cell whose codec failed keeps its error, raised when the tiles are
// placed in order, so the error is the one a single pass meets first and
// the heap is the one it builds.
struct FixedBlobs {
    size_t ncols = 0;
    uint64_t first_tile = 0;
    // The slot of a variable-length column stays empty; place_new_tile builds those blobs itself.
    std::vector<std::vector<uint8_t>> blobs;  // (tile, column), row-major
    std::vector<std::exception_ptr> errors;

    // The blob of (tile, c), moved out; the codec's error when it failed.
    std::vector<uint8_t> take(uint64_t tile, size_t c) {
        // `tile` is the table's tile number, shifted here to the first slot. A slot can be taken
        // once: the move leaves it empty, which a second call would return as a blob of no bytes.
        const size_t k = static_cast<size_t>(tile - first_tile) * ncols + c;
        if (errors[k]) std::rethrow_exception(errors[k]);
        return std::move(blobs[k]);
    }
};

// Column indices by the time their cells take to compress, longest first:
// bytes per row, GZIP (a match search per byte) before RICE_1 (a pass of
// bit packing).
std::vector<size_t> costliest_first(const std::vector<Column>& cols,
                                    const std::vector<zimage::CompressionAlgorithm>& codes) {
    // An 8-byte GZIP column costs 8 * 4 = 32 and goes before a 20-byte RICE_1 column, which costs
    // 20. Variable-length columns cost 0 and so never go before a fixed-width column of positive
    // width; their tasks return at once.
    auto cost = [&](size_t c) {
        if (cols[c].is_var()) return uint64_t{0};
        const uint64_t per_byte = codes[c] == zimage::CompressionAlgorithm::RICE_1 ? 1 : 4;
        return common::sat_mul(cols[c].width, per_byte);
    };
    std::vector<size_t> order(cols.size());
    for (size_t c = 0; c < order.size(); ++c) order[c] = c;
    // Stable, so columns of equal cost stay in table order. The saturating product above keeps a
    // huge width from wrapping round to a small cost.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cost(a) > cost(b); });
    return order;
}

// Compresses the fixed-width cells of the given tiles in parallel and places nothing. `rows` must
// hold one entry per table column in table order, because rows.columns is indexed with the table's
// column number.
FixedBlobs encode_fixed_blobs(const CompressedTableMeta& m, const EncodedRows& rows, const NewTiles& tiles,
                              const std::optional<ConfigList>& configs) {
    const auto& cols = m.table_columns;
    FixedBlobs out;
    out.ncols = cols.size();
    out.first_tile = tiles.first_tile;
    const size_t cells = static_cast<size_t>(common::checked_mul(tiles.count, cols.size(), "compressed table tiles"));
    out.blobs.resize(cells);
    out.errors.resize(cells);
    // Bytes of fixed-width input, passed to for_each_task_sized as the size of the job. In an
    // append it also counts the rows merged into the old last tile, so it can be somewhat more
    // than these tiles hold.
    uint64_t input = 0;
    for (size_t c = 0; c < cols.size(); ++c)
        if (!cols[c].is_var()) input = common::sat_add(input, cols[c].width);
    input = common::sat_mul(input, tiles.count == 0 ? 0 : rows.rows);
    // The cells are claimed costliest column first (all its tiles), so that
    // no large cell starts last while the other threads run out of work;
    // each keeps its own slot, so the heap and the first error are still
    // those of a pass in order.
    const std::vector<size_t> column_order = costliest_first(cols, m.zctyp_codes);
    common::for_each_task_sized(cells, input, [&](size_t task) {
        // Tasks run through the tiles of one column before the next. With 3 new tiles, 2 columns
        // and the order {1, 0}, task 4 is column order[4 / 3] = 0 and the tile at 4 % 3 = 1,
        // stored in slot 1 * 2 + 0 = 2. Without new tiles there are no tasks, so the division by
        // tiles.count is not reached.
        const size_t c = column_order[task / static_cast<size_t>(tiles.count)];
        const uint64_t t = tiles.first_tile + task % tiles.count;
        const size_t k = static_cast<size_t>(t - tiles.first_tile) * cols.size() + c;
        const Column& col = cols[c];
        if (col.is_var()) return;
        try {
            const uint64_t first = tiles.first_row(t), n = tiles.rows_in(t);
            // Fixed-width input is one block per column with its rows back to back, so a tile's
            // share is a contiguous slice and needs no copy.
            const auto slab = std::span(rows.columns[c].bytes).subspan(first * col.width, n * col.width);
            const SlabShape shape = slab_shape(col, n);
            out.blobs[k] = encode_table_column_slab(m.zctyp_codes[c], slab, shape.count, shape.elem_size,
                                                    level_of(configs, c));
        } catch (...) {
            // Each task writes to its own slot of `blobs` and `errors`, which were sized before
            // the threads started, so no lock is needed here.
            out.errors[k] = common::kept_exception();
        }
    }, common::kParallelMaxEncodeThreads);
    return out;
}

// Places input rows [first, first + n) of every column as tile `tile`, the
// fixed-width blobs taken from `fixed`.
void place_new_tile(const CompressedTableMeta& m, const EncodedRows& rows, uint64_t tile, uint64_t first,
                    uint64_t n, const std::vector<std::vector<uint64_t>>& offsets,
                    const std::optional<ConfigList>& configs, FixedBlobs& fixed, std::vector<uint8_t>& table,
                    HeapBuilder& heap) {
    // `tile` numbers the table's tiles while `first` and `n` count input rows; in an append the
    // two do not start together. Variable-length columns are compressed here, on the calling
    // thread, as their blobs depend on heap offsets handed out in order.
    const auto& cols = m.table_columns;
    for (size_t c = 0; c < cols.size(); ++c) {
        const Column& col = cols[c];
        BlobPlace p;
        if (!col.is_var()) {
            std::vector<uint8_t> blob = fixed.take(tile, c);
            // Read before the move below, which empties the blob.
            const uint64_t len = blob.size();
            p = BlobPlace{len, heap.place(std::move(blob))};
        } else {
            // `originals` and `cells` run in parallel, one entry per row of the tile: the
            // descriptor into the uncompressed heap, and the cell's bytes.
            std::vector<uint8_t> originals;
            std::vector<VarCell> cells;
            for (uint64_t r = first; r < first + n; ++r) {
                append_original_descriptor(originals, col, rows, c, r, offsets);
                // The last field is false for a cell given as raw bytes; append_compressed_rows
                // passes true for cells it takes over as they are stored.
                cells.push_back(VarCell{rows.cell(c, r), rows.columns[c].counts[r], false});
            }
            p = place_var_tile(col, m.zctyp_codes[c], level_of(configs, c), originals, cells, heap);
        }
        record(table, m, tile, c, p);
    }
}

// Writes the heap pieces (from heap offset `base` on, back to back) and the
// descriptor table, each under one hold of the storage lock.
void write_pieces(const common::SharedStorage& storage, uint64_t heap_at, const HeapBuilder& heap,
                  uint64_t table_at, const std::vector<uint8_t>& table, const char* op) {
    // The lock is held until the function returns, over the heap and the table together. `heap_at`
    // is the file position of heap offset 0, not of the first piece: in an append or assign the
    // first piece lies beyond it by the size of the old heap.
    auto access = common::lock_file(storage);
    common::Storage& st = common::open_storage(access);
    try {
        // Heap bytes go out before the descriptors that point to them. The error is rethrown with
        // the operation and the stage, so that a user can tell a failed heap write from a failed
        // table write.
        for (const auto& piece : heap.pieces) st.write_all_at(heap_at + piece.offset, piece.bytes);
    } catch (const common::OsError& e) {
        throw common::OsError(std::string(op) + ": heap write failed: " + e.what());
    }
    try {
        if (!table.empty()) st.write_all_at(table_at, table);
    } catch (const common::OsError& e) {
        throw common::OsError(std::string(op) + ": descriptor-table write failed: " + e.what());
    }
}

// A descriptor column's TFORMn may declare the longest blob, as in
// '1QB(165)' (fpack writes one); new blobs may be longer, so the
// declaration, which is optional, goes: '1QB'.
void drop_blob_length_declarations(common::Cards& cards) {
    // A missing TFIELDS gives 0 and no pass of the loop. The upper clamp is the FITS limit of 999
    // columns, which bounds the loop whatever the header says.
    const int64_t tfields = std::clamp<int64_t>(common::parse_keyword(cards, "TFIELDS").value_or(0), 0, 999);
    for (int64_t n = 1; n <= tfields; ++n) {
        const std::string key = "TFORM" + std::to_string(n);
        const auto at = header::find_card_for_key(cards, key);
        if (!at) continue;
        const auto [value, comment] = header::split_value_comment(at->field);
        if (!header::is_quoted(value)) continue;
        const std::string form = header::extract_fits_string(value);
        const size_t paren = form.find('(');
        if (paren == std::string::npos) continue;
        // Everything from the parenthesis on is cut and the card's comment kept. Cards without a
        // parenthesis, or whose value is not a quoted string, were skipped above and stay as they
        // are.
        cards[at->index] =
            common::strip_trailing_blanks(header::card_string(key, form.substr(0, paren), std::string(comment)));
    }
}

// The last step of the writers that change a file. The caller must already hold `mutation` and
// have its blobs ready: `edit` adjusts the cards and `write` puts the bytes down, given the file
// position where the data unit starts.
void run_resize(const CompressedTableHDU& hdu, const header::MutationGuard& mutation, uint64_t old_size,
                uint64_t new_size, std::function<void(common::Cards&)> edit,
                std::function<void(const common::SharedStorage&, uint64_t)> write) {
    // Called for its check on the size rounded up to a whole block, before anything changes; the
    // rounded size itself is not used.
    common::padded_to_block(new_size, "compressed table size");
    header::DataResize plan;
    plan.old_size = old_size;
    plan.new_size = new_size;
    plan.writes_cover = new_size;
    // Wrapped round the caller's edit so that no writer can forget the TFORMn declarations, which
    // a longer blob would make untrue.
    plan.edit_cards = [edit = std::move(edit)](common::Cards& cards) {
        edit(cards);
        drop_blob_length_declarations(cards);
    };
    plan.write = std::move(write);
    // Cleared from a destructor, so that it also happens when the resize throws part-way: cached
    // tiles might no longer match the file then either.
    struct ClearCache {
        const CompressedTableHDU& h;
        ~ClearCache() { h.tile_cache()->clear(); }
    } clear{hdu};
    header::resize_data_unit(header::HeaderHandles::of(hdu), mutation, plan);
}

}  // namespace

// Compares what the encoded bytes depend on, scaling and null value included: rows encoded with
// another TZERO would be stored as wrong numbers. Tile length and codecs are left out because
// tiles are cut and compressed later, from the header read under the lock.
bool same_columns(const std::vector<Column>& a, const std::vector<Column>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const Column& x = a[i];
        const Column& y = b[i];
        if (x.name != y.name || x.letter != y.letter || x.repeat != y.repeat || x.width != y.width ||
            x.var_kind != y.var_kind || x.dims != y.dims || x.tscal != y.tscal || x.tzero != y.tzero ||
            x.tnull != y.tnull)
            return false;
    }
    return true;
}

namespace {

// Every row of a table laid out as `m` encoded from heap offset 0: the
// descriptor table, the heap, and the original heap's size (ZPCOUNT).
struct WholeTable {
    std::vector<uint8_t> table;
    HeapBuilder heap;
    uint64_t zpcount = 0;
};

// rows.rows must equal m.row_count, which both callers check first: the tile bounds come from `m`
// and are used to slice the input. Fixed-width blobs are compressed in parallel, then all blobs
// are placed by tile and column.
WholeTable encode_whole_table(const CompressedTableMeta& m, uint64_t table_bytes, const EncodedRows& rows,
                              const std::optional<ConfigList>& configs) {
    WholeTable w;
    std::vector<std::vector<uint64_t>> offsets;
    w.zpcount = plan_original_heap(rows, m.table_columns, 0, offsets);
    w.table.resize(static_cast<size_t>(table_bytes));
    // A table without columns has nothing to place and keeps its zero-filled descriptor bytes and
    // an empty heap.
    if (m.table_columns.empty()) return w;
    // Here input row and table row are the same, so tile t starts at t * tile_len; the last tile
    // may hold fewer rows.
    const NewTiles tiles{0, m.tile_count, [&](uint64_t t) { return t * m.tile_len; },
                         [&](uint64_t t) { return m.rows_in_tile(t); }};
    FixedBlobs fixed = encode_fixed_blobs(m, rows, tiles, configs);
    for (uint64_t t = 0; t < m.tile_count; ++t)
        place_new_tile(m, rows, t, tiles.first_row(t), tiles.rows_in(t), offsets, configs, fixed, w.table, w.heap);
    return w;
}

// PCOUNT is the size of the compressed heap, ZPCOUNT that of the original one. ZPCOUNT is written
// for fixed-only tables too, where the plan starts and ends at 0.
void set_whole_table_cards(common::Cards& cards, const WholeTable& w) {
    hdu_table::write_fixed::set_pcount_in_cards(cards, w.heap.cursor);
    set_zpcount_in_cards(cards, w.zpcount);
}

}  // namespace

// Replaces the content of the whole table and keeps its row count, so the tiles and the descriptor
// table keep their size and just the heap may grow or shrink.
void write_compressed_rows(const CompressedTableHDU& hdu, const std::vector<Column>& columns, const EncodedRows& rows,
                           const std::optional<ConfigList>& configs) {
    constexpr const char* op = "compressed table write";
    header::MutationGuard mutation = header::lock_mutation(hdu.files());
    const Current cur = current_table(hdu, &columns, op);
    const CompressedTableMeta& m = cur.meta;
    // A check of its own, because same_columns compares the columns and not the number of rows.
    if (rows.rows != m.row_count)
        throw common::RuntimeError(std::string(op) + ": the table now has " + std::to_string(m.row_count) +
                                   " rows, the data " + std::to_string(rows.rows) + "; nothing was written");
    const WholeTable w = encode_whole_table(m, cur.table_bytes, rows, configs);
    const uint64_t new_size = common::checked_add(cur.table_bytes, w.heap.cursor, "compressed table size");
    run_resize(
        hdu, mutation, cur.old_size, new_size, [&](common::Cards& cards) { set_whole_table_cards(cards, w); },
        [&](const common::SharedStorage& storage, uint64_t ds) {
            write_pieces(storage, ds + cur.table_bytes, w.heap, ds, w.table, op);
        });
}

// Works on no file and takes no lock: the cards describe the table, and its data unit is returned.
// `cards` is changed at the very end, when the heap sizes for PCOUNT and ZPCOUNT are known, so an
// error before that leaves it untouched.
std::vector<uint8_t> encode_new_table(common::Cards& cards, const std::vector<Column>& columns,
                                      const EncodedRows& rows, const std::optional<ConfigList>& configs) {
    common::Cards trimmed;
    trimmed.reserve(cards.size());
    for (const auto& c : cards) trimmed.push_back(common::strip_trailing_blanks(c));
    const CompressedTableMeta m = parse_compressed_table_meta(trimmed);
    // An InternalError, since here the program built both the header and the rows, and a mismatch
    // is not the user's doing.
    if (!same_columns(m.table_columns, columns) || rows.rows != m.row_count)
        throw common::InternalError("new compressed table: the rows do not fit its header");
    const uint64_t table_bytes =
        common::checked_mul(m.descriptor_row_bytes, m.tile_count, "compressed table size");
    const WholeTable w = encode_whole_table(m, table_bytes, rows, configs);
    const uint64_t size = common::checked_add(table_bytes, w.heap.cursor, "compressed table size");
    common::padded_to_block(size, "compressed table size");
    // The pieces lie back to back from heap offset 0: appended in order,
    // without zeroing the whole data unit first.
    std::vector<uint8_t> data;
    data.reserve(static_cast<size_t>(size));
    data.insert(data.end(), w.table.begin(), w.table.end());
    for (const auto& piece : w.heap.pieces) {
        // Puts the end of the data exactly at the piece's offset; for pieces that lie back to back
        // this changes nothing.
        data.resize(static_cast<size_t>(table_bytes + piece.offset));
        data.insert(data.end(), piece.bytes.begin(), piece.bytes.end());
    }
    // The result ends with the heap and is not filled up to a whole block; the padded size above
    // was only checked.
    data.resize(static_cast<size_t>(size));
    set_whole_table_cards(cards, w);
    return data;
}

// Fills up a partial last tile with the first new rows, then adds tiles for the rest. Other old
// tiles are not decoded: blob offsets count from the start of the heap, so they stay right when
// the longer descriptor table pushes the heap up.
void append_compressed_rows(const CompressedTableHDU& hdu, const std::vector<Column>& columns,
                            const EncodedRows& rows, const std::optional<ConfigList>& configs) {
    constexpr const char* op = "compressed table append";
    if (rows.rows == 0) return;
    header::MutationGuard mutation = header::lock_mutation(hdu.files());
    const Current cur = current_table(hdu, &columns, op);
    const CompressedTableMeta& m = cur.meta;
    const auto& cols = m.table_columns;
    const uint64_t z = m.tile_len;
    // `z` divides below, so 0 has to be refused first.
    if (z == 0) throw ValueError(std::string(op) + ": the table has no positive ZTILELEN");
    // Looked up here because the cards are not edited until the resize, and a missing one should
    // be reported before any tile is compressed.
    if (!header::find_card_for_key(m.header_cards, "NAXIS2"))
        throw ValueError(std::string(op) + ": header missing required keyword NAXIS2");
    if (!header::find_card_for_key(m.header_cards, "ZNAXIS2"))
        throw ValueError(std::string(op) + ": header missing required keyword ZNAXIS2");
    const uint64_t n = rows.rows;
    const uint64_t total = common::checked_add(m.row_count, n, "table row count");
    if (total > static_cast<uint64_t>(INT64_MAX))
        throw ValueError(std::string(op) + ": " + std::to_string(total) + " rows do not fit a header integer");
    // Rounded up. With 25 rows in tiles of 10 and 18 rows to add, total is 43 and new_tiles is 5.
    const uint64_t new_tiles = total / z + (total % z != 0);
    // Rows in the last tile: 25 - 2 * 10 = 5 in that example.
    const uint64_t last_rows = m.tile_count == 0 ? 0 : m.row_count - (m.tile_count - 1) * z;
    // New rows that still fit the last tile: min(10 - 5, 18) = 5. It is 0 for an empty table and
    // when the last tile is full, and at most n when few rows are added.
    const uint64_t merge = (m.tile_count == 0 || z <= last_rows) ? 0 : std::min(z - last_rows, n);
    const uint64_t new_table_bytes = common::checked_mul(new_tiles, m.descriptor_row_bytes, "descriptor table size");

    std::vector<std::vector<uint64_t>> offsets;
    // Numbered from the old ZPCOUNT on, so the original descriptors of existing rows stay valid
    // unchanged.
    const uint64_t zpcount = plan_original_heap(rows, cols, cur.zpcount, offsets);

    // The existing descriptor table is the front of the new one.
    std::vector<uint8_t> table(static_cast<size_t>(new_table_bytes));
    if (m.tile_count > 0) {
        const auto old = read_descriptor_rows(hdu.files().storage, *hdu.offsets(), m, 0, m.tile_count);
        std::copy(old.begin(), old.end(), table.begin());
    }
    HeapBuilder heap;
    // New blobs start at the end of the old heap. The old blobs of a merged tile stay in the file,
    // no longer referenced, until a repack.
    heap.cursor = m.heap_bytes;
    if (merge > 0) {
        // The partial last tile: its rows decoded (fixed columns) or kept as
        // stored (variable-length cells), the first `merge` new rows added.
        const uint64_t p = m.tile_count - 1;
        const auto row = std::span(table).subspan(p * m.descriptor_row_bytes, m.descriptor_row_bytes);
        std::vector<BlobRef> refs;
        // The references of all columns are checked before the first blob is read, so a bad
        // descriptor is reported before any decoding.
        for (size_t c = 0; c < cols.size(); ++c) refs.push_back(checked_blob(m, row, p, c));
        for (size_t c = 0; c < cols.size(); ++c) {
            const Column& col = cols[c];
            BlobPlace place;
            if (!col.is_var()) {
                // The stored tile has last_rows rows, but is compressed again with last_rows +
                // merge; using one count for both would misread the blob or lose rows.
                std::vector<uint8_t> slab = decompress_column_slab(
                    m.zctyp_codes[c], read_blob(hdu.files().storage, *hdu.offsets(), refs[c], p, col.name), col,
                    last_rows);
                const auto add = std::span(rows.columns[c].bytes).subspan(0, merge * col.width);
                slab.insert(slab.end(), add.begin(), add.end());
                place = place_fixed_tile(col, m.zctyp_codes[c], level_of(configs, c), slab, last_rows + merge, heap);
            } else {
                // The inflated blob of a variable-length tile holds one original descriptor of d
                // bytes per row, then one big-endian (length, heap offset) pair of 16 bytes per
                // row. For 5 rows of kind 'P' (d = 8) that is 40 + 80 = 120 bytes, and the pair of
                // row 2 starts at 40 + 32 = 72.
                const uint64_t d = desc::size(*col.var_kind);
                const std::vector<uint8_t> old = gzip_decompress_bytes(
                    read_blob(hdu.files().storage, *hdu.offsets(), refs[c], p, col.name),
                    common::checked_mul(last_rows, d + 16, "VLA descriptor blob size"));
                std::vector<uint8_t> originals(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(last_rows * d));
                // One slot per old row, left empty for a row without stored bytes.
                std::vector<std::vector<uint8_t>> kept(static_cast<size_t>(last_rows));
                std::vector<VarCell> cells;
                for (uint64_t r = 0; r < last_rows; ++r) {
                    const uint8_t* pair = old.data() + last_rows * d + 16 * r;
                    const uint64_t len = common::load_be64(pair);
                    const uint64_t start = common::load_be64(pair + 8);
                    // Length 0 means an empty cell. A length above INT64_MAX, such as a negative
                    // number read as unsigned, is treated the same way, as in
                    // repack_compressed_table.
                    if (len > 0 && len <= static_cast<uint64_t>(INT64_MAX)) {
                        if (common::sat_add(start, len) > m.heap_bytes)
                            throw ValueError(std::string(op) + ": tile " + std::to_string(p) + " col '" + col.name +
                                             "' row " + std::to_string(r) + ": cell blob (" + std::to_string(len) +
                                             " bytes at heap offset " + std::to_string(start) +
                                             ") reaches past the heap");
                        // The pair's offset counts from the heap, so heap_start is added for
                        // BlobRef. The cell stays compressed, and the `true` below marks it as
                        // already stored.
                        kept[r] = read_blob(hdu.files().storage, *hdu.offsets(),
                                            BlobRef{m.heap_start + start, len}, p, col.name);
                    }
                    cells.push_back(VarCell{kept[r], 0, true});
                }
                // The merged rows are the first input rows, so r indexes both `rows` and `offsets`
                // directly. Their entries have to follow those of the old rows, as position in the
                // blob is what ties an entry to its row.
                for (uint64_t r = 0; r < merge; ++r) {
                    append_original_descriptor(originals, col, rows, c, r, offsets);
                    cells.push_back(VarCell{rows.cell(c, r), rows.columns[c].counts[r], false});
                }
                place = place_var_tile(col, m.zctyp_codes[c], level_of(configs, c), originals, cells, heap);
            }
            record(table, m, p, c, place);
        }
    }
    {
        // The first `merge` input rows are already placed. With 3 old tiles, merge = 5, z = 10 and
        // n = 18, tile 3 takes input rows 5 to 14 and tile 4 takes 15 to 17, so rows_in(4) =
        // min(10, 18 - 15) = 3.
        const auto first_row = [&](uint64_t t) { return merge + (t - m.tile_count) * z; };
        const NewTiles tiles{m.tile_count, new_tiles - m.tile_count, first_row,
                             [&](uint64_t t) { return std::min(z, n - first_row(t)); }};
        FixedBlobs fixed = encode_fixed_blobs(m, rows, tiles, configs);
        for (uint64_t t = m.tile_count; t < new_tiles; ++t)
            place_new_tile(m, rows, t, tiles.first_row(t), tiles.rows_in(t), offsets, configs, fixed, table, heap);
    }

    const uint64_t new_size = common::checked_add(new_table_bytes, heap.cursor, "compressed table size");
    const bool vla = any_var(cols);
    run_resize(
        hdu, mutation, cur.old_size, new_size,
        [&](common::Cards& cards) {
            // NAXIS2 counts the rows of the stored table, one per tile; ZNAXIS2 counts the rows
            // the user sees.
            set_int_card(cards, op, "NAXIS2", new_tiles, "number of tiles");
            set_int_card(cards, op, "ZNAXIS2", total, "original (uncompressed) row count");
            hdu_table::write_fixed::set_pcount_in_cards(cards, heap.cursor);
            if (vla) set_zpcount_in_cards(cards, zpcount);
            // Without the card the heap is taken to follow the table, so nothing needs updating;
            // an existing card would still name the old end of the table.
            if (cur.has_theap) set_int_card(cards, op, "THEAP", new_table_bytes, "offset of the heap");
        },
        [&](const common::SharedStorage& storage, uint64_t ds) {
            // The old heap moves up past the new descriptor rows first
            // (last chunk first); the new blobs follow it.
            hdu_table::write_fixed::move_bytes_up(storage, ds + cur.table_bytes, ds + new_table_bytes, m.heap_bytes,
                                                  "append: heap relocate failed");
            // Must come after the move: the added descriptor rows cover the place where the old
            // heap began.
            write_pieces(storage, ds + new_table_bytes, heap, ds, table, op);
        });
}

// values.columns[i] belongs to table column targets[i], and value row k goes to table row rows[k].
// Each touched tile is decoded, patched and compressed again in full for each target; if a row is
// listed twice, the later value wins.
void assign_compressed_rows(const CompressedTableHDU& hdu, const std::vector<Column>& columns,
                            const std::vector<size_t>& targets, const std::vector<uint64_t>& rows,
                            const EncodedRows& values, const std::optional<ConfigList>& configs) {
    constexpr const char* op = "compressed __setitem__";
    if (targets.empty() || rows.empty()) return;
    header::MutationGuard mutation = header::lock_mutation(hdu.files());
    const Current cur = current_table(hdu, &columns, op);
    const CompressedTableMeta& m = cur.meta;
    const auto& cols = m.table_columns;
    if (values.columns.size() != targets.size() || values.rows != rows.size())
        throw common::InternalError("compressed __setitem__: values do not match the targets");
    for (size_t c : targets)
        if (c >= cols.size()) throw common::InternalError("compressed __setitem__: column index out of range");
    // The rows were worked out before the lock was taken, and the table may have become shorter
    // since.
    for (uint64_t r : rows)
        if (r >= m.row_count)
            throw common::RuntimeError(std::string(op) + ": the table now has " + std::to_string(m.row_count) +
                                       " rows; nothing was written, retry the call");
    const uint64_t z = m.tile_len;  // >= 1: the table has rows (validate_layout)
    // Touched tiles in ascending order, each with (row in tile, value row).
    std::map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>> tiles;
    // With z = 10 and rows {23, 4, 27}, tile 0 gets (4, 1) and tile 2 gets (3, 0) and (7, 2).
    // Pairs stay in input order within a tile.
    for (uint64_t k = 0; k < rows.size(); ++k) tiles[rows[k] / z].emplace_back(rows[k] % z, k);

    // Read whole and later written whole; entries of untouched tiles go back with the same bytes.
    std::vector<uint8_t> table = read_descriptor_rows(hdu.files().storage, *hdu.offsets(), m, 0, m.tile_count);
    HeapBuilder heap;
    heap.cursor = m.heap_bytes;
    // Advances with each new variable-length cell. The original space of replaced cells is not
    // used again, so ZPCOUNT can grow but not shrink.
    uint64_t zpcount = cur.zpcount;
    bool vla = false;
    for (const auto& [t, pairs] : tiles) {
        const uint64_t n = m.rows_in_tile(t);
        const auto row = std::span(table).subspan(t * m.descriptor_row_bytes, m.descriptor_row_bytes);
        for (size_t i = 0; i < targets.size(); ++i) {
            const size_t c = targets[i];
            const Column& col = cols[c];
            const EncodedColumn& in = values.columns[i];
            // A variable-length tile whose blob was never written starts
            // from empty cells.
            const DescriptorColumn& dc = m.descriptors[c];
            // A blob length of 0 in the descriptor. Fixed-width columns do not get this treatment
            // and always go through checked_blob.
            const bool unwritten =
                col.is_var() && desc::decode(dc.kind, row.subspan(dc.offset, dc.size())).count == 0;
            const BlobRef ref = unwritten ? BlobRef{} : checked_blob(m, row, t, c);
            BlobPlace place;
            if (!col.is_var()) {
                std::vector<uint8_t> slab = decompress_column_slab(
                    m.zctyp_codes[c], read_blob(hdu.files().storage, *hdu.offsets(), ref, t, col.name), col, n);
                // `k` picks the value row and `r` the row inside the tile; both are scaled by the
                // column width to byte positions.
                for (const auto& [r, k] : pairs)
                    std::copy_n(in.bytes.begin() + static_cast<std::ptrdiff_t>(k * col.width), col.width,
                                slab.begin() + static_cast<std::ptrdiff_t>(r * col.width));
                place = place_fixed_tile(col, m.zctyp_codes[c], level_of(configs, c), slab, n, heap);
            } else {
                vla = true;
                const uint64_t d = desc::size(*col.var_kind);
                const uint64_t dual_size = common::checked_mul(n, d + 16, "VLA descriptor blob size");
                // Zero bytes stand for n rows of length 0, so rows not assigned here stay empty
                // cells.
                std::vector<uint8_t> dual =
                    unwritten ? std::vector<uint8_t>(static_cast<size_t>(dual_size))
                                  : gzip_decompress_bytes(
                                        read_blob(hdu.files().storage, *hdu.offsets(), ref, t, col.name), dual_size);
                for (const auto& [r, k] : pairs) {
                    // Indexed by target position i, not by table column c.
                    const auto cell = values.cell(i, k);
                    // Both halves of the row's entry are replaced: its original descriptor here,
                    // its (length, offset) pair after the cell is placed. Rows not assigned keep
                    // pairs into the old heap, which stays where it is.
                    desc::encode(*col.var_kind, in.counts[k], zpcount, std::span(dual).subspan(r * d, d));
                    auto next = common::add_u64(zpcount, cell.size());
                    if (!next || *next > static_cast<uint64_t>(INT64_MAX))
                        throw ValueError(std::string(op) + ": ZPCOUNT overflow at tile " + std::to_string(t) +
                                         " col '" + col.name + "'");
                    zpcount = *next;
                    const BlobPlace p =
                        place_var_cell(col, m.zctyp_codes[c], level_of(configs, c), VarCell{cell, in.counts[k], false},
                                       heap);
                    common::store_be64(dual.data() + n * d + 16 * r, p.length);
                    common::store_be64(dual.data() + n * d + 16 * r + 8, p.offset);
                }
                // Placed after its cells, since it contains the offsets they were given.
                place = place_dual_blob(dual, heap);
            }
            record(table, m, t, c, place);
        }
    }
    // The number of tiles does not change, so the descriptor table keeps its size and the old heap
    // need not move.
    const uint64_t new_size = common::checked_add(cur.table_bytes, heap.cursor, "compressed table size");
    run_resize(
        hdu, mutation, cur.old_size, new_size,
        [&](common::Cards& cards) {
            hdu_table::write_fixed::set_pcount_in_cards(cards, heap.cursor);
            if (vla) set_zpcount_in_cards(cards, zpcount);
        },
        [&](const common::SharedStorage& storage, uint64_t ds) {
            write_pieces(storage, ds + cur.table_bytes, heap, ds, table, op);
        });
}

// Copies the referenced blobs into a new heap without gaps. Fixed-width blobs and variable-length
// cells are moved still compressed; the blobs holding their descriptors are inflated, as the
// offsets inside have to change.
void repack_compressed_table(const CompressedTableHDU& hdu) {
    constexpr const char* op = "repack";
    common::check_not_tainted(hdu.files().taint);
    header::MutationGuard mutation = header::lock_mutation(hdu.files());
    // No schema to compare with, as the caller brings no encoded rows.
    const Current cur = current_table(hdu, nullptr, op);
    const CompressedTableMeta& m = cur.meta;
    const auto& cols = m.table_columns;
    // Without tiles, heap bytes or columns there is nothing to move.
    if (m.tile_count == 0 || m.heap_bytes == 0 || cols.empty()) return;
    // Asked once and kept for later calls; 0 switches the check below off.
    static const uint64_t memory = common::physical_memory_bytes();
    if (memory != 0 && m.heap_bytes > memory)
        throw ValueError("repack: the heap (" + std::to_string(m.heap_bytes) +
                         " bytes) is larger than this machine's memory");
    // Every live blob is read, checked and (dual-descriptor blobs) inflated
    // and patched before anything changes; the compact heap is built in
    // memory in tile order, column order.
    std::vector<uint8_t> table = read_descriptor_rows(hdu.files().storage, *hdu.offsets(), m, 0, m.tile_count);
    // Starts at heap offset 0, unlike append and assign, because this heap replaces the old one.
    HeapBuilder heap;
    bool moved = false;
    auto read_live = [&](uint64_t offset, uint64_t len, uint64_t t, const Column& col, const std::string& what) {
        // The sum saturates, so a huge offset is refused instead of wrapping round to a small one.
        if (common::sat_add(offset, len) > m.heap_bytes)
            throw ValueError("repack: tile " + std::to_string(t) + " col '" + col.name + "' " + what +
                             " points past heap end (offset+bytes=" + std::to_string(common::sat_add(offset, len)) +
                             " > PCOUNT=" + std::to_string(m.heap_bytes) + ")");
        return read_blob(hdu.files().storage, *hdu.offsets(), BlobRef{m.heap_start + offset, len}, t, col.name);
    };
    for (uint64_t t = 0; t < m.tile_count; ++t) {
        const auto row = std::span(table).subspan(t * m.descriptor_row_bytes, m.descriptor_row_bytes);
        for (size_t c = 0; c < cols.size(); ++c) {
            const Column& col = cols[c];
            const DescriptorColumn& dc = m.descriptors[c];
            const auto [count, offset] = desc::decode(dc.kind, row.subspan(dc.offset, dc.size()));
            // The entry is reset, which drops any offset left in it. This does not count as a
            // move, so by itself it causes no rewrite.
            if (count == 0) {
                record(table, m, t, c, BlobPlace{});
                continue;
            }
            std::vector<uint8_t> blob = read_live(offset, count, t, col, "descriptor");
            if (!col.is_var()) {
                const uint64_t at = heap.place(std::move(blob));
                // Remembers whether some blob ended up at another offset; a single one is enough
                // to require a new table.
                moved |= at != offset;
                record(table, m, t, c, BlobPlace{count, at});
                continue;
            }
            const uint64_t n = m.rows_in_tile(t);
            const uint64_t d = desc::size(*col.var_kind);
            std::vector<uint8_t> dual =
                gzip_decompress_bytes(blob, common::checked_mul(n, d + 16, "VLA descriptor blob size"));
            for (uint64_t r = 0; r < n; ++r) {
                uint8_t* pair = dual.data() + n * d + 16 * r;
                const uint64_t len = common::load_be64(pair);
                const uint64_t start = common::load_be64(pair + 8);
                // Unusable lengths are written back as a clean empty pair, so that no offset into
                // the old heap remains.
                if (len == 0 || len > static_cast<uint64_t>(INT64_MAX)) {
                    common::store_be64(pair, 0);
                    common::store_be64(pair + 8, 0);
                    continue;
                }
                // Placing a cell changes just its offset, so the length in the pair stays. The
                // cells go before the blob that lists them, which is why it is compressed last.
                const uint64_t at = heap.place(read_live(start, len, t, col, "row " + std::to_string(r) + " cell"));
                common::store_be64(pair + 8, at);
            }
            // Set without comparing offsets, since the blob is compressed anew. A table with at
            // least one stored variable-length tile is therefore rewritten on each repack.
            moved = true;
            record(table, m, t, c, place_dual_blob(dual, heap));
        }
    }
    // Both tests are needed: blobs at 0 to 400 and 400 to 900 in a heap of 1000 bytes do not move,
    // but the cursor stops at 900 and the 100 unused bytes at the end are still to be cut.
    if (!moved && heap.cursor == m.heap_bytes) return;  // already compact
    const uint64_t new_size = cur.table_bytes + heap.cursor;
    // ZPCOUNT and THEAP stay as they are: the original descriptors were not renumbered, and the
    // descriptor table keeps its size.
    run_resize(
        hdu, mutation, cur.old_size, new_size,
        [&](common::Cards& cards) { hdu_table::write_fixed::set_pcount_in_cards(cards, heap.cursor); },
        [&](const common::SharedStorage& storage, uint64_t ds) {
            write_pieces(storage, ds + cur.table_bytes, heap, ds, table, op);
        });
}

}  // namespace hdu_table_compressed
