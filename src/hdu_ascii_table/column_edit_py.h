// AsciiTableHDU.insert_column and .delete_column: every argument is checked
// and every new cell encoded first (Python, no engine lock); then, under
// the file's mutation lock with the header re-read and compared, one
// data-unit resize transaction rewrites the header, grows or shrinks the
// data unit (later HDUs move) and rewrites every row in the new layout.
// That transaction is plain C++ and runs with the interpreter lock released
// when the bytes from the table to the end of the file are many (64 KiB or
// more); a header change committed meanwhile by another thread makes the
// edit start again against the new header.
//
// Only the layout this system writes can be edited: fields packed from
// byte 0 in column order (bytes after the last field are kept). Other
// layouts are refused with ValueError before anything changes.
//
// Errors: the taint error; ValueError for every refusal (nothing written);
// RuntimeError when the table changed while the edit was prepared and no
// change was committed (nothing written); after the first changed byte, the transaction's OsErrors with
// the taint flag set.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>

#include "hdu_ascii_table/ascii_table_hdu.h"

namespace hdu_ascii_table::edit {

void insert_column_impl(const AsciiTableHDU& hdu, const std::string& name, nanobind::handle data,
                        std::optional<int64_t> position, nanobind::handle after, nanobind::handle before,
                        const std::optional<std::string>& unit, const std::optional<std::string>& format);

void delete_column_impl(const AsciiTableHDU& hdu, nanobind::handle key);

}  // namespace hdu_ascii_table::edit
