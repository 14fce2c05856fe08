#include "fits/remote_source.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

#include "common/errors.h"
#include "common/storage.h"
#include "fits/byte_spool.h"
#include "fits/gzip_codec.h"
#include "fits/open_source.h"
#include "fits/remote_url.h"

namespace fits {

namespace {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw common::OsError("the network client could not be initialised");
    });
}

struct EasyHandle {
    CURL* h = curl_easy_init();
    ~EasyHandle() { curl_easy_cleanup(h); }
};

struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
};

common::OsError fetch_error(const std::string& shown, const std::string& cause) {
    return common::OsError("Failed to fetch '" + shown + "': " + cause);
}

common::OsError gunzip_error(const std::string& shown, const std::string& cause) {
    return common::OsError("Failed to gunzip remote '" + shown + "': " + cause);
}

// State shared with the client's callbacks for one transfer.
struct Transfer {
    CURL* easy = nullptr;
    std::string shown;  // the URL with its password masked
    bool http = false;
    ByteSpool body;
    std::optional<GunzipStream> gunzip;  // decodes into `body` as bytes arrive
    bool started = false;                // the first body bytes were seen
    bool content_encoded = false;        // the client decodes a Content-Encoding
    std::optional<common::OsError> failure;

    explicit Transfer(uint64_t max_bytes) : body(max_bytes) {}
};

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Header lines of every response (redirects included): only whether the
// final body arrives content-encoded matters, since then its announced
// length is not the length of what is stored.
size_t on_header(char* data, size_t size, size_t count, void* ctx) {
    auto& t = *static_cast<Transfer*>(ctx);
    const std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        t.content_encoded = false;
    } else if (starts_with_nocase(line, "content-encoding:")) {
        std::string_view v = line.substr(17);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
        t.content_encoded = !v.empty() && !starts_with_nocase(v, "identity");
    }
    return size * count;
}

// The first body bytes: an HTTP error status stops the transfer before any
// of the error page is kept; an announced length reserves the result once.
bool begin_body(Transfer& t) {
    t.started = true;
    if (t.http) {
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 400) {
            t.failure = fetch_error(t.shown, "HTTP status " + std::to_string(code));
            return false;
        }
    }
    curl_off_t announced = -1;
    if (!t.gunzip && !t.content_encoded &&
        curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0)
        t.body.expect(static_cast<uint64_t>(announced));
    return true;
}

// Never lets an exception into the client: a failure is kept in the
// transfer and the client told to stop (returning less than it gave).
size_t on_body(char* data, size_t size, size_t count, void* ctx) {
    auto& t = *static_cast<Transfer*>(ctx);
    const size_t n = size * count;
    try {
        if (!t.started && !begin_body(t)) return 0;
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data), n);
        if (t.gunzip) {
            try {
                t.gunzip->feed(bytes);
            } catch (const common::OsError& e) {
                t.failure = gunzip_error(t.shown, e.what());
                return 0;
            }
        } else {
            t.body.append(bytes);
        }
    } catch (const common::OsError& e) {
        t.failure = fetch_error(t.shown, e.what());
        return 0;
    } catch (const std::bad_alloc&) {
        t.failure = fetch_error(t.shown, "out of memory");
        return 0;
    } catch (const std::exception& e) {
        t.failure = fetch_error(t.shown, e.what());
        return 0;
    }
    return n;
}

