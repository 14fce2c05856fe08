// The text rules of remote names: the FTP URL grammar, which URLs are
// gunzipped, and the masking of passwords in every message and name shown.
// Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <string>

namespace fits {

// The password sent for an anonymous FTP login (the URL names no user).
// Not a secret: anonymous servers accept any text, by convention.
inline constexpr const char* kAnonymousFtpPassword = "anonymous";

// An ftp:// or ftps:// URL taken apart byte for byte: nothing is
// percent-decoded or case-folded.
struct FtpUrl {
    bool tls = false;         // ftps:// (explicit TLS on the control port)
    std::string host;         // never empty; "[::1]" keeps its brackets
    uint16_t port = 21;
    std::string user;         // "anonymous" when the URL names none
    std::string password;     // kAnonymousFtpPassword when the URL names no user
    std::string path;         // from the first "/" after the authority; "/" if none
};

// OsError "not an ftp URL: {}", "bad port in ftp URL: {}" (checked before)
// "ftp URL has no host: {}"; each quotes the URL with its password masked.
FtpUrl parse_ftp_url(const std::string& url);

// The URL with the password of its user part (from the first ":" before
// the last "@" of the authority) replaced by "***"; anything else unchanged.
// The authority ends at the first "/" (for http(s) also at "?" or "#").
std::string mask_url_password(const std::string& url);

// True when the URL, cut at its first "?" or "#", ends in ".gz" in any
// letter case (scheme and host included, so "http://host.gz" counts).
bool url_names_gz(const std::string& url);

}  // namespace fits
