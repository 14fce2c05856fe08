/*
 * Keeps a per-thread balance of InternalError constructions and destructions, which
 * internal_error_in_flight tests against zero, and builds OsError values from errno codes.
 */
#include "common/errors.h"

#include <cstring>

namespace common {

namespace {
thread_local int g_internal_errors_alive = 0;
}

InternalError::InternalError(const std::string& what) : Error(what) { ++g_internal_errors_alive; }
// The copy must be counted too: its destructor subtracts one like any other, and the balance would
// otherwise fall below zero.
InternalError::InternalError(const InternalError& other) : Error(other) { ++g_internal_errors_alive; }
InternalError::~InternalError() { --g_internal_errors_alive; }

bool internal_error_in_flight() noexcept { return g_internal_errors_alive > 0; }

OsError os_error_from_errno(int err) {
    char buf[256];
    // GNU strerror_r returns the message pointer (may not use buf).
    const char* msg = strerror_r(err, buf, sizeof buf);
    return OsError(std::string(msg));
}

OsError os_error_from_errno(int err, const std::string& filename) {
    return OsError(os_error_from_errno(err).what(), err, filename);
}

}  // namespace common
