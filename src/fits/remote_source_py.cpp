#include "fits/remote_source_py.h"

#include <nanobind/nanobind.h>

#include "fits/remote_source.h"

namespace nb = nanobind;

namespace fits {

common::Storage open_remote_source_py(const std::string& url) {
    std::vector<uint8_t> bytes;
    {
        nb::gil_scoped_release unlocked;
        bytes = fetch_remote_file(url, default_remote_limits());
    }
    return common::Storage::from_memory(std::move(bytes));
}

}  // namespace fits
