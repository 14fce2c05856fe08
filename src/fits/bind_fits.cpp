// Python class FITS: opening, lookup, iteration, repr, bytes, close, sync.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstring>

#include "common/keywords.h"
#include "common/text.h"
#include "fits/discovery.h"
#include "fits/fits_object_py.h"
#include "fits/bind_fits_parts_py.h"
#include "fits/gz_writeback_py.h"
#include "fits/open_source.h"
#include "fits/remote_source_py.h"
#include "fits/remote_url.h"
#include "hdu_ascii_table/ascii_table_hdu.h"
#include "hdu_image/image_hdu.h"
#include "hdu_table/table_hdu.h"
#include "lib/binders.h"
#include "lib/interpreter_lock_py.h"
#include "lib/pyargs_py.h"

namespace nb = nanobind;

namespace fits {

namespace {

// The UTF-8 text of a str path. A name the OS would see cut short at a NUL
// (and so open, create or truncate some other file) is refused, as is one
// that has no UTF-8 form (lone surrogates).
std::string path_text(nb::handle str) {
    // The explicit length matters: a C string would end at the first NUL and hide the very bytes
    // the check below looks for. The pointer belongs to the str object, so the text is copied out.
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(str.ptr(), &n);
    if (!p) {
        // The Python error is dropped because the C++ exception takes its place; it must not stay
        // pending beside it.
        PyErr_Clear();
        throw common::ValueError("filename cannot be encoded as UTF-8");
    }
    std::string out(p, static_cast<size_t>(n));
    if (out.find('\0') != std::string::npos) throw common::ValueError("filename must not contain a null byte");
    return out;
}

// A str is used as it is; anything else goes through os.fspath, and its result passes the same
// path_text checks.
std::string coerce_filename(nb::handle filename) {
    if (PyUnicode_Check(filename.ptr())) return path_text(filename);
    nb::object path;
    try {
        path = nb::module_::import_("os").attr("fspath")(filename);
    } catch (nb::python_error&) {
        // Any exception out of os.fspath ends up here, including one raised by the object's own
        // __fspath__, so the caller gets a TypeError in each case.
        throw common::TypeError("filename must be a str or os.PathLike (e.g. pathlib.Path)");
    }
    // os.fspath hands bytes back unchanged and lets __fspath__ return bytes, so the result's type
    // still has to be checked.
    if (!PyUnicode_Check(path.ptr()))
        throw common::TypeError("filename os.PathLike must resolve to a str path; bytes paths are not supported");
    return path_text(path);
}

// Discovery, then the Python objects (built after the storage lock is
// released). The walk runs as a use of the file's change log, so no change
// through another object of the file is under way meanwhile, and the
// object's picture, taken (and sealed) as the use begins, is current for
// the whole walk.
void discover_into(FITS& f, bool lenient) {
    std::vector<DiscoveredHdu> found;
    {
        common::MutationLock& m = *f.files.mutation;
        std::optional<common::UseHold> use;
        // A file with no change log, such as one built by from_bytes, which does not call
        // watch_file, is walked without a hold.
        if (m.log) use.emplace(*m.log, [] {}, &m.picture);
        found = parse_hdus_from_file(f.files.storage, f.files.layout, lenient, f.filename);
    }
    // The cards and offsets are moved out of `found`, and the loop index becomes the HDU's
    // position in the file, so the order of discovery must be kept.
    std::vector<nb::object> objs;
    objs.reserve(found.size());
    for (size_t i = 0; i < found.size(); ++i)
        objs.push_back(make_hdu_object(found[i].kind, std::move(found[i].cards), i, f.filename,
                                       std::move(found[i].offsets), f.files));
    // The list is complete before the mutex is taken, so the lock covers just the move and no
    // reader can see a half-filled list.
    std::lock_guard<std::mutex> g(f.hdus_mu);
    f.hdus = std::move(objs);
}

// Wraps a freshly opened storage in the shared pieces the HDU objects are built with. They sit
// behind shared pointers, so copies of the handles reach the same slot, and close() shuts the file
// for all of them by emptying it.
hdu::FileHandles new_handles(common::Storage storage) {
    hdu::FileHandles h;
    h.storage = std::make_shared<common::StorageSlot>();
    *h.storage->guarded.lock() = std::move(storage);
    h.layout = std::make_shared<common::FileLayout>();
    h.taint = common::new_taint();
    h.mutation = std::make_shared<common::MutationLock>();
    return h;
}

// Joins the change log of a file on disk (common/change_log.h), which its
// other objects in this process and in processes forked from here share:
// the object is the file's writer when it holds the writer's lock ("r+",
// "w+"). A "w+" open has just emptied the file: that is a change from the
// first byte on for every other object of it.
void watch_file(FITS& f, const std::string& mode) {
    std::shared_ptr<common::ChangeLog> log;
    common::OpenerTicket ticket;
    {
        // The storage lock is held just long enough to fetch the log and the ticket; the fields of
        // the mutation lock are filled in after it is released.
        auto access = common::lock_file(f.files.storage);
        common::Storage& s = common::open_storage(access);
        log = s.join_change_log();
        ticket = s.opener_ticket();
    }
    // Without a log there is nobody to share changes with, so the mutation lock keeps its initial
    // state and discover_into takes no hold.
    if (!log) return;
    common::MutationLock& m = *f.files.mutation;
    m.log = log;
    m.ticket = ticket;
    m.writer = mode != "r";
    m.filename = f.filename;
    if (mode == "w+") {
        // The hold lasts to the end of this block, so it is gone before construct() goes on to
        // discover_into, which begins its own use of the same log.
        const common::ChangeHold change(*log, nullptr);
        log->note(0);
    }
}

// Opens the source first and builds the object in nanobind's memory afterwards, so a refused name,
// mode or open leaves no FITS to destroy. Then the change log is joined, the HDUs are discovered,
// and a writable .gz is registered, in that order.
void construct(FITS* self, nb::handle filename_obj, const std::string& mode, bool lenient) {
    std::string filename = coerce_filename(filename_obj);
    // The mode is checked before a source is touched, since opening with "w+" empties an existing
    // file.
    check_open_mode(mode);
    bool gz_writeback = false;
    bool gz_read_only = false;
    std::string gz_target;
    common::FileLock gz_lock;
    std::optional<common::Storage> storage;
    // A memory URL starts with no bytes whatever the mode, so discovery runs on an empty image.
    if (is_mem_url(filename)) {
        storage = common::Storage::from_memory({});
    } else if (is_remote_url(filename) || is_ftp_url(filename)) {
        // Only the downloader sees a password in the URL; the object's name
        // and every message carry it masked.
        const std::string url = std::move(filename);
        filename = mask_url_password(url);
        // Refused before the download starts, and with the masked name in the message.
        if (mode != "r") throw common::OsError("remote files are read-only; open '" + filename + "' with mode='r'");
        storage = open_remote_source_py(url);
    } else {
        // The .gz lock travels from the opened source through a local into the object, so it stays
        // held without a gap while the object is being built.
        OpenedSource src = open_local_source(filename, mode);
        storage = std::move(src.storage);
        gz_writeback = src.gz_writeback;
        gz_lock = std::move(src.gz_lock);
        // Remembered so that close() can warn about changes made to the decompressed image, which
        // mode "r" does not carry back to disk.
        gz_read_only = mode == "r" && is_gz_path(filename);
        // The target is settled at open time and stored with the object, next to the lock taken
        // for it.
        if (gz_writeback) gz_target = resolve_writeback_target(filename);
    }
    auto* f = new (self) FITS();
    f->filename = filename;
    f->mode = mode;
    f->gz_writeback = gz_writeback;
    f->gz_read_only = gz_read_only;
    f->gz_target = gz_target;
    f->gz_lock = std::move(gz_lock);
    f->files = new_handles(std::move(*storage));
    // The object was made by placement new and nanobind does not destroy an instance whose
    // __init__ threw, so the destructor is called by hand. Both .gz flags are cleared before it
    // runs.
    try {
        watch_file(*f, mode);
        discover_into(*f, lenient);
    } catch (...) {
        f->gz_writeback = false;  // nothing to write back from a failed open
        f->gz_read_only = false;
        f->~FITS();
        throw;
    }
    // The object's address is handed on only now that opening can no longer fail; earlier, the
    // handler above could have destroyed an object that was already tracked.
    if (f->gz_writeback) track_gz_writeback(f);
}

nb::object from_bytes(nb::handle data, nb::handle mode_obj, nb::handle lenient_obj) {
    std::vector<uint8_t> bytes;
    // bytes and bytearray are copied in one block. Any other iterable, such as a list or a
    // memoryview, is read item by item below.
    if (PyBytes_Check(data.ptr())) {
        auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data.ptr()));
        bytes.assign(p, p + PyBytes_GET_SIZE(data.ptr()));
    } else if (PyByteArray_Check(data.ptr())) {
        auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(data.ptr()));
        bytes.assign(p, p + PyByteArray_GET_SIZE(data.ptr()));
    } else if (PyUnicode_Check(data.ptr())) {
        // A str needs its own refusal: it is iterable, and an empty one has no item for the loop
        // to reject, so it would pass as empty data.
        throw common::TypeError("from_bytes: data must be bytes, bytearray or a sequence of ints 0..255, not str");
    } else {
        for (nb::handle item : data) {
            if (!pyargs::index_check(item.ptr()))
                throw common::TypeError("from_bytes: data items must be ints in range(0, 256), not " +
                                        pyargs::py_type_name(item));
            // A huge int such as 10**30 is clamped to the largest Py_ssize_t, so it fails the
            // range check below with the same ValueError as 256 does.
            const Py_ssize_t v = PyNumber_AsSsize_t(item.ptr(), nullptr);  // saturates, never raises OverflowError
            // -1 is both a legal result and the error mark, so a pending exception tells them
            // apart; a plain -1 goes on to the range check.
            if (v == -1 && PyErr_Occurred()) throw nb::python_error();
            if (v < 0 || v > 255) throw common::ValueError("from_bytes: data items must be in range(0, 256)");
            bytes.push_back(static_cast<uint8_t>(v));
        }
    }
    std::string mode = pyargs::str_arg(mode_obj, "mode");
    bool lenient = pyargs::bool_arg(lenient_obj, "lenient");
    if (mode != "r" && mode != "r+")
        throw common::ValueError("from_bytes supports mode 'r' or 'r+' (got '" + mode +
                                 "'); 'w+' would discard the provided bytes \u2014 use FITS(\"mem://\", \"w+\") to "
                                 "create an empty in-memory file");
    nb::handle cls = nb::type<FITS>();
    // inst_alloc gives raw memory that nanobind does not yet regard as a live FITS. The C++ object
    // is therefore constructed in place, and destroyed by hand if discovery fails.
    nb::object obj = nb::inst_alloc(cls);
    FITS* f = nb::inst_ptr<FITS>(obj);
    new (f) FITS();
    f->filename = "mem://";
    f->mode = mode;
    f->files = new_handles(common::Storage::from_memory(std::move(bytes)));
    try {
        discover_into(*f, lenient);
    } catch (...) {
        f->~FITS();
        throw;
    }
    // From here on nanobind owns the C++ object and will run its destructor. This must come after
    // discovery, or the failure path above would destroy it twice.
    nb::inst_mark_ready(obj);
    return obj;
}