// The client's reason for a failed transfer. Its detailed text is used
// where it says more, except for a refused connection, whose detail only
// adds timings.
std::string failure_cause(CURLcode rc, const char* errbuf) {
    std::string text = errbuf[0] != '\0' && rc != CURLE_COULDNT_CONNECT ? errbuf : curl_easy_strerror(rc);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

template <class T>
void set(CURL* easy, CURLoption opt, T value) {
    if (const CURLcode rc = curl_easy_setopt(easy, opt, value); rc != CURLE_OK)
        throw common::OsError(std::string("the network client refused a setting: ") + curl_easy_strerror(rc));
}

void set_common(CURL* easy, Transfer& t, const RemoteLimits& limits, char* errbuf) {
    set(easy, CURLOPT_NOSIGNAL, 1L);  // name resolution must not use SIGALRM in a threaded host
    set(easy, CURLOPT_ERRORBUFFER, errbuf);
    set(easy, CURLOPT_WRITEFUNCTION, on_body);
    set(easy, CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(easy, CURLOPT_BUFFERSIZE, 256L << 10);
    set(easy, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_s);
    set(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(easy, CURLOPT_LOW_SPEED_TIME, limits.stall_timeout_s);
    set(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    set(easy, CURLOPT_SSL_VERIFYHOST, 2L);
}

std::string url_part(CURLU* u, CURLUPart part) {
    char* p = nullptr;
    if (curl_url_get(u, part, &p, CURLU_URLDECODE) != CURLUE_OK || !p) return {};
    std::string out(p);
    curl_free(p);
    return out;
}

bool has_control_char(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

void perform(Transfer& t, const char* errbuf) {
    const CURLcode rc = curl_easy_perform(t.easy);
    if (t.failure) throw *t.failure;
    if (rc != CURLE_OK) throw fetch_error(t.shown, failure_cause(rc, errbuf));
    if (t.http && !t.started) {  // an empty body: the status was not seen yet
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 400) throw fetch_error(t.shown, "HTTP status " + std::to_string(code));
    }
    if (t.gunzip) {
        try {
            t.gunzip->finish(/*allow_empty=*/false);
        } catch (const common::OsError& e) {
            throw gunzip_error(t.shown, e.what());
        }
    }
}

// http:// and https://: the client parses the URL; any user and password
// in it are taken out and handed over apart from it.
void setup_http(CURL* easy, Transfer& t, UrlHandle& u, const std::string& url) {
    if (const CURLUcode uc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK)
        throw fetch_error(t.shown, curl_url_strerror(uc));
    const std::string user = url_part(u.h, CURLUPART_USER);
    const std::string password = url_part(u.h, CURLUPART_PASSWORD);
    curl_url_set(u.h, CURLUPART_USER, nullptr, 0);
    curl_url_set(u.h, CURLUPART_PASSWORD, nullptr, 0);
    set(easy, CURLOPT_CURLU, u.h);
    set(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    set(easy, CURLOPT_FOLLOWLOCATION, 1L);
    set(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(easy, CURLOPT_MAXREDIRS, 5L);
    // A gzip content encoding is undone by the client, except for a ".gz"
    // name: that body is gunzipped here, and a server that labels a stored
    // .gz file as gzip-encoded must not have it unpacked twice.
    if (!t.gunzip) set(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    set(easy, CURLOPT_HEADERFUNCTION, on_header);
    set(easy, CURLOPT_HEADERDATA, static_cast<void*>(&t));
    if (!user.empty() || !password.empty()) {
        set(easy, CURLOPT_USERNAME, user.c_str());
        set(easy, CURLOPT_PASSWORD, password.c_str());
    }
}

// ftp:// and ftps://: the URL is taken apart by our own grammar and the
// client is given host, port and path separately, the path encoded so
// that it reaches RETR byte for byte ("/" included: no CWD is sent).
void setup_ftp(CURL* easy, Transfer& t, UrlHandle& u, const FtpUrl& f, const RemoteLimits& limits) {
    // A CR or LF would end the FTP command early and start another.
    if (has_control_char(f.host) || has_control_char(f.user) || has_control_char(f.password) ||
        has_control_char(f.path))
        throw fetch_error(t.shown, "control character in the URL");
    // The client lists a directory for a path ending in "/" instead of
    // retrieving it; a directory is not a file.
    if (f.path.back() == '/') throw fetch_error(t.shown, "the URL names a directory, not a file");
    const std::string port = std::to_string(f.port);
    const std::string path = "/" + f.path;
    for (auto [part, text, flags] : {std::tuple{CURLUPART_SCHEME, "ftp", 0u},
                                     std::tuple{CURLUPART_HOST, f.host.c_str(), 0u},
                                     std::tuple{CURLUPART_PORT, port.c_str(), 0u},
                                     std::tuple{CURLUPART_PATH, path.c_str(), unsigned(CURLU_URLENCODE)}}) {
        if (const CURLUcode uc = curl_url_set(u.h, part, text, flags); uc != CURLUE_OK)
            throw fetch_error(t.shown, curl_url_strerror(uc));
    }
    set(easy, CURLOPT_CURLU, u.h);
    set(easy, CURLOPT_PROTOCOLS_STR, "ftp");
    set(easy, CURLOPT_PROXY, "");  // FTP goes direct, whatever the proxy variables say
    set(easy, CURLOPT_USERNAME, f.user.c_str());
    set(easy, CURLOPT_PASSWORD, f.password.c_str());
    set(easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    // The data connection goes to the control connection's peer: EPSV first
    // (also what IPv6 needs), and the address of a PASV reply is ignored.
    set(easy, CURLOPT_FTP_USE_EPSV, 1L);
    set(easy, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    set(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, limits.stall_timeout_s);
    if (f.tls) {
        set(easy, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        set(easy, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
    }
}

}  // namespace

RemoteLimits default_remote_limits() {
    const uint64_t physical = common::physical_memory_bytes();
    return RemoteLimits{physical != 0 ? physical : UINT64_MAX};
}

std::vector<uint8_t> fetch_remote_file(const std::string& url, const RemoteLimits& limits) {
    const bool http = is_remote_url(url);
    std::optional<FtpUrl> ftp;
    if (!http) ftp = parse_ftp_url(url);
    init_curl_once();
    Transfer t(limits.max_bytes);
    t.shown = mask_url_password(url);
    t.http = http;
    EasyHandle easy;
    UrlHandle u;
    if (!easy.h || !u.h) throw fetch_error(t.shown, "out of memory");
    t.easy = easy.h;
    char errbuf[CURL_ERROR_SIZE] = {};
    set_common(easy.h, t, limits, errbuf);
    if (url_names_gz(url)) t.gunzip.emplace(t.body);
    if (http)
        setup_http(easy.h, t, u, url);
    else
        setup_ftp(easy.h, t, u, *ftp, limits);
    perform(t, errbuf);
    return t.body.take();
}

}  // namespace fits
