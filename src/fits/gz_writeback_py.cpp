#include "fits/gz_writeback_py.h"

#include <nanobind/nanobind.h>

#include <unistd.h>

#include <mutex>
#include <vector>

#include "common/catch_all.h"
#include "fits/fits_object_py.h"
#include "lib/interpreter_lock_py.h"
#include "lib/warning_py.h"

namespace nb = nanobind;

namespace fits {

namespace {

std::string write_message(const FITS& f, const std::string& err) {
    return "Failed to write gzipped file '" + f.filename + "': " + err;
}

// Reports an OSError with `message` through sys.unraisablehook.
void report_unraisable(const std::string& message) {
    lib::keeping_raised_exception([&] {
        PyErr_SetString(PyExc_OSError, message.c_str());
        PyErr_WriteUnraisable(nullptr);
    });
}

// The objects with write-back, open or not yet dropped.
struct OpenWritebacks {
    std::mutex mu;
    std::vector<FITS*> files;
};

OpenWritebacks& open_writebacks() {
    static auto* open = new OpenWritebacks;  // outlives the objects never dropped
    return *open;
}

}  // namespace

void track_gz_writeback(FITS* f) {
    OpenWritebacks& open = open_writebacks();
    std::lock_guard<std::mutex> g(open.mu);
    open.files.push_back(f);
}

void untrack_gz_writeback(FITS* f) noexcept {
    OpenWritebacks& open = open_writebacks();
    std::lock_guard<std::mutex> g(open.mu);
    std::erase(open.files, f);
}

void write_back_gz_files_at_exit() noexcept {
    // Each object is kept alive by a reference of its own, so that the list
    // is let go of before the write-backs (which let go of the interpreter
    // lock) and the drops they may cause.
    std::vector<nb::object> alive;
    try {
        OpenWritebacks& open = open_writebacks();
        std::lock_guard<std::mutex> g(open.mu);
        for (FITS* f : open.files)
            if (nb::object o = nb::find(f); o.is_valid()) alive.push_back(std::move(o));
    } catch (const std::exception&) {
        // No memory for the list: what it holds is written back.
    }
    for (const nb::object& o : alive) {
        FITS& f = nb::cast<FITS&>(o);
        if (common::is_tainted(f.files.taint)) continue;  // discarded without a word, as by the drop
        if (f.opened_by != getpid()) continue;            // the parent's, in a forked child
        try {
            gz_sync_writeback(f);
        } catch (const std::exception& e) {
            report_unraisable(e.what());
        }
    }
}

std::optional<common::PoisonMutex::Guard> lock_for_snapshot(const hdu::FileHandles& files) {
    if (!files.mutation) return std::nullopt;
    try {
        return files.mutation->mu.lock();
    } catch (const common::OsError&) {
        return std::nullopt;
    }
}

void warn_unsaved_gz_changes(const FITS& f, bool raise_errors) {
    const std::string message = "changes to '" + f.filename +
                                "' were not written back: it was opened with mode \"r\"; open it with mode \"r+\" "
                                "to keep them";
    if (raise_errors) {
        if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw nb::python_error();
        return;
    }
    lib::warn_unraisable(message);
}

void gz_drop_read_only(FITS& f) noexcept {
    if (!f.files.storage || f.files.storage->guarded.mutex().poisoned()) return;
    bool dirty = false;
    try {
        auto mutation = lock_for_snapshot(f.files);
        auto a = common::lock_file(f.files.storage);
        dirty = a->has_value() && (*a)->is_dirty();
    } catch (...) {
        common::pass_forced_unwind();
        return;
    }
    if (dirty) warn_unsaved_gz_changes(f, false);
}

void gz_close_writeback(FITS& f, common::Storage taken) {
    const bool dirty = taken.is_memory() && taken.is_dirty();
    const bool tainted = dirty && common::is_tainted(f.files.taint);
    if (dirty && f.opened_by != getpid()) {
        // The parent's unsaved changes are the parent's to write back: this
        // copy of them stays open, unwritten, and is dropped at the exit.
        auto a = common::lock_file(f.files.storage);
        if (!a->has_value()) *a = std::move(taken);
        throw common::inherited_image_refusal(f.opened_by, common::MemoryOrigin::kGzip);
    }
    std::optional<std::string> err;
    {
        const lib::ByteWorkUnlocked unlocked;
        std::lock_guard<std::mutex> serial(f.gz_mu);
        if (dirty && !tainted) err = gzip_write_back(f.gz_target, taken.mem()->data, &f.gz_lock);
        if (!err) f.gz_lock.reset();  // closed: the file is free for the next writer
    }
    if (tainted) gz_writeback_taint_check(f.files.taint, f.filename);  // `taken` is discarded with the error
    if (!err) return;
    {
        // Keep the object open and its image dirty so the cause can be fixed
        // and close() or sync() called again.
        auto a = common::lock_file(f.files.storage);
        if (!a->has_value()) *a = std::move(taken);
    }
    throw common::OsError(write_message(f, *err));
}

void gz_sync_writeback(FITS& f) {
    gz_writeback_taint_check(f.files.taint, f.filename);
    std::optional<std::string> err;
    {
        const lib::ByteWorkUnlocked unlocked;
        std::lock_guard<std::mutex> serial(f.gz_mu);
        std::vector<uint8_t> copy;
        {
            auto mutation = lock_for_snapshot(f.files);
            auto a = common::lock_file(f.files.storage);
            if (!a->has_value() || !(*a)->is_memory() || !(*a)->is_dirty()) return;
            if (f.opened_by != getpid()) throw common::inherited_image_refusal(f.opened_by, common::MemoryOrigin::kGzip);
            copy = (*a)->mem()->data;
            (*a)->mark_clean();
        }
        err = gzip_write_back(f.gz_target, copy, &f.gz_lock);
        if (err && !f.files.storage->guarded.mutex().poisoned()) {
            auto a = common::lock_file(f.files.storage);
            if (a->has_value() && (*a)->is_memory()) (*a)->mark_dirty();
        }
    }
    if (err) throw common::OsError("Failed to sync gzipped file '" + f.filename + "': " + *err);
}

void gz_drop_writeback(FITS& f) noexcept {
    if (!f.files.storage || f.files.storage->guarded.mutex().poisoned()) return;
    std::optional<common::Storage> taken;
    std::optional<std::string> err;
    try {
        {
            auto mutation = lock_for_snapshot(f.files);
            auto a = common::lock_file(f.files.storage);
            taken.swap(*a);
        }
        if (!taken || !taken->is_memory() || !taken->is_dirty() || common::is_tainted(f.files.taint)) return;
        std::lock_guard<std::mutex> serial(f.gz_mu);
        err = gzip_write_back(f.gz_target, taken->mem()->data, &f.gz_lock);
    } catch (const std::exception& e) {
        err = e.what();
    }
    if (err) report_unraisable(write_message(f, *err));
}

FITS::~FITS() {
    untrack_gz_writeback(this);
    if (opened_by != getpid()) return;  // a forked child's copy of the parent's object
    if (gz_writeback) gz_drop_writeback(*this);
    if (gz_read_only) gz_drop_read_only(*this);
}

}  // namespace fits