// ---- lookup -------------------------------------------------------------

std::string upper_trim(std::string_view s) { return common::ascii_upper(common::trim(s)); }

// The position of the HDU named `name` (trimmed, case-insensitive), if any.
std::optional<size_t> find_by_name(const std::vector<nb::object>& hdus, const std::string& name) {
    // Both sides go through upper_trim, so " sci " finds an EXTNAME of 'SCI'. The first match in
    // file order wins when several HDUs share a name.
    std::string target = upper_trim(name);
    for (size_t i = 0; i < hdus.size(); ++i) {
        const auto& h = nb::cast<const hdu::HDU&>(hdus[i]);
        std::optional<std::string> ext;
        {
            // The cards are locked only while the value is copied out; the comparison runs without
            // the lock.
            auto cards = h.shared_cards()->guarded.lock();
            ext = common::parse_string_keyword((*cards)->cards(), "EXTNAME");
        }
        // An HDU with no EXTNAME card cannot match, not even an empty name; one whose EXTNAME is
        // blank does match an empty or blank name.
        if (ext && upper_trim(*ext) == target) return i;
    }
    return std::nullopt;
}

// Selects the wording of the error messages only; both uses accept and refuse the same keys.
enum class KeyUse { Index, Membership };

// A lookup key after type checks: `is_position` says which of the two other fields holds the
// value. A negative position is not yet wrapped, so messages can quote what the caller wrote.
struct ResolvedKey {
    bool is_position = false;
    int64_t position = 0;   // as given
    std::string name;       // as given
};

