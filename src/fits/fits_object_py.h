// The FITS object: one open file and its HDU objects.
//
// Shares with every HDU (and header view) the storage slot, the file
// layout, the taint flag and the per-file mutation lock. The HDU list is
// guarded by its own mutex, held only to copy references (no Python calls
// beyond reference counting under it). Mutating methods hold the object's
// exclusive borrow.
#pragma once

#include <nanobind/nanobind.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/file_lock.h"
#include "common/sync.h"
#include "hdu/hdu.h"
#include "hdu/kind.h"

namespace fits {

struct FITS {
    FITS() { borrow.name_file(&filename); }  // names the file of the calls cut short at exit
    ~FITS();
    std::string filename;
    std::string mode;
    hdu::FileHandles files;
    bool gz_writeback = false;
    bool gz_read_only = false;  // a local .gz opened "r": changes stay in memory, with a warning
    std::string gz_target;  // absolute path of the .gz to write back
    // The process that opened it. A forked child holds a copy of the parent's
    // image: its drop and exit leave the write-back to the parent, whose later
    // changes the copy would otherwise overwrite, and its close() and sync()
    // refuse to write back the parent's unsaved changes.
    pid_t opened_by = getpid();
    // Serialises the write-backs of this object (snapshot through rename),
    // so the newest snapshot is the one left on disk. Taken with the
    // interpreter lock released (or by the drop, when no other thread can
    // hold it); never held together with an engine lock other than the
    // storage lock taken inside it for the snapshot.
    std::mutex gz_mu;
    // The writer's lock on the .gz file (gz_writeback only), held from the
    // open until close() or the drop ends the image, and moved to each new
    // file a write-back renames into place. Guarded by gz_mu.
    common::FileLock gz_lock;

    std::mutex hdus_mu;
    std::vector<nanobind::object> hdus;

    mutable common::BorrowFlag borrow{common::BorrowRank::kFile};

    std::vector<nanobind::object> hdu_list() {
        std::lock_guard<std::mutex> g(hdus_mu);
        return hdus;
    }
    size_t hdu_count() {
        std::lock_guard<std::mutex> g(hdus_mu);
        return hdus.size();
    }
};

// Builds the Python object of one HDU found in a file or just created.
nanobind::object make_hdu_object(hdu::HduKind kind, hdu::Cards cards, uint64_t index, const std::string& filename,
                                 common::SharedOffsets offsets, const hdu::FileHandles& files);

}  // namespace fits
