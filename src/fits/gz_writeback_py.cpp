#include "fits/gz_writeback_py.h"

#include <nanobind/nanobind.h>

#include "fits/fits_object_py.h"

namespace fits {

common::Storage open_remote_source_py(const std::string& url) {
    throw common::OsError("Failed to fetch '" + url + "': remote sources are not supported yet");
}

std::string resolve_writeback_target(const std::string& filename) { return filename; }

void gz_close_writeback(FITS&, common::Storage) {}

void gz_sync_writeback(FITS&) {}

void gz_drop_writeback(FITS&) noexcept {}

FITS::~FITS() {
    if (gz_writeback) gz_drop_writeback(*this);
}

}  // namespace fits