// Sorts a Python key into position or name without looking at the file. Types are tried in the
// order bool, integer-like, str, bytes, and anything else, None included, gets the ValueError at
// the end.
ResolvedKey resolve_key(nb::handle key, KeyUse use) {
    const bool idx = use == KeyUse::Index;
    // This test must come before the integer one: bool is a subclass of int in Python, so f[True]
    // would otherwise return the HDU at position 1.
    if (pyargs::is_bool_like(key.ptr()))
        throw common::ValueError(idx ? "FITS index must be int (HDU position) or str (EXTNAME); got bool"
                                     : "FITS membership test key must be int (HDU position) or str (EXTNAME); got bool");
    const char* unsupported = idx ? "FITS index must be int (HDU position) or str/bytes (EXTNAME)"
                                  : "FITS membership test key must be int (HDU position) or str/bytes (EXTNAME)";
    ResolvedKey r;
    if (pyargs::index_check(key.ptr())) {
        // number_index returns a new reference, released as soon as the value is read, before
        // either way out of this branch.
        PyObject* n = pyargs::number_index(key.ptr());
        if (!n) throw nb::python_error();
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(n, &overflow);
        Py_DECREF(n);
        // A value beyond 64 bits, such as 2**63, sets `overflow` and returns -1 without an
        // exception, while other failures return -1 with one. Both end as the ValueError for an
        // unsupported key.
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            throw common::ValueError(unsupported);
        }
        r.is_position = true;
        r.position = v;
        return r;
    }
    if (PyUnicode_Check(key.ptr())) {
        r.name = nb::cast<std::string>(key);
        return r;
    }
    if (PyBytes_Check(key.ptr())) {
        const char* p = PyBytes_AS_STRING(key.ptr());
        Py_ssize_t n = PyBytes_GET_SIZE(key.ptr());
        // Bytes carry no encoding, so only ASCII is taken as a name; one byte of 0x80 or more
        // refuses the whole key.
        for (Py_ssize_t i = 0; i < n; ++i)
            if (static_cast<unsigned char>(p[i]) >= 0x80) throw common::ValueError("FITS EXTNAME lookup key must be ASCII");
        r.name.assign(p, static_cast<size_t>(n));
        return r;
    }
    throw common::ValueError(unsupported);
}

