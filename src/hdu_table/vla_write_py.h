// TableHDU.write and TableHDU.append for tables with variable-length (P/Q)
// columns.
//
// Every cell is fetched, checked and encoded once, before anything changes:
// every descriptor is built and every cell's input acquired with the
// interpreter lock, fixed columns are prepared as for the fixed-width
// writers; the new heap (cells packed back to back in row-major order) is
// then encoded in memory without Python. Then, under the file's mutation
// lock and with no Python, the data unit is resized through the shared resize transaction
// (with the interpreter lock released, the heap encode included, when the
// resize rewrites or moves 64 KiB or more; a header change committed since the snapshot makes the
// call start again from the new header):
// an append moves the old heap up past the new rows first (inside the file,
// last chunk first), then writes the new rows and the new cells after the
// old heap; a write puts the rows and a fresh heap from offset 0. PCOUNT,
// NAXIS2, a THEAP that equals the end of the rows, and the declared maximum
// of the VLA TFORMs follow in the same header rewrite. Any failure after
// the first changed byte taints the file.
//
// The caller holds the HDU's borrow (shared for write, exclusive for append)
// and no engine lock.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <deque>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "hdu_table/columns.h"
#include "hdu_table/table_hdu.h"
#include "hdu_table/write_input_py.h"

namespace hdu_table::write_vla {

// Checks one variable-length cell (str/bytes for A, else a 1-D C-contiguous
// ndarray of the column's inner type) and appends its encoded heap bytes;
// returns its element count. The cell refusals name the column and `row`.
uint64_t encode_vla_cell(nanobind::handle cell, const columns::Column& column, uint64_t row,
                         std::vector<uint8_t>& heap);

// The acquired input of the VLA cells of one write: per cell, where its
// input lies and how it is encoded, with the buffer views and objects that
// keep that input alive (and its size fixed) until the list goes. Built
// with the interpreter lock (it calls Python, and so does its destruction:
// drop it with no engine lock held); encoded without it (encode_heap).
class HeapCells {
public:
    HeapCells() = default;
    HeapCells(const HeapCells&) = delete;
    HeapCells& operator=(const HeapCells&) = delete;
    ~HeapCells();

    // One queued cell: encoded by `transform` from `src` to heap offset `at`
    // (from the first queued cell on).
    struct Cell {
        const uint8_t* src;
        uint64_t at;
        write_setup::WriteTransform transform;
        size_t column;
        uint64_t row;
    };

    // The checks of encode_vla_cell (same refusals, same order), then the
    // cell is queued at `at`; returns its element count and encoded bytes.
    std::pair<uint64_t, uint64_t> add(nanobind::handle cell, const columns::Column& column, size_t column_index,
                                      uint64_t row, uint64_t at);

    const std::vector<Cell>& cells() const { return cells_; }

private:
    std::vector<Cell> cells_;
    std::deque<Py_buffer> views_;          // array cells
    std::vector<nanobind::object> texts_;  // str and bytes cells
};

// Everything a VLA row write needs, checked and encoded before anything
// changes: fixed columns prepared as for the fixed-width writers, every VLA
// cell encoded into `heap` (row-major, column order within a row) and its
// descriptor, pointing at heap_start + its place, in `descriptors`.
struct VlaInput {
    write_fixed::BufferList buffers;  // declared first: released last
    HeapCells cells;                  // the VLA cells' input, released with the buffers
    std::vector<std::vector<uint8_t>> descriptors;  // per column; empty for fixed columns
    std::vector<uint64_t> max_count;                // per column: the longest new cell
    std::vector<uint8_t> heap;                      // the new cells, from heap_start on (encode_heap)
    uint64_t heap_start = 0;
    uint64_t heap_end = 0;
    write_fixed::RowInput rows;  // VLA columns read their descriptors
};

// Encodes every queued cell of `in` into in.heap (heap_end - heap_start
// bytes). Pure C++ (no Python, no lock): may run with the interpreter lock
// released, the input being held by `in`. Fails only for memory.
void encode_heap(VlaInput& in);

// Fills `in` from `data` (names= as for write) as `nrows` rows: every cell
// checked, its descriptor set and its input queued (in.cells); the heap is
// left to encode_heap. Refusals: "column '{}': input has {} rows but
// {count_name}={}", the cell checks, a P descriptor value above 2^31 - 1,
// "heap size overflow".
void acquire_vla_rows(VlaInput& in, nanobind::handle data, nanobind::handle names,
                      const std::vector<columns::Column>& columns, uint64_t nrows, uint64_t heap_start,
                      const std::string& count_name);

// acquire_vla_rows, then encode_heap: `in` complete, with the interpreter
// lock held throughout.
void prepare_vla_rows(VlaInput& in, nanobind::handle data, nanobind::handle names,
                      const std::vector<columns::Column>& columns, uint64_t nrows, uint64_t heap_start,
                      const std::string& count_name);

// The cards of a new table of `nrows` rows whose whole data unit is `in`
// (prepared from heap offset 0): PCOUNT, THEAP when present, and the
// declared maxima of the VLA TFORMs, as a whole-table write sets them.
void set_new_table_cards(hdu::Cards& cards, const std::vector<columns::Column>& columns, const VlaInput& in,
                         uint64_t nrows, uint64_t row_width);

// Writes `in` as a whole data unit at `data_start`: the rows, then the
// heap right after them. No Python; takes the storage lock per step. The
// row writer's OsErrors ("write error during table write: {}", which sets
// `taint`) and "write error during VLA heap write: {}"; the caller owns
// the rollback.
void write_new_table_data(const VlaInput& in, const common::SharedStorage& storage, uint64_t data_start,
                          uint64_t nrows, uint64_t row_width, const common::Taint& taint);

// ValueError "{op}: the table has THEAP = {} but its rows end at {}; ..."
// for a positive THEAP other than `main` (the heap is elsewhere).
void refuse_moved_heap(std::optional<int64_t> theap, uint64_t main, const char* op);

// True when some column has a P or Q kind.
bool any_var_column(const std::vector<columns::Column>& columns);

// Refusals before anything changes: the input preparation's ValueErrors,
// "column '{}': input has {} rows but table NAXIS2={}", the cell checks
// ("column '{}' row {}: VLA cell must be a numpy ndarray", ... ), a P
// descriptor value above 2^31 - 1 (pointing to heap_format='Q'), "heap size
// overflow", a THEAP that is not the end of the rows, RuntimeError when the
// header changed meanwhile without a new header generation (only a Python
// callback of the input could do that).
void write_vla_aware(const TableHDU& hdu, nanobind::handle data, nanobind::handle names);

// As write_vla_aware, with "column '{}': input has {} rows but
// append_nrows={}"; zero new rows check the input and change nothing.
void append_vla_aware(const TableHDU& hdu, nanobind::handle data, nanobind::handle names);

}  // namespace hdu_table::write_vla
