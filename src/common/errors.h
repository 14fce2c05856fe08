// Engine error types: one C++ type per Python exception kind.
//
// Engine code throws these with the exact user-facing message; the single
// translator in src/lib turns each into the matching Python exception.
// Nothing else catches and re-wraps them. No type here touches Python, so
// they may be thrown while engine locks are held.
#pragma once

#include <stdexcept>
#include <string>

namespace common {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// OSError. With an errno (a failure the system reports, or refuses ahead
// of the system in its terms), Python's OSError(errno, what, filename):
// e.errno, e.strerror and e.filename (none when `filename` is empty).
class OsError : public Error {
public:
    using Error::Error;
    OsError(const std::string& what, int err, const std::string& filename)
        : Error(what), errno_(err), filename_(filename) {}
    int error_number() const noexcept { return errno_; }  // 0: none
    // Copying an exception must not throw: the name is shared, not copied.
    const char* filename() const noexcept { return filename_.what(); }

private:
    int errno_ = 0;
    std::runtime_error filename_{""};
};
class ValueError : public Error { public: using Error::Error; };            // ValueError
class TypeError : public Error { public: using Error::Error; };             // TypeError
class KeyError : public Error { public: using Error::Error; };              // KeyError
class IndexError : public Error { public: using Error::Error; };            // IndexError
class NotImplementedError : public Error { public: using Error::Error; };   // NotImplementedError
class RuntimeError : public Error { public: using Error::Error; };          // RuntimeError
class BufferError : public Error { public: using Error::Error; };           // BufferError
class OverflowError : public Error { public: using Error::Error; };         // OverflowError

// An internal invariant breach (SystemError in Python). While one unwinds,
// every PoisonMutex guard it passes poisons its mutex (see sync.h).
class InternalError : public Error {
public:
    explicit InternalError(const std::string& what);
    InternalError(const InternalError& other);
    ~InternalError() override;
};

// True while an InternalError object exists on this thread, i.e. while one
// is being thrown or unwound. Lock guards consult it in their destructors.
bool internal_error_in_flight() noexcept;

// I/O failure texts shared by the storage helpers.
inline constexpr const char* kShortRead = "failed to fill whole buffer";
inline constexpr const char* kShortWrite = "failed to write whole buffer";

// OsError carrying the text of errno `err` (strerror).
OsError os_error_from_errno(int err);
// The same carrying `err` itself and the name of the file it concerns
// (OsError's errno form).
OsError os_error_from_errno(int err, const std::string& filename);

}  // namespace common
