// The writers of a tile-compressed table: the bulk write (every row
// replaced, the heap rebuilt from offset 0) and the append (rows added; the
// partial last tile decoded, merged and encoded again at the heap end, new
// tiles after it). Both receive rows already checked and encoded
// (EncodedRows) against `columns`, the schema the caller parsed from its
// own header snapshot.
//
// Under the file's mutation lock, held from the header they start from to
// the commit: the header is read again and must still describe `columns`
// (RuntimeError "...the table header changed while the data was being
// prepared; nothing was written, retry the call" otherwise), the layout
// is validated as for a read (algorithms, tile arithmetic, descriptor
// columns, the data unit inside the file), every existing blob they need is
// read and checked, and every new blob and descriptor is built in memory
// (P descriptors refuse values from 2^31 up) before the first byte changes.
// The fixed-width (tile, column) blobs of new tiles are compressed on the
// worker threads of common/parallel_io.h (as many as the machine's cores),
// then placed in tile and column order, so the heap and the first error
// are those of a single pass.
// Then one data-unit resize transaction moves what follows, writes the
// heap and the descriptor table, and rewrites the header (PCOUNT, ZPCOUNT,
// NAXIS2, ZNAXIS2, THEAP when present; a longest-blob declaration in a
// descriptor column's TFORMn, such as '1QB(165)', is dropped, since new
// blobs may pass it); any failure after the first
// changed byte taints the file. The tile cache is emptied afterwards.
//
// Pure C++: no Python. The caller holds no engine lock (the pending
// buffer's mutex included).
#pragma once

#include <optional>
#include <vector>

#include "hdu_table/columns.h"
#include "hdu_table_compressed/compressed_table_hdu.h"
#include "hdu_table_compressed/encoded_rows.h"

namespace hdu_table_compressed {

// Replaces every row; `rows` must hold exactly ZNAXIS2 rows.
void write_compressed_rows(const CompressedTableHDU& hdu, const std::vector<hdu_table::columns::Column>& columns,
                           const EncodedRows& rows, const std::optional<ConfigList>& configs);

// The whole data unit of a new compressed table holding `rows` (encoded
// against `columns`), laid out as a bulk write lays it: the descriptor
// table, then the heap from offset 0; PCOUNT and ZPCOUNT of `cards` (the
// new header, END last) set to match. Pure: nothing is written, no lock.
// The tile encoders' ValueErrors; InternalError when the rows do not fit
// the header.
std::vector<uint8_t> encode_new_table(common::Cards& cards, const std::vector<hdu_table::columns::Column>& columns,
                                      const EncodedRows& rows, const std::optional<ConfigList>& configs);

// Adds `rows` after the last row. Zero rows change nothing.
void append_compressed_rows(const CompressedTableHDU& hdu, const std::vector<hdu_table::columns::Column>& columns,
                            const EncodedRows& rows, const std::optional<ConfigList>& configs);

// Replaces the cells of `rows` (disk rows, repeats allowed: the later value
// wins) in the columns `targets` (indices); `values` holds one column per
// target, `rows.size()` rows each. Only the touched (tile, column) blobs
// are decoded and encoded again, as new blobs at the heap end (the old ones
// stay until a repack); replaced variable-length cells get new places in
// the original heap from ZPCOUNT on.
void assign_compressed_rows(const CompressedTableHDU& hdu, const std::vector<hdu_table::columns::Column>& columns,
                            const std::vector<size_t>& targets, const std::vector<uint64_t>& rows,
                            const EncodedRows& values, const std::optional<ConfigList>& configs);

// Compacts the heap: every live blob (and the cells a dual-descriptor blob
// points at) copied back to back from the heap start in tile order, column
// order; orphans dropped; PCOUNT the new size; the data unit shrinks and
// later HDUs move back. Every descriptor is checked and every blob read
// (dual-descriptor blobs inflated) before anything changes; a fixed-only
// heap already compact is left untouched.
void repack_compressed_table(const CompressedTableHDU& hdu);

// True when both lists describe the same columns (names, types, shapes,
// scaling): rows encoded against one are valid for the other.
bool same_columns(const std::vector<hdu_table::columns::Column>& a,
                  const std::vector<hdu_table::columns::Column>& b);

}  // namespace hdu_table_compressed
