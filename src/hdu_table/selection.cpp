/*
 * Turns a row selection into runs of consecutive file rows, and requested column names into column
 * descriptions. A plan lists its runs in ascending file order, and each run knows which result
 * positions its rows fill, so a reader can go through the file forwards and still deliver rows in
 * the requested order. Lists with repeats go through drop_repeated_rows first, since
 * plan_from_rows expects distinct rows. Column lookup and the check for repeated requests fold
 * names by the same rule.
 */
#include "hdu_table/selection.h"

#include <algorithm>
#include <unordered_set>

#include "common/errors.h"
#include "common/text.h"

namespace hdu_table::read {

using columns::Column;

namespace {

using common::ascii_upper;
using common::trim;

}  // namespace

Plan plan_all_rows(uint64_t nrows) {
    Plan p;
    p.n_selected = nrows;
    if (nrows == 0) return p;
    RunPlan r;
    r.start_row = 0;
    r.count = nrows;
    r.first_position = 0;
    p.runs.push_back(std::move(r));
    return p;
}

Plan plan_from_rows(const std::vector<uint64_t>& rows) {
    Plan p;
    p.n_selected = rows.size();
    if (rows.empty()) return p;
    // Already ascending (slices with a positive step, sorted lists): no sort.
    const bool ascending = std::is_sorted(rows.begin(), rows.end());
    // Pairs of file row and result position; sorting them keeps each row's destination. Rows {7,
    // 3, 4} become (3,1), (4,2), (7,0), which gives a run from row 3 of two rows at position 1
    // onwards and a run of row 7 at position 0.
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    pairs.reserve(rows.size());
    for (uint64_t i = 0; i < rows.size(); ++i) pairs.emplace_back(rows[i], i);
    if (!ascending) std::sort(pairs.begin(), pairs.end());
    RunPlan cur;
    auto close_run = [&]() {
        // Rows {4, 3} form one run from row 3 with positions 1, 0. These do not ascend by one, so
        // the list has to stay.
        bool consecutive = true;
        for (uint64_t i = 1; i < cur.count && consecutive; ++i)
            consecutive = cur.out_positions[i] == cur.out_positions[0] + i;
        if (consecutive) {
            cur.first_position = cur.out_positions[0];
            cur.out_positions = {};
        }
        // Leaves `cur` moved from, so it must be reset before the next run is collected.
        p.runs.push_back(std::move(cur));
    };
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0 && pairs[i].first == pairs[i - 1].first + 1) {
            cur.out_positions.push_back(pairs[i].second);
            ++cur.count;
            continue;
        }
        if (i > 0) close_run();
        cur = RunPlan{};
        cur.start_row = pairs[i].first;
        cur.count = 1;
        cur.out_positions.push_back(pairs[i].second);
    }
    // The loop closes a run only when the next one starts, so the last is still open here; the
    // early return for empty input guarantees that there is one.
    close_run();
    return p;
}

void drop_repeated_rows(std::vector<uint64_t>& rows) {
    if (rows.size() < 2) return;
    // In a sorted list equal rows are neighbours, so a strictly ascending list is recognised
    // without building the set.
    if (std::is_sorted(rows.begin(), rows.end()) &&
        std::adjacent_find(rows.begin(), rows.end()) == rows.end())
        return;
    std::unordered_set<uint64_t> seen;
    seen.reserve(rows.size());
    size_t w = 0;
    for (uint64_t r : rows)
        if (seen.insert(r).second) rows[w++] = r;
    rows.resize(w);
}

uint64_t rows_end(const Plan& plan) {
    if (plan.runs.empty()) return 0;
    // Relies on the ascending order of the runs; the last one then holds the largest row.
    const RunPlan& last = plan.runs.back();
    return last.start_row + last.count;
}

bool column_name_matches(const std::string& column_name, const std::string& request) {
    return ascii_upper(column_name) == ascii_upper(trim(request));
}

std::string available_columns_text(const std::vector<std::string>& names) {
    std::string s = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) s += ", ";
        s += "\"" + names[i] + "\"";
    }
    return s + "]";
}

std::string available_columns_text(const std::vector<Column>& cols) {
    std::vector<std::string> names;
    names.reserve(cols.size());
    for (const auto& c : cols) names.push_back(c.name);
    return available_columns_text(names);
}

std::string column_request_key(const std::string& request) { return ascii_upper(trim(request)); }

// The result refers to an element of `cols` and is valid only as long as that vector is neither
// changed nor destroyed.
const Column& find_column(const std::vector<Column>& cols, const std::string& name) {
    for (const auto& c : cols)
        if (column_name_matches(c.name, name)) return c;
    throw common::ValueError("unknown column name: '" + name + "'.  Available columns: " + available_columns_text(cols));
}

std::vector<Column> resolve_columns(const std::vector<Column>& cols, const std::vector<std::string>& names) {
    if (names.empty()) throw common::ValueError("columns= requested an empty list; pass None for all columns");
    std::unordered_set<std::string> seen;
    std::vector<Column> out;
    out.reserve(names.size());
    for (const auto& n : names) {
        // Compares folded keys, so 'flux' and ' FLUX ' count as the same request even though the
        // strings differ.
        if (!seen.insert(column_request_key(n)).second)
            throw common::ValueError("duplicate column name in request: '" + n + "'");
        out.push_back(find_column(cols, n));
    }
    return out;
}

void reject_var_tnull(const std::vector<Column>& cols) {
    for (const auto& c : cols) {
        if (c.is_var() && c.tnull)
            throw common::ValueError("column '" + c.name +
                                     "' is variable-length and carries TNULL; mask_null=True on variable-length columns "
                                     "is not yet supported.  Use mask_null=False, or read this column separately.");
    }
}

}  // namespace hdu_table::read
