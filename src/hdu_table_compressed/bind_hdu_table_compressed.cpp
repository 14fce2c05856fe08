// Python class CompressedTableHDU. Every data method of TableHDU is replaced
// here, so that none of them reads the table that stores the compressed
// tiles as if it were the data: a method not built yet raises
// NotImplementedError naming what is missing.
#include <nanobind/nanobind.h>

#include <string>

#include "common/errors.h"
#include "hdu_table_compressed/compressed_table_hdu.h"
#include "lib/binders.h"
#include "lib/placeholder.h"

namespace nb = nanobind;
using hdu_table_compressed::CompressedTableHDU;

namespace {

[[noreturn]] void not_yet(const char* method, const char* missing) {
    throw common::NotImplementedError(std::string("CompressedTableHDU.") + method + ": " + missing +
                                      " of tile-compressed tables is not available in this build");
}

constexpr const char* kReads = "reading the rows and columns";
constexpr const char* kSchema = "the column description";
constexpr const char* kChecksums = "checksums";
constexpr const char* kWrites = "writing";

}  // namespace

void bind_hdu_table_compressed(nb::module_& m) {
    nb::class_<CompressedTableHDU, hdu_table::TableHDU>(m, "CompressedTableHDU",
                                                        "A tile-compressed binary table (a BINTABLE with ZTABLE = T).")
        .def("read", [](const CompressedTableHDU&, nb::args, nb::kwargs) { not_yet("read", kReads); })
        .def("read_column", [](const CompressedTableHDU&, nb::args, nb::kwargs) { not_yet("read_column", kReads); })
        .def("__getitem__", [](const CompressedTableHDU&, nb::handle) { not_yet("__getitem__", kReads); },
             nb::arg("key").none())
        .def("iter", [](const CompressedTableHDU&, nb::args, nb::kwargs) { not_yet("iter", kReads); })
        .def("__iter__", [](const CompressedTableHDU&) { not_yet("__iter__", kReads); })
        .def("__len__", [](const CompressedTableHDU&) -> uint64_t { not_yet("__len__", kReads); })
        .def_prop_ro("nrows", [](const CompressedTableHDU&) -> uint64_t { not_yet("nrows", kReads); })
        .def_prop_ro("shape", [](const CompressedTableHDU&) -> uint64_t { not_yet("shape", kReads); })
        .def_prop_ro("dtype", [](const CompressedTableHDU&) -> uint64_t { not_yet("dtype", kSchema); })
        .def_prop_ro("ncols", [](const CompressedTableHDU&) -> uint64_t { not_yet("ncols", kSchema); })
        .def_prop_ro("colnames", [](const CompressedTableHDU&) -> uint64_t { not_yet("colnames", kSchema); })
        .def_prop_ro("units", [](const CompressedTableHDU&) -> uint64_t { not_yet("units", kSchema); })
        .def("appending", [](const CompressedTableHDU&) { not_yet("appending", kWrites); })
        .def("extending", [](const CompressedTableHDU&) { not_yet("extending", kWrites); })
        .def("add_datasum", [](const CompressedTableHDU&) { not_yet("add_datasum", kChecksums); })
        .def("add_checksum", [](const CompressedTableHDU&) { not_yet("add_checksum", kChecksums); })
        .def("verify_datasum", [](const CompressedTableHDU&) { not_yet("verify_datasum", kChecksums); })
        .def("verify_checksum", [](const CompressedTableHDU&) { not_yet("verify_checksum", kChecksums); });
    bind_placeholder<81>(m, "CompressedTableAppendContext");
    bind_placeholder<82>(m, "CompressedSingleColumnSubset");
    bind_placeholder<83>(m, "CompressedColumnSubset");
}
