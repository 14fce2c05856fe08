// Downloads of remote files into memory: http(s):// and ftp(s):// through
// libcurl, gunzipped while the bytes arrive when the URL names a ".gz".
//
// Pure C++: no Python and no engine lock. The Python-facing caller
// (remote_source_py.h) runs fetch_remote_file with the interpreter lock
// released. Every download builds its own client and connection, so any
// number may run at once on different threads.
//
// Safety settings every transfer carries: certificate and host-name
// verification against the system's trusted roots (https, ftps); ftps is
// explicit TLS on the control port (AUTH TLS) with the data channel
// protected too, and never falls back to clear text; the user name and
// password go to the client apart from the URL and are never quoted (every
// message shows the URL through mask_url_password); the FTP data connection
// goes to the control connection's peer (EPSV first, the address of a PASV
// reply ignored); a connect bound and a no-progress bound; the body and
// the gunzipped bytes are bounded by `RemoteLimits::max_bytes`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fits {

struct RemoteLimits {
    uint64_t max_bytes;          // the body, and the gunzipped bytes
    long connect_timeout_s = 30; // TCP connect and TLS handshake
    long stall_timeout_s = 60;   // a transfer that moves no byte this long fails
};

// The machine's physical memory as the size bound, with the default timeouts.
RemoteLimits default_remote_limits();

// The file named by an http(s):// or ftp(s):// URL, gunzipped when
// url_names_gz(url). Errors are common::OsError:
//   "Failed to fetch '{}': {}"        transfer, TLS, login, HTTP status >= 400
//                                      ("HTTP status {}"), size bound
//   "Failed to gunzip remote '{}': {}" a ".gz" body that does not decode, or
//                                      that decodes past the size bound
// plus the FTP URL grammar's own errors (remote_url.h). The URL in every
// message has its password masked.
std::vector<uint8_t> fetch_remote_file(const std::string& url, const RemoteLimits& limits);

}  // namespace fits
