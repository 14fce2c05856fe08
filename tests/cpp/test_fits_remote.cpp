// Kernel tests of remote sources: the FTP URL grammar, password masking,
// the ".gz" name rule, the streaming gunzip and the download spool, and the
// transfer bounds against silent servers on the loopback interface.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/errors.h"
#include "common/storage.h"
#include "fits/byte_spool.h"
#include "fits/gzip_codec.h"
#include "fits/remote_source.h"
#include "fits/remote_url.h"
#include "test_expect.h"

namespace {

std::vector<uint8_t> sample(size_t n, uint32_t seed = 7) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(i % 5 == 0 ? seed >> 24 : i / 301);
    }
    return v;
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Feeds `in` to a streaming gunzip in pieces of `piece` bytes.
std::vector<uint8_t> gunzip_in_pieces(const std::vector<uint8_t>& in, size_t piece, uint64_t max_bytes = UINT64_MAX) {
    fits::ByteSpool spool(max_bytes);
    fits::GunzipStream stream(spool);
    for (size_t pos = 0; pos < in.size(); pos += piece)
        stream.feed(std::span<const uint8_t>(in).subspan(pos, std::min(piece, in.size() - pos)));
    stream.finish(/*allow_empty=*/false);
    return spool.take();
}

}  // namespace

// ---- FTP URL grammar --------------------------------------------------------

struct FtpCase {
    const char* url;
    bool tls;
    const char* host;
    uint16_t port;
    const char* user;
    const char* password;
    const char* path;
};

TEST(RemoteUrl, FtpGrammarTakesTheUrlApartByteForByte) {
    const FtpCase cases[] = {
        {"ftp://host", false, "host", 21, "anonymous", fits::kAnonymousFtpPassword, "/"},
        {"ftps://host/pub/a.fits", true, "host", 21, "anonymous", fits::kAnonymousFtpPassword, "/pub/a.fits"},
        {"ftp://user@host/a", false, "host", 21, "user", "", "/a"},
        {"ftp://@host/a", false, "host", 21, "", "", "/a"},
        {"ftp://u:p:q@host/a", false, "host", 21, "u", "p:q", "/a"},
        {"ftp://a@b@host/a", false, "host", 21, "a@b", "", "/a"},
        {"ftp://u:p@w@host:2121/x/y@z", false, "host", 2121, "u", "p@w", "/x/y@z"},
        {"ftp://h%41st/a%20b", false, "h%41st", 21, "anonymous", fits::kAnonymousFtpPassword, "/a%20b"},
        {"ftp://host:+21/a", false, "host", 21, "anonymous", fits::kAnonymousFtpPassword, "/a"},
        {"ftp://host:0/a", false, "host", 0, "anonymous", fits::kAnonymousFtpPassword, "/a"},
        {"ftp://host:65535/a?b#c", false, "host", 65535, "anonymous", fits::kAnonymousFtpPassword, "/a?b#c"},
        {"ftp://[::1]:2121/a", false, "[::1]", 2121, "anonymous", fits::kAnonymousFtpPassword, "/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const fits::FtpUrl f = fits::parse_ftp_url(c.url);
        EXPECT_EQ(f.tls, c.tls);
        EXPECT_EQ(f.host, c.host);
        EXPECT_EQ(f.port, c.port);
        EXPECT_EQ(f.user, c.user);
        EXPECT_EQ(f.password, c.password);
        EXPECT_EQ(f.path, c.path);
    }
}

TEST(RemoteUrl, AnonymousPasswordIsNineLowercaseLetters) {
    const std::string p = fits::kAnonymousFtpPassword;
    EXPECT_EQ(p.size(), 9u);
    for (char c : p) EXPECT_TRUE(c >= 'a' && c <= 'z');
}

TEST(RemoteUrl, FtpGrammarErrorsQuoteTheMaskedUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://host/a", "not an ftp URL: http://host/a"},
        {"FTP://host/a", "not an ftp URL: FTP://host/a"},
        {"ftp://host:/a", "bad port in ftp URL: ftp://host:/a"},
        {"ftp://host:+/a", "bad port in ftp URL: ftp://host:+/a"},
        {"ftp://host:-1/a", "bad port in ftp URL: ftp://host:-1/a"},
        {"ftp://host:65536/a", "bad port in ftp URL: ftp://host:65536/a"},
        {"ftp://host:99999999999999999999/a", "bad port in ftp URL: ftp://host:99999999999999999999/a"},
        {"ftp://host:21x/a", "bad port in ftp URL: ftp://host:21x/a"},
        {"ftp://[::1]/a", "bad port in ftp URL: ftp://[::1]/a"},
        {"ftp://:21/a", "ftp URL has no host: ftp://:21/a"},
        {"ftp://:x/a", "bad port in ftp URL: ftp://:x/a"},
        {"ftp://u:secret@/a", "ftp URL has no host: ftp://u:***@/a"},
        {"ftps://u:secret@host:x/a", "bad port in ftp URL: ftps://u:***@host:x/a"},
    };
    for (const auto& [url, message] : cases) {
        SCOPED_TRACE(url);
        expect_error<common::OsError>([&] { fits::parse_ftp_url(url); }, message);
    }
}

