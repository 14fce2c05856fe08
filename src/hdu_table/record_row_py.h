// The common case of binary-table item assignment, hdu[i] = record, where
// the record is a numpy.void (or numpy.record) scalar of native byte order,
// encoded without the general selection machinery.
//
// What checking a record's structured type against the table's columns
// concludes (each column's transform, where its field lies in the record)
// depends only on that type and the parsed schema, so it is worked out once
// (by the general path's own checks, so every refusal is the same) and kept
// in a small process-wide cache. An entry is keyed by identity on the
// schema object, the dtype and the dtype's names tuple, and holds a
// reference to each, so none of their addresses can be reused while it
// lives:
//  - the schema object is replaced whenever the header generation moves
//    (TableHDU::meta), so an entry never serves a header other than the one
//    it was made for: any committed header change, through this HDU object
//    or any other view of the same HDU, makes the next call miss;
//  - numpy lets a dtype's field names be reassigned in place, which
//    replaces its names tuple, so a renamed dtype misses too.
// The values themselves (text that does not fit, integers out of range)
// are checked on every call, as on the general path.
//
// Thread-safety: the cache sits behind its own mutex, held only to compare
// and copy pointers; references are dropped after it is released. Calls
// Python: the caller holds no engine lock.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>

#include "hdu_table/assign_commit.h"
#include "hdu_table/field_writes.h"

namespace hdu_table::setitem {

// The row index of a key that is a plain int (not a bool, not a subclass)
// fitting 64 bits; nothing for any other key (the general classification
// then decides, with its messages).
std::optional<int64_t> plain_row_key(nanobind::handle key);

// Table row `row` (already checked against NAXIS2) as one whole-row write
// encoded from `value`, or nothing when `value` is not a numpy.void or
// numpy.record scalar of native byte order: the general path then takes
// it. The table has no variable-length column. Raises exactly what the
// general path raises for the same row and value (the value's type refused
// with "TableHDU[i] = value: ...", TableHDU.write's column checks, the text
// faults naming the table row), before anything is written.
std::optional<field_writes::FieldWrite> encode_record_row(const assign::TableLayout& layout, nanobind::handle value,
                                                          uint64_t row);

}  // namespace hdu_table::setitem