// Applies Python's negative indexing once. With 3 HDUs, -1 gives 2 and -3 gives 0, while -4 gives
// -1 and 3 stays 3, both refused. The addition cannot overflow because it is done only for
// negative positions.
std::optional<size_t> adjusted_position(int64_t pos, size_t count) {
    int64_t p = pos < 0 ? pos + static_cast<int64_t>(count) : pos;
    if (p < 0 || static_cast<uint64_t>(p) >= count) return std::nullopt;
    return static_cast<size_t>(p);
}

// Works on its own copy of the HDU list, whose references keep the objects alive during the
// search. A miss raises ValueError, not the IndexError or KeyError of Python's containers;
// iteration does not depend on that, since the class defines __iter__.
nb::object getitem(FITS& f, nb::handle key) {
    ResolvedKey k = resolve_key(key, KeyUse::Index);
    auto hdus = f.hdu_list();
    if (k.is_position) {
        auto p = adjusted_position(k.position, hdus.size());
        if (!p) throw common::ValueError("HDU index " + std::to_string(k.position) + " out of range");
        return hdus[*p];
    }
    auto i = find_by_name(hdus, k.name);
    if (!i) throw common::ValueError("no HDU named '" + k.name + "'");
    return hdus[*i];
}

// A position out of range or an unknown name gives False, but a key of an unsupported type still
// raises in resolve_key, so `None in f` is an error.
bool contains(FITS& f, nb::handle key) {
    ResolvedKey k = resolve_key(key, KeyUse::Membership);
    auto hdus = f.hdu_list();
    if (k.is_position) return adjusted_position(k.position, hdus.size()).has_value();
    return find_by_name(hdus, k.name).has_value();
}

