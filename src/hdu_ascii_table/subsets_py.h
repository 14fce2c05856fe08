// Deferred column handles returned by AsciiTableHDU[name] and
// AsciiTableHDU[[names]]. A handle holds its HDU object and the names as the
// key spelled them, never the schema: each use resolves the names against
// the current header.
//
// Thread-safety: `borrow` is the handle's own borrow flag (shared for every
// method); the HDU is borrowed separately where a method touches the table.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "common/sync.h"

namespace hdu_ascii_table {

struct AsciiColumnSubset {
    nanobind::object hdu;  // the owning AsciiTableHDU object
    std::vector<std::string> names;
    mutable common::BorrowFlag borrow;
};

struct AsciiSingleColumnSubset {
    nanobind::object hdu;
    std::string name;
    mutable common::BorrowFlag borrow;
};

}  // namespace hdu_ascii_table
