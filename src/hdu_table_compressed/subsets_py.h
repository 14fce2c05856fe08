// Deferred column handles returned by CompressedTableHDU[name] and
// CompressedTableHDU[[names]]. A handle holds its HDU object and the names
// as given; each read resolves them against the HDU's current header, so a
// name the table lacks fails only when the handle is read.
//
// Thread-safety: `borrow` is the handle's own borrow flag; the HDU is
// borrowed separately where a method reads it.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "common/sync.h"

namespace hdu_table_compressed {

struct CompressedColumnSubset {
    nanobind::object hdu;  // the owning CompressedTableHDU object
    std::vector<std::string> names;
    mutable common::BorrowFlag borrow;
};

struct CompressedSingleColumnSubset {
    nanobind::object hdu;
    std::string name;
    mutable common::BorrowFlag borrow;
};

}  // namespace hdu_table_compressed