// The tests also accept subclasses and the first match decides, so a type derived from one of
// these prints the label of its base.
const char* kind_label(nb::handle h) {
    if (nb::isinstance<hdu_image::ImageHDU>(h)) return "IMAGE_HDU";
    if (nb::isinstance<hdu_table::TableHDU>(h)) return "BINARY_TBL";
    if (nb::isinstance<hdu_ascii_table::AsciiTableHDU>(h)) return "ASCII_TBL";
    return "UNKNOWN";
}

// Must work in every state of the object, so it finds the status first and reads the HDU list and
// headers only when the file is open.
std::string repr(FITS& f) {
    std::string status;
    {
        auto& mu = f.files.storage->guarded.mutex();
        // The mutex is asked before it is locked, so a poisoned slot is reported as a status
        // without the lock being taken.
        if (mu.poisoned()) {
            status = "poisoned";
        } else {
            auto a = common::lock_file(f.files.storage);
            status = a->has_value() ? "open" : "closed";
        }
    }
    std::string out = "  file: " + f.filename + "\n  mode: " + f.mode + "\n";
    if (status != "open") return out + "  status: " + status + "\n";
    out += "  extnum  hdutype     extname\n";
    for (auto& obj : f.hdu_list()) {
        const auto& h = nb::cast<const hdu::HDU&>(obj);
        auto ext = common::parse_string_keyword(h.header_snapshot(), "EXTNAME");
        // 64 bytes are enough: a 20-digit index and the longest label still give only 35
        // characters. The EXTNAME has no fixed limit here, so it is appended outside the buffer.
        char line[64];
        std::snprintf(line, sizeof line, "  %-7llu %-11s ", static_cast<unsigned long long>(h.index()), kind_label(obj));
        out += line + ext.value_or("") + "\n";
    }
    return out;
}

// Reads the whole file into a vector with the interpreter lock released, then copies it into a
// bytes object, so for a moment two copies are in memory.
nb::bytes to_bytes(FITS& f) {
    std::vector<uint8_t> all;
    {
        // Declared first so that it is undone last: the storage lock and the snapshot lock are
        // released before the thread waits for the interpreter lock again. Taking it back while
        // holding them could deadlock with a thread that has the interpreter lock and wants the
        // file.
        const lib::ByteWorkUnlocked unlocked;
        auto mutation = lock_for_snapshot(f.files);
        auto a = common::lock_file(f.files.storage);
        all = common::open_storage(a).read_all();
    }
    // Python objects may be created only with the interpreter lock held, hence outside the block
    // above.
    return nb::bytes(reinterpret_cast<const char*>(all.data()), all.size());
}

void close(FITS& f);

// Whether an HDU of `f` is inside a buffering context of another thread
// that is still running.
bool context_elsewhere(FITS& f) {
    // A yes from one HDU is enough. The answer can change at once unless the caller holds the
    // exclusive borrow, as close_after_contexts does.
    for (const auto& obj : f.hdu_list())
        if (nb::cast<const hdu::HDU&>(obj).borrow.reserved_elsewhere()) return true;
    return false;
}

// close() once the buffering contexts other running threads have open on
// its HDUs have ended: waited for with no borrow held (their __exit__ needs
// the HDU, and the thread may need this object meanwhile) and with the
// interpreter lock let go.
void close_after_contexts(FITS& f) {
    // Another thread may open a new context between the end of the wait and the borrow, so the
    // check is repeated under the borrow. If one is found, the borrow ends with this pass and the
    // wait starts over; otherwise close() runs with the borrow still held.
    for (;;) {
        for (const auto& obj : f.hdu_list()) nb::cast<const hdu::HDU&>(obj).borrow.wait_while_reserved_elsewhere();
        common::ExclusiveBorrow b(f.borrow);
        if (!context_elsewhere(f)) return close(f);
    }
}

