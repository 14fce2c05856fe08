/*
 * Turns Python's compress= argument into what is needed to create a compressed table.
 * resolve_compress_arg reduces the argument to one setting per column, and plan_compressed_table
 * uses those settings to build the header cards and the initial data. compressed_table_kind then
 * wraps the settings in a factory that makes the Python-owned HDU object.
 */
#include "hdu_table_compressed/create_py.h"

#include <nanobind/stl/string.h>

#include "common/checked.h"
#include "common/errors.h"
#include "hdu_table_compressed/write_setup.h"
#include "lib/pyargs_py.h"
#include "zimage/compression_config_py.h"

namespace nb = nanobind;

namespace hdu_table_compressed {

namespace {

using hdu_table::columns::Column;
using zimage::compression_config::CompressionConfigKind;

using pyargs::bool_value;

// Folds only a to z, whatever the locale, so "Flux" equals "FLUX" while bytes outside ASCII must
// match exactly.
bool ascii_iequal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// The result is nullopt for no compression (missing, None or False), otherwise a list in column
// order with one entry per column. True selects the defaults, a dict overrides them by column
// name, and any other value is parsed as a single setting for the whole table.
std::optional<ConfigList> resolve_compress_arg(nb::handle compress, const std::vector<Column>& columns) {
    if (!compress.is_valid() || compress.is_none()) return std::nullopt;
    if (auto b = bool_value(compress)) {
        if (!*b) return std::nullopt;
        return write_setup::default_per_column_configs(columns);
    }
    if (PyDict_Check(compress.ptr())) {
        ConfigList out = write_setup::default_per_column_configs(columns);
        for (auto [key, value] : nb::borrow<nb::dict>(compress)) {
            if (!PyUnicode_Check(key.ptr()))
                throw common::ValueError("compress= dict keys must be strings (column names)");
            const std::string name = nb::cast<std::string>(key);
            // The first column whose name matches is taken. Two keys that differ only in case
            // reach the same column, and the later one in the dict wins.
            size_t c = 0;
            while (c < columns.size() && !ascii_iequal(columns[c].name, name)) ++c;
            if (c == columns.size())
                throw common::ValueError("compress= dict key '" + name + "' does not match any column in the table");
            CompressionConfigKind setting = CompressionConfigKind::from_pyany(value);
            write_setup::check_table_algorithm_allowed(columns[c], setting.algorithm());
            // Columns the dict does not name keep their default, so an empty dict acts like True.
            out[c] = std::move(setting);
        }
        return out;
    }
    const CompressionConfigKind setting = CompressionConfigKind::from_pyany(compress);
    // One setting has to suit every column; a single column that does not allow the algorithm
    // refuses the whole request.
    for (const auto& c : columns) write_setup::check_table_algorithm_allowed(c, setting.algorithm());
    return ConfigList(columns.size(), setting);
}

// Returns nullopt when compression is off, in which case ztilelen is not looked at.
std::optional<CompressedTablePlan> plan_compressed_table(nb::handle compress, std::optional<int64_t> ztilelen,
                                                         const std::vector<std::string>& plain_cards,
                                                         const std::vector<Column>& columns, uint64_t row_width,
                                                         uint64_t nrows) {
    auto configs = resolve_compress_arg(compress, columns);
    if (!configs) return std::nullopt;
    uint64_t tile_len;
    if (ztilelen) {
        if (*ztilelen <= 0) throw common::ValueError("ztilelen must be > 0, got " + std::to_string(*ztilelen));
        // A tile is never longer than the table: 1000 asked for 300 rows becomes 300. With no rows
        // the request is kept, because clamping would give a tile length of 0.
        tile_len = nrows > 0 ? std::min<uint64_t>(static_cast<uint64_t>(*ztilelen), nrows)
                             : static_cast<uint64_t>(*ztilelen);
    } else {
        tile_len = write_setup::default_ztilelen(row_width, nrows);
    }
    std::vector<zimage::CompressionAlgorithm> algorithms;
    for (const auto& c : *configs) algorithms.push_back(c.algorithm());
    auto header = write_setup::build_compressed_table_header(plain_cards, row_width, nrows, tile_len, algorithms,
                                                             columns);
    CompressedTablePlan plan;
    plan.data = write_setup::zero_tiles_data(columns, *configs, nrows, tile_len);
    // PCOUNT counts the bytes after the descriptor table, so 500 bytes of data with 96 of
    // descriptors give 404. It uses the unpadded size; block padding enters only data_size.
    write_setup::set_pcount_in_cards(header.cards, plan.data.size() - header.descriptor_bytes);
    plan.cards = std::move(header.cards);
    plan.data_size = common::padded_to_block(plan.data.size(), "compressed table size");
    // Moved out last, since the algorithm list and the tile data are both made from these
    // settings.
    plan.configs = std::move(*configs);
    return plan;
}

hdu::NewHduKind compressed_table_kind(ConfigList configs) {
    hdu::NewHduKind kind;
    kind.kind = hdu::HduKind::CompressedTable;
    // The factory owns the settings and copies them into each HDU it builds, so it can be called
    // more than once.
    kind.build = [configs = std::move(configs)](hdu::Cards cards, uint64_t index, const std::string& filename,
                                                common::SharedOffsets offsets, const hdu::FileHandles& files) {
        // take_ownership makes the Python object responsible for deleting the new HDU.
        return nb::cast(new CompressedTableHDU(std::move(cards), index, filename, std::move(offsets), files, configs),
                        nb::rv_policy::take_ownership);
    };
    return kind;
}

}  // namespace hdu_table_compressed
