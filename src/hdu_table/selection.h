// Row and column selection of a table read, in plain C++: the run plan
// (consecutive file rows with the result positions they fill), column
// lookup by name, and the refusal of null masks on variable-length columns.
// The Python side (turning a rows= object into row indices) lives in
// row_select_py.h. Pure: no locks, no I/O, no Python; nothing here changes
// anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hdu_table/columns.h"

namespace hdu_table::read {

// One run of consecutive file rows.
struct RunPlan {
    std::vector<uint64_t> out_positions;  // result position of each row, in file order
    uint64_t start_row = 0;
    uint64_t count = 0;
    // When set, the run's rows land at consecutive result positions from
    // this one and out_positions is left empty (no list for whole-table and
    // contiguous-slice reads).
    std::optional<uint64_t> first_position;

    uint64_t position(uint64_t i) const { return first_position ? *first_position + i : out_positions[i]; }
};

struct Plan {
    uint64_t n_selected = 0;
    std::vector<RunPlan> runs;  // ascending file order
};

// Every row in file order: one run (none for 0 rows).
Plan plan_all_rows(uint64_t nrows);

// `rows` distinct file rows in result order -> runs in ascending file order.
Plan plan_from_rows(const std::vector<uint64_t>& rows);

// Keeps the first occurrence of each row, in order.
void drop_repeated_rows(std::vector<uint64_t>& rows);

// The largest selected file row + 1 (0 for an empty plan).
uint64_t rows_end(const Plan& plan);

// ASCII case-insensitive comparison of a column name with a request
// trimmed of surrounding whitespace.
bool column_name_matches(const std::string& column_name, const std::string& request);

// The list printed after "Available columns: ": ["a", "b"].
std::string available_columns_text(const std::vector<std::string>& names);
std::string available_columns_text(const std::vector<columns::Column>& cols);

// The key under which a requested column name counts as a repeat: trimmed
// of surrounding whitespace, ASCII letters upper-cased.
std::string column_request_key(const std::string& request);

// Copies of the requested columns in request order, or ValueError (empty
// request, a name requested twice, an unknown name).
std::vector<columns::Column> resolve_columns(const std::vector<columns::Column>& cols,
                                             const std::vector<std::string>& names);

// The first column matching `name` (the resolve_columns rule), or ValueError
// "unknown column name: ...".
const columns::Column& find_column(const std::vector<columns::Column>& cols, const std::string& name);

// ValueError for the first column that is variable-length and has TNULL.
void reject_var_tnull(const std::vector<columns::Column>& cols);

}  // namespace hdu_table::read