// Closes the file taken out of the slot with the interpreter lock let go
// of (a network file system may flush there); a failure of the final
// close(2) is raised once everything is released.
void close_taken(const FITS& f, common::Storage& taken) {
    int err;
    {
        // The error code is carried out of this block because the exception is to be raised with
        // the interpreter lock held again.
        const lib::ByteWorkUnlocked unlocked;
        err = taken.close_file();
    }
    if (err)
        throw common::OsError("close: failed to close '" + f.filename + "': " + common::os_error_from_errno(err).what());
}

void close(FITS& f) {
    for (auto& obj : f.hdu_list()) {
        const auto& h = nb::cast<const hdu::HDU&>(obj);
        // Null means no context is open on this HDU; otherwise it is the context's name, used in
        // the messages.
        const char* ctx = h.open_buffering_context();
        if (!ctx) continue;
        const std::string at = "cannot close FITS while HDU at index " + std::to_string(h.index()) + " is inside ";
        if (h.borrow.refusal_inside_context(nullptr))  // the abandoned message: its thread ended
            throw common::ValueError(at + "an " + ctx + " context left open by a thread that ended without "
                                     "exiting it; that context object's __exit__() (on any thread) writes its "
                                     "rows and ends it");
        throw common::ValueError(at + ctx + " context; exit the context first");
    }
    // Swapping with an empty optional empties the slot while the locks are held, so users of the
    // file see it as closed from then on. The slow work on `taken` happens later without these
    // locks, which are taken in the same order as in to_bytes().
    std::optional<common::Storage> taken;
    {
        const lib::ByteWorkUnlocked unlocked;
        auto mutation = lock_for_snapshot(f.files);
        auto a = common::lock_file(f.files.storage);
        taken.swap(*a);
    }
    // The slot was already empty, so a second close() ends here without an error.
    if (!taken) return;
    // Only a changed image needs the warning; an unchanged .gz opened "r" falls through to the
    // plain close.
    if (f.gz_read_only && taken->is_dirty()) {
        taken.reset();  // closed first: the warning may be raised as an error
        warn_unsaved_gz_changes(f, true);
        return;
    }
    if (!f.gz_writeback) return close_taken(f, *taken);
    // A tainted image is discarded with the refusal; a failed write-back puts
    // the storage back into the slot, so the object stays open and dirty and
    // close() or sync() can be called again once the cause is fixed.
    gz_close_writeback(f, std::move(*taken));
}

// A .gz opened "r" has no write-back and takes the plain branch, like a file on disk or in memory.
// An empty slot there means the file is closed, and the call does nothing.
void sync(FITS& f) {
    if (!f.gz_writeback) {
        auto a = common::lock_file(f.files.storage);
        if (a->has_value()) (*a)->sync();
        return;
    }
    gz_sync_writeback(f);
}

}  // namespace

}  // namespace fits

// Registers the class with its constructor, lookup, iteration and closing, and lets three helpers
// add the creating and writing methods to the same class object. The lambdas take the borrow a
// call needs and leave the work to the functions above.
void bind_fits(nb::module_& m) {
    using fits::FITS;
    nb::class_<FITS> cls(m, "FITS", R"doc(An open FITS file: a sequence of HDUs.

filename: a local path (str or os.PathLike); "mem://" or "memkeep://" for an
    empty file in memory; a name ending in ".gz" for a gzip-compressed file
    (decompressed into memory, written back on close() and sync() when opened
    "r+" or "w+"); or an http://, https://, ftp:// or ftps:// URL (downloaded
    into memory, mode "r" only).
mode: "r" reads, "r+" reads and writes an existing file, "w+" creates the
    file (or empties an existing one) for reading and writing. Every change
    is written through at once; there is no save step. A local file opened
    "r+" or "w+" is locked against a second writer; one opened "r" refuses
    changes with OSError. An image in memory ("mem://", from_bytes, a .gz
    file, a download) takes changes in every mode; only a .gz file opened
    "r+" or "w+" carries them back to disk. A child process made by fork()
    may read through the parent's object, and overwrite pixels or
    fixed-width table cells in place in a file on disk; every other change
    through it raises OSError: a process that changes a file opens it itself.
    An object other than the file's writer (one opened "r" beside it, or one
    a forked child inherited) raises OSError, reading and writing nothing,
    for an HDU the writer has moved or whose header it changed since that
    object read the file's layout, and a forked child's copy raises OSError
    for every call once the process that opened it has closed it: open the
    file again to read it as it is now (a forked worker that writes needs its
    pool made after the writer's changes to the file's layout).
