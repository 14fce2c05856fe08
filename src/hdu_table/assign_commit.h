// The locked half of binary-table item assignment: every byte an
// assignment writes has been encoded (setitem_py.h); this applies it.
//
//   AssignPlan plan;            ...fields, descriptors and new heap cells...
//   commit_assignment(hdu, layout_seen_while_encoding, plan, "TableHDU[key] = value");
//
// Under the file's mutation lock the header is read again (unless its
// generation is still the one the layout was read at): when the column
// layout, NAXIS1, NAXIS2 or THEAP differ from what the value was encoded
// against, nothing is written and commit_assignment returns false when the
// header generation moved since the layout was read (another thread's
// commit: the caller encodes the value again against the new header);
// otherwise RuntimeError "{op}: the table
// header changed while the value was being prepared; nothing was written,
// retry the call". PCOUNT is re-read
// there too: new heap cells go at the heap end as it stands under the lock
// (descriptors are moved to it, each checked against the P limit before
// anything changes), so concurrent assignments never share heap bytes.
// Heap growth, the PCOUNT card and any raised declared VLA maximum go
// through the data-unit resize transaction; plain field writes touch only
// their own bytes and no card.
//
// Pure C++: no Python, so it may run with the interpreter lock released.
// The caller holds the HDU's borrow and no engine lock. A refusal before the first changed byte leaves the file as it was
// and untainted; a failure after it sets the taint flag.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "hdu_table/columns.h"
#include "hdu_table/field_writes.h"
#include "hdu_table/table_hdu.h"

namespace hdu_table::assign {

using FieldWrite = field_writes::FieldWrite;

// What the value was encoded against: the HDU's cached schema of one
// header generation.
struct TableLayout {
    explicit TableLayout(SharedMeta m);
    SharedMeta meta;
    uint64_t generation = 0;  // the header generation noted before the schema was read
    const std::vector<columns::Column>& columns;
    uint64_t nrows = 0;      // NAXIS2, 0 when absent or not positive
    uint64_t row_width = 0;  // NAXIS1, likewise
    uint64_t pcount = 0;     // PCOUNT, likewise
    // THEAP when positive and not the end of the rows (the heap is elsewhere).
    std::optional<int64_t> theap;
};

// The HDU's current layout (the taint error on a cache miss), with the
// generation it was read at.
TableLayout read_layout(const TableHDU& hdu);

// One descriptor inside writes[write].text at byte `at`, of kind P or Q.
struct DescriptorSlot {
    size_t write = 0;
    uint64_t at = 0;
    char kind = 'P';
};

struct AssignPlan {
    std::vector<FieldWrite> writes;           // applied in order
    std::vector<DescriptorSlot> descriptors;  // point at heap_start + place in `heap`
    std::vector<uint8_t> heap;                // new cells, back to back
    uint64_t heap_start = 0;                  // the PCOUNT the descriptors were encoded for
    // (column index, longest new cell) for declared maxima to raise.
    std::vector<std::pair<size_t, uint64_t>> longest;
};

// True when applied; false, with nothing changed, as described above.
bool commit_assignment(const TableHDU& hdu, const TableLayout& seen, AssignPlan& plan, const char* op);

}  // namespace hdu_table::assign
