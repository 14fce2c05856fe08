/*
 * Splits FTP URLs into their fields, spots names ending in ".gz" and hides passwords, all by plain
 * text search. Masking and FTP parsing split at the same points, the last "@" of the authority and
 * the first ":" before it, so the text hidden is the text parsed as the password. Parse errors
 * mask the URL before quoting it.
 */
#include "fits/remote_url.h"

#include "common/errors.h"
#include "fits/open_source.h"

namespace fits {

namespace {

// [begin, end) of the authority: after "://" up to the first "/" (and for
// http(s), where the client's own parser stops there too, "?" or "#").
std::pair<size_t, size_t> authority_span(const std::string& url) {
    const size_t sep = url.find("://");
    if (sep == std::string::npos) return {0, 0};
    const size_t begin = sep + 3;
    size_t end = is_ftp_url(url) ? url.find('/', begin) : url.find_first_of("/?#", begin);
    if (end == std::string::npos) end = url.size();
    return {begin, end};
}

// An unsigned 16-bit decimal: optional "+", then one or more digits.
bool parse_port(const std::string& text, uint16_t& port) {
    size_t i = text.size() > 0 && text[0] == '+' ? 1 : 0;
    if (i == text.size()) return false;
    uint32_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<uint32_t>(text[i] - '0');
        // Tested after each digit, so v reaches at most 65535 * 10 + 9 = 655359 and cannot
        // overflow 32 bits, however long the text.
        if (v > 65535) return false;
    }
    port = static_cast<uint16_t>(v);
    return true;
}

}  // namespace

std::string mask_url_password(const std::string& url) {
    const auto [begin, end] = authority_span(url);
    // Must come first: for the {0, 0} of a URL without "://", end - 1 below would wrap to the
    // largest size_t.
    if (begin == end) return url;
    const size_t at = url.rfind('@', end - 1);
    if (at == std::string::npos || at < begin) return url;
    const size_t colon = url.find(':', begin);
    // A colon after the "@" belongs to the port, so there is no password to hide.
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

FtpUrl parse_ftp_url(const std::string& url) {
    FtpUrl out;
    std::string rest;
    if (url.rfind("ftps://", 0) == 0) {
        out.tls = true;
        rest = url.substr(7);
    } else if (url.rfind("ftp://", 0) == 0) {
        rest = url.substr(6);
    } else {
        throw common::OsError("not an ftp URL: " + mask_url_password(url));
    }
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    out.path = slash == std::string::npos ? "/" : rest.substr(slash);

    std::string hostport;
    // For "bob:x:y@h:2121" the user is "bob", the password "x:y" and hostport "h:2121".
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::string userpart = authority.substr(0, at);
        hostport = authority.substr(at + 1);
        const size_t colon = userpart.find(':');
        out.user = userpart.substr(0, colon);
        out.password = colon == std::string::npos ? "" : userpart.substr(colon + 1);
    } else {
        hostport = authority;
        out.user = "anonymous";
        out.password = kAnonymousFtpPassword;
    }
    const size_t colon = hostport.rfind(':');
    out.host = hostport.substr(0, colon);
    // Without a colon the port stays 21; a colon with nothing after it is an error.
    if (colon != std::string::npos && !parse_port(hostport.substr(colon + 1), out.port))
        throw common::OsError("bad port in ftp URL: " + mask_url_password(url));
    if (out.host.empty()) throw common::OsError("ftp URL has no host: " + mask_url_password(url));
    return out;
}

bool url_names_gz(const std::string& url) {
    // With neither mark present, substr gets npos and keeps the whole URL.
    const std::string cut = url.substr(0, url.find_first_of("?#"));
    if (cut.size() < 3) return false;
    const std::string tail = cut.substr(cut.size() - 3);
    return tail[0] == '.' && (tail[1] == 'g' || tail[1] == 'G') && (tail[2] == 'z' || tail[2] == 'Z');
}

}  // namespace fits