lenient: when True, bytes outside printable ASCII in headers are read as "_"
    instead of refusing the file (for archive files written by tools that do
    not follow the standard). It changes nothing else.

FITS.from_bytes(data) opens a file held in a bytes-like object; to_bytes()
gives the whole file back as bytes.

Index an open file by position or by EXTNAME (f[0], f["SCI"]), iterate it,
or use len(f); use it as a context manager to close it. New HDUs are added by
write_image, write_table, write and the create_*_hdu methods.

Raises OSError for an unknown mode, when the file cannot be opened, is
locked by another writer, or a remote file is opened for writing; ValueError
for a malformed file or a filename holding a NUL byte; TypeError for
arguments of the wrong type.)doc");
    fits::bind_fits_create(cls);
    fits::bind_fits_create_ascii(cls);
    fits::bind_fits_writers(cls);
    cls
        .def(
            "__init__",
            [](FITS* self, nb::handle filename, nb::handle mode, nb::handle lenient) {
                // Arguments arrive as plain handles and are converted here, so a wrong type raises
                // before a file is opened, locked or emptied.
                std::string mode_s = pyargs::str_arg(mode, "mode");
                bool lenient_b = pyargs::bool_arg(lenient, "lenient");
                fits::construct(self, filename, mode_s, lenient_b);
            },
            nb::arg("filename"), nb::arg("mode") = "r", nb::kw_only(), nb::arg("lenient") = false,
            nb::sig("def __init__(self, filename: str | os.PathLike[str], mode: str = \"r\", *, lenient: bool = False) -> None"),
            "Open `filename` in `mode` (\"r\", \"r+\" or \"w+\"); see the class for the sources and options. "
            "Raises OSError for another mode or when the file cannot be opened or is locked, ValueError for a "
            "malformed file, TypeError for arguments of the wrong type.")
        .def_static("from_bytes", &fits::from_bytes, nb::arg("data"), nb::arg("mode") = "r", nb::kw_only(),
                    nb::arg("lenient") = false,
                    nb::sig("def from_bytes(data: collections.abc.Iterable[int], mode: str = \"r\", *, "
                            "lenient: bool = False) -> FITS"),
                    "Open a FITS file held in memory: `data` is any bytes-like object and is copied. `mode` is "
                    "\"r\" or \"r+\" (either takes changes, which stay in memory; read them back with to_bytes()); "
                    "`lenient` as for FITS(). Raises ValueError for another mode (\"w+\" included), malformed "
                    "bytes or an int item outside 0..255, TypeError when `data` is a str or neither bytes-like "
                    "nor a sequence of ints.")
        .def_prop_ro("hdus", [](FITS& f) {
            // The list is built anew on each access, so a caller who changes it does not change
            // the file's own list.
            nb::list l;
            for (auto& h : f.hdu_list()) l.append(h);
            return l;
        },
        nb::for_getter(nb::sig("def hdus(self, /) -> list[typing.Any]")),
        "A new list of the file's HDU objects, in file order (the same objects indexing returns).")
        .def_prop_ro("filename", [](FITS& f) { return f.filename; },
                     "The name the file was opened with (the URL of a remote file, \"mem://\" for from_bytes).")
        .def_prop_ro("closed", [](FITS& f) {
            // Takes only the storage lock and no borrow. An empty slot is what close() leaves
            // behind, so no separate flag is kept.
            auto a = common::lock_file(f.files.storage);
            return !a->has_value();
        }, "True once close() has run; every access to the file's bytes then raises OSError \"file is closed\".")
        .def("__len__", [](FITS& f) { return f.hdu_count(); },
             nb::sig("def __len__(self) -> int"))
        .def("__iter__", [](FITS& f) {
            // The iterator runs over a list made when the loop starts, so HDUs appended inside the
            // loop body are not visited.
            nb::list l;
            for (auto& h : f.hdu_list()) l.append(h);
            return nb::iter(l);
        },
        nb::sig("def __iter__(self) -> collections.abc.Iterator[typing.Any]"))
        .def("__getitem__", [](FITS& f, nb::handle key) {
            // A shared borrow covers the lookup, where close() takes the exclusive one. None is
            // let through by the binding so that resolve_key can refuse it with its own message.
            common::SharedBorrow b(f.borrow);
            return fits::getitem(f, key);
        }, nb::arg("key").none(),
        nb::sig("def __getitem__(self, key: typing.SupportsIndex | str | bytes) -> typing.Any"))
        .def("__contains__", [](FITS& f, nb::handle key) {
            common::SharedBorrow b(f.borrow);
            return fits::contains(f, key);
        }, nb::arg("key").none(),
        nb::sig("def __contains__(self, key: object) -> bool"))
        .def("__repr__", [](FITS& f) {
            common::SharedBorrow b(f.borrow);
            return fits::repr(f);
        })
        .def("to_bytes", [](FITS& f) {
            // The borrow is held for the whole copy, also while to_bytes() has let go of the
            // interpreter lock and other Python threads can call this object.
            common::SharedBorrow b(f.borrow);
            return fits::to_bytes(f);
        }, nb::sig("def to_bytes(self) -> bytes"),
           "The whole file as bytes, as it stands now (for a .gz file, its uncompressed image). "
           "Raises OSError when the file is closed.")
        .def("__enter__", [](nb::handle self) { return nb::borrow(self); },
             nb::sig("def __enter__(self) -> typing.Self"))
        .def("__exit__",
             [](FITS& f, nb::handle, nb::handle, nb::handle) {
                 // Returning false lets an exception from the with body carry on. An error raised
                 // by the close itself replaces it, with the first kept as its context.
                 fits::close_after_contexts(f);
                 return false;
             },
             nb::arg("_exc_type").none(), nb::arg("_exc_value").none(), nb::arg("_exc_tb").none(),
             nb::sig("def __exit__(self, _exc_type: type[BaseException] | None, _exc_value: BaseException | None, "
                     "_exc_tb: types.TracebackType | None) -> None"))
        .def("close", [](FITS& f) {
            // No borrow is taken here: close_after_contexts takes its own after waiting, and one
            // held from here would last through the wait and get in the way of the thread being
            // waited for.
            fits::close_after_contexts(f);
        }, nb::sig("def close(self) -> None"),
           "Close the file; a changed .gz file opened \"r+\" or \"w+\" is compressed and written back first. "
           "HDU objects stay usable for their header cards, but their data can no longer be reached. Closing "
           "twice does nothing. In the process that opened the file, the writer's lock goes at once, even "
           "while forked children hold copies of this object, and every later call through such a copy "
           "raises OSError; a forked child's close of its copy leaves the opener's lock alone. Waits while a compressed HDU is inside extending() or appending() on another "
           "thread. Raises ValueError while one is inside such a context of this thread (or of a thread that "
           "ended without leaving it, or, in a forked child, of the parent process or while a thread of the "
           "parent was using an HDU of it at the fork), OSError when the write-back fails (the object then stays open) or "
           "would write, in a process forked from the one that opened the file, changes that are that "
           "process's to write back (the object then stays open), and "
           "OSError when the system reports an error at the file's final close (a network file system reports "
           "writes it could not complete there): the file is closed and every resource released all the same.")
        .def("sync", [](FITS& f) {
            common::SharedBorrow b(f.borrow);
            fits::sync(f);
        }, nb::sig("def sync(self) -> None"),
           "Flush the file to disk (a changed writable .gz file is written back); does nothing once the file "
           "is closed. Raises OSError when the flush or the write-back fails, and in a process forked from "
           "the one that opened a .gz file when it would write back changes that are that process's to write.");
}
