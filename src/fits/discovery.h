// HDU discovery: walks a file's headers from offset 0, validates the
// mandatory keywords, computes each data size and records each HDU's
// offsets in the file layout. Pure C++: the Python objects are built by the
// caller after the storage lock is released.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/layout.h"
#include "common/storage.h"
#include "hdu/kind.h"

namespace fits {

struct DiscoveredHdu {
    hdu::HduKind kind;
    std::vector<std::string> cards;  // first card through END, trailing blanks removed
    common::SharedOffsets offsets;
};

// Takes the storage lock for the whole walk and the layout lock briefly
// inside it. Errors: OsError ("file is closed", "truncated FITS file", I/O
// text, common::incomplete_file_message for a file an interrupted in-place
// change left marked), ValueError for malformed headers (see
// validate_header). `lenient` replaces non-printable header bytes by '_'
// instead of refusing them. An empty file has no HDU; in any other file the
// first card that is not all blank must start with "SIMPLE  ", else
// ValueError "'{name}' is not a FITS file: primary header must start with
// SIMPLE, found '{its first 8 bytes}'" (bytes other than printable ASCII
// shown as \xNN). A non-empty file shorter than its first header is OsError
// "truncated FITS file".
std::vector<DiscoveredHdu> parse_hdus_from_file(const common::SharedStorage& storage,
                                                const common::SharedLayout& layout, bool lenient,
                                                const std::string& name);

// Checks SIMPLE/XTENSION, BITPIX, NAXIS and NAXISn. ValueError on failure.
void validate_header(const std::vector<std::string>& cards, bool primary);

}  // namespace fits