TEST(RemoteUrl, PasswordsAreMaskedAndNothingElseChanges) {
    const std::pair<const char*, const char*> cases[] = {
        {"ftp://u:secret@host/a", "ftp://u:***@host/a"},
        {"ftp://u:p:q@host:21/a", "ftp://u:***@host:21/a"},
        {"ftp://u:p@w@host/a", "ftp://u:***@host/a"},
        {"ftp://u@host/a:b@c", "ftp://u@host/a:b@c"},
        {"ftp://host:21/a", "ftp://host:21/a"},
        {"ftp://u:@host/a", "ftp://u:***@host/a"},
        {"https://u:pw@host/x.fits?k=v@w", "https://u:***@host/x.fits?k=v@w"},
        {"http://u:pw@host?x@y", "http://u:***@host?x@y"},
        {"http://host/path:x@y", "http://host/path:x@y"},
        {"http://host", "http://host"},
        {"relative/name:x@y", "relative/name:x@y"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(fits::mask_url_password(url), shown) << url;
}

TEST(RemoteUrl, GzNameRuleCutsAtQueryOrFragment) {
    const std::pair<const char*, bool> cases[] = {
        {"http://h/a.fits.gz", true},  {"http://h/a.fits.GZ", true},  {"http://h/a.gz?raw=1", true},
        {"http://h/a.gz#x", true},     {"http://h/a.gz?x#.fits", true}, {"http://host.gz", true},
        {"ftp://h/a.Gz", true},        {"http://h/a.gzip", false},    {"http://h/a.gz/", false},
        {"http://h/a.fits", false},    {"http://h/a.fits?x=.gz", false}, {"http://h/a#.gz", false},
        {"gz", false},
    };
    for (const auto& [url, gz] : cases) EXPECT_EQ(fits::url_names_gz(url), gz) << url;
}

// ---- streaming gunzip ----------------------------------------------------------

TEST(GunzipStream, AnySplitOfTheInputDecodesTheSame) {
    const auto a = sample(300000, 1), b = sample(70001, 2);
    const auto two = joined({fits::gzip_compress(a), fits::gzip_compress(b, 1)});
    const auto both = joined({a, b});
    for (size_t piece : {size_t(1), size_t(7), size_t(4096), size_t(65537), two.size()})
        EXPECT_EQ(gunzip_in_pieces(two, piece), both) << piece;
}

TEST(GunzipStream, OutputLargerThanOneSpoolChunk) {
    const auto a = sample(size_t(9) << 20, 3);
    EXPECT_EQ(gunzip_in_pieces(fits::gzip_compress(a), 100000), a);
}

TEST(GunzipStream, MalformedStreamsAreErrors) {
    const auto a = sample(50000, 4);
    const auto member = fits::gzip_compress(a);
    auto bad_crc = member;
    bad_crc[bad_crc.size() - 6] ^= 0xff;
    const auto truncated = std::vector<uint8_t>(member.begin(), member.end() - 5);
    const auto garbage_after_padding = joined({member, {0, 0, 0, 7}});
    const auto not_gzip = std::vector<uint8_t>{'S', 'I', 'M', 'P', 'L', 'E'};
    const std::pair<std::vector<uint8_t>, const char*> cases[] = {
        {bad_crc, "incorrect data check"},
        {truncated, "unexpected end of gzip stream"},
        {garbage_after_padding, "trailing garbage after gzip data"},
        {not_gzip, "incorrect header check"},
        {{}, "unexpected end of gzip stream"},
    };
    for (const auto& [in, message] : cases) {
        for (size_t piece : {size_t(1), size_t(1000), in.size() + 1}) {
            SCOPED_TRACE(message);
            expect_error<common::OsError>([&] { gunzip_in_pieces(in, piece); }, message);
        }
    }
}

TEST(GunzipStream, ZeroPaddingAfterTheLastMemberIsTolerated) {
    const auto a = sample(1000, 5);
    EXPECT_EQ(gunzip_in_pieces(joined({fits::gzip_compress(a), std::vector<uint8_t>(700, 0)}), 64), a);
}

TEST(GunzipStream, ExpansionStopsAtTheBound) {
    // 256 MiB of zeros packs into a few hundred KiB; the bound stops the
    // decoder long before the output would be written.
    const std::vector<uint8_t> zeros(size_t(256) << 20, 0);
    const auto bomb = fits::gzip_compress(zeros, 9);
    ASSERT_LT(bomb.size(), size_t(1) << 20);
    expect_error<common::OsError>([&] { gunzip_in_pieces(bomb, 16384, uint64_t(1) << 20); },
                                  "exceeds the size limit of 1048576 bytes");
    EXPECT_EQ(gunzip_in_pieces(fits::gzip_compress(std::vector<uint8_t>(1 << 20, 0)), 999, uint64_t(1) << 20).size(),
              size_t(1) << 20);
}

TEST(GunzipStream, WholeBufferDecodeKeepsEmptyInputEmpty) {
    EXPECT_TRUE(fits::gunzip_all_members({}).empty());
    const auto a = sample(5000, 6);
    EXPECT_EQ(fits::gunzip_all_members(joined({fits::gzip_compress(a), fits::gzip_compress(a)})), joined({a, a}));
}

// ---- spool ------------------------------------------------------------------------

TEST(ByteSpool, CollectsAcrossChunksWithAndWithoutAnnouncedLength) {
    const auto data = sample((size_t(9) << 20) + 123, 8);
    for (int64_t announced : {int64_t(-1), int64_t(data.size()), int64_t(1000)}) {
        fits::ByteSpool spool(UINT64_MAX);
        if (announced >= 0) spool.expect(static_cast<uint64_t>(announced));
        for (size_t pos = 0; pos < data.size(); pos += 300007)
            spool.append(std::span<const uint8_t>(data).subspan(pos, std::min<size_t>(300007, data.size() - pos)));
        EXPECT_EQ(spool.size(), data.size());
        EXPECT_EQ(spool.take(), data) << announced;
        EXPECT_EQ(spool.size(), 0u);
    }
}

TEST(ByteSpool, RefusesBytesBeyondTheBound) {
    fits::ByteSpool spool(10);
    expect_error<common::OsError>([&] { spool.expect(11); }, "exceeds the size limit of 10 bytes");
    spool.append(sample(10));
    expect_error<common::OsError>([&] { spool.append(sample(1)); }, "exceeds the size limit of 10 bytes");
    EXPECT_EQ(spool.take(), sample(10));
}

// ---- transfer bounds against silent loopback servers -----------------------------

namespace {

// A socket listening on 127.0.0.1 at a free port; its address in `addr`.
int loopback_listener(int backlog, sockaddr_in& addr) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd, backlog), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return fd;
}

// Accepts one connection on 127.0.0.1 and says nothing (optionally a fixed
// text first) until the client gives up or the test ends.
class SilentServer {
public:
    explicit SilentServer(std::string first_words = "") : words_(std::move(first_words)) {
        sockaddr_in a;
        fd_ = loopback_listener(4, a);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            if (!words_.empty()) (void)!write(c, words_.data(), words_.size());
            char buf[4096];
            while (read(c, buf, sizeof buf) > 0) {  // until the client hangs up
            }
            close(c);
        });
    }
    ~SilentServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    std::string words_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace

