// Temporary files and folders for the C++ tests.
//
// They go where the Python tests' go (tempfile, and so pytest's tmp_path):
// the first of $TMPDIR, $TEMP and $TMP that names a folder we may write in,
// else /tmp. Names are made unique by mkstemp/mkdtemp, so two runs at once
// never collide; each test removes what it makes.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

// The folder temporary files go in.
inline std::string temp_root() {
    for (const char* var : {"TMPDIR", "TEMP", "TMP"}) {
        const char* dir = std::getenv(var);
        struct stat st;
        if (dir && *dir && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir, W_OK | X_OK) == 0)
            return dir;
    }
    return "/tmp";
}

// Creates a new empty file <temp_root()>/<stem>XXXXXX (the Xs made unique),
// sets `path` to its name and returns its descriptor, open read-write.
inline int make_temp_file(const std::string& stem, std::string& path) {
    std::string name = temp_root() + "/" + stem + "XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) throw std::runtime_error("cannot create a temporary file " + name);
    path = name;
    return fd;
}

// Creates a new empty folder <temp_root()>/<stem>XXXXXX and returns its name.
inline std::string make_temp_dir(const std::string& stem) {
    std::string name = temp_root() + "/" + stem + "XXXXXX";
    if (!::mkdtemp(name.data())) throw std::runtime_error("cannot create a temporary folder " + name);
    return name;
}
