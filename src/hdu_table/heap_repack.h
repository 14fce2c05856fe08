// Heap repacking of a binary table: every live variable-length cell is
// copied into a compact heap (row-major order, no gaps), the descriptors
// are rewritten, the data unit shrinks (or grows, when descriptors shared
// bytes) through the shared resize transaction and PCOUNT is set.
//
// Pure C++. Holds the file's mutation lock for the whole call and reads the
// header, the rows and the data start under it; takes the card and storage
// locks through the resize transaction. Every check (schema, THEAP,
// descriptors past the heap, P values that would not fit) runs before the
// first byte changes; any failure after it taints the file. Nothing in it
// needs the interpreter lock: the binding releases it for the call when the
// table and what follows it in the file come to 64 KiB or more.
#pragma once

#include "hdu_table/table_hdu.h"

namespace hdu_table::write_vla {

// Nothing to do (no VLA column, no rows, empty or already compact heap):
// nothing is written. Old and new heaps of up to `memory_limit` bytes
// together (64 MiB by default; tests pass 0 to take the in-file path) are
// gathered in memory and written once. Larger ones move inside the file
// through one 1 MiB buffer, run by run, when no run overwrites a source
// still to be read (a run moving up over its own old place is copied from
// its end); otherwise (shared cells, cells out of row order) they are
// gathered in memory too. Errors: the taint error, the schema
// errors, ValueError "repack: file has non-default THEAP={} ...", "repack:
// column '{}' row {}: descriptor points past heap end (offset+bytes={} >
// PCOUNT={})", the P-descriptor refusal, OsError "repack: read main table
// failed: {}", "repack: write main failed: {}; close + reopen" and the
// resize transaction's errors.
inline constexpr uint64_t kRepackInMemory = 64ull << 20;
void repack_table_heap(const TableHDU& hdu, uint64_t memory_limit = kRepackInMemory);

}  // namespace hdu_table::write_vla