TEST(RemoteFetch, StalledServersFailAfterTheNoProgressBound) {
    const std::pair<std::string, std::string> cases[] = {
        {"http", ""},                                                          // no response at all
        {"http", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nSIMPLE"},  // a body that stops
        {"ftp", ""},                                                           // no greeting
        {"ftp", "220 ready\r\n"},                                             // no reply to USER
    };
    for (const auto& [scheme, words] : cases) {
        SilentServer server(words);
        const std::string url = scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/a.fits";
        SCOPED_TRACE(url + " after: " + words);
        fits::RemoteLimits limits{UINT64_MAX};
        limits.stall_timeout_s = 1;
        const auto start = std::chrono::steady_clock::now();
        expect_error_prefix<common::OsError>([&] { fits::fetch_remote_file(url, limits); },
                                             "Failed to fetch '" + url + "': ");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
}

TEST(RemoteFetch, ConnectionThatIsNeverAcceptedFailsAfterTheConnectBound) {
    // A listener whose accept queue is full drops new connection attempts,
    // so the client's connect waits on nothing.
    sockaddr_in a;
    const int lsn = loopback_listener(0, a);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        (void)connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/a.fits";
    fits::RemoteLimits limits{UINT64_MAX};
    limits.connect_timeout_s = 1;
    const auto start = std::chrono::steady_clock::now();
    expect_error_prefix<common::OsError>([&] { fits::fetch_remote_file(url, limits); },
                                         "Failed to fetch '" + url + "': ");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(900));  // it waited, it was not refused
    EXPECT_LT(waited, std::chrono::seconds(10));
    for (int c : fillers) close(c);
    close(lsn);
}

TEST(RemoteFetch, DefaultBoundsAreTheMachinesMemoryAndTheStatedTimeouts) {
    const fits::RemoteLimits d = fits::default_remote_limits();
    EXPECT_EQ(d.max_bytes, common::physical_memory_bytes());
    EXPECT_EQ(d.connect_timeout_s, 30);
    EXPECT_EQ(d.stall_timeout_s, 60);
}
