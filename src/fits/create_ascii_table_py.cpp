// FITS.create_ascii_table_hdu: the TABLE header is built in full (numpy
// reads the dtype) before anything is written; the new data unit holds
// blank rows, so the table reads as blank fields until rows are written.
#include "common/checked.h"
#include "common/errors.h"
#include "fits/create_hdu_py.h"
#include "hdu_ascii_table/write_setup_py.h"

namespace nb = nanobind;

namespace fits {

void create_ascii_table_hdu(FITS& f, nb::handle dtype, int64_t nrows, const std::optional<std::string>& extname,
                            std::optional<int64_t> extver, nb::handle units, nb::handle formats) {
    if (nrows < 0)
        throw common::ValueError("create_ascii_table_hdu: nrows must be >= 0, got " + std::to_string(nrows));
    auto table = hdu_ascii_table::write_setup::normalize_and_build_ascii_table_header(
        dtype, static_cast<uint64_t>(nrows), extname, extver, units, formats);
    const uint64_t data_size = common::padded_to_block(
        common::checked_mul(table.row_width, static_cast<uint64_t>(nrows), "ASCII table data size"),
        "ASCII table data size");
    run_creation(
        f,
        [&](HduAppender& app) {
            app.ensure_primary();
            app.append(std::move(table.cards), data_size, hdu::NewHduKind{hdu::HduKind::AsciiTable, {}}, {}, ' ');
        },
        data_size);  // the blank rows written
}

}  // namespace fits
