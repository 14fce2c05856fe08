// How one binary-table column looks in numpy: its native type code and its
// cell shape (numpy order, slowest axis first). Pure C++: no Python; the
// structured dtype itself is built from these by numpy_types_py.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hdu_table/columns.h"

namespace hdu_table::read {

struct FieldCode {
    std::string code;             // "u1", "i2", "U10", "?", "O", ...
    std::vector<uint64_t> shape;  // empty: one element per cell
};

// Type code and cell shape of `column`. With `scale` the code follows
// columns::scaling_kind (whose complex-column ValueError propagates);
// without it every column reads as stored. A zero-width column (repeat 0)
// has the shape (0,): an empty cell ("U1" for A).
FieldCode field_dtype_and_shape(const columns::Column& column, bool scale);

// Same, for an already classified kind.
FieldCode field_code_for_kind(const columns::Column& column, columns::ScalingKind kind);

// Characters per string of an A column: the first TDIM dimension, else the
// repeat count.
uint64_t string_length(const columns::Column& column);

// Product of a cell shape (1 for the empty shape).
uint64_t shape_elements(const std::vector<uint64_t>& shape);

}  // namespace hdu_table::read
