"""Remote sources: http(s):// and ftp(s):// files downloaded into memory and
opened read-only, against servers these tests start on 127.0.0.1 only.
Covers gunzipped ".gz" URLs, exact failure texts, certificate checking,
FTP logins and data-connection rules, masked passwords, refusals made
before any network use, and other threads running during a download."""
import base64
import functools
import gzip
import http.server
import logging
import shutil
import socket
import ssl
import threading
import urllib.parse

import numpy as np
import pytest

import skyloom
from conftest import header_bytes, pad_data, run_process

IMAGE = (np.arange(12).reshape(3, 4) * 301 - 1000).astype(">i2")
EXT = np.linspace(-2.5, 7.0, 5).astype(">f4")


def sample_fits():
    """Two HDUs built here, byte by byte, not by the engine under test."""
    primary = header_bytes(["SIMPLE  =                    T", "BITPIX  =                   16",
                            "NAXIS   =                    2", "NAXIS1  =                    4",
                            "NAXIS2  =                    3", "EXTEND  =                    T"])
    ext = header_bytes(["XTENSION= 'IMAGE   '", "BITPIX  =                  -32",
                        "NAXIS   =                    1", "NAXIS1  =                    5",
                        "PCOUNT  =                    0", "GCOUNT  =                    1",
                        "EXTNAME = 'SCI     '"])
    return primary + pad_data(IMAGE.tobytes()) + ext + pad_data(EXT.tobytes())


RAW = sample_fits()


def open_error(name, mode="r"):
    """The text of the OSError that opening `name` raises."""
    with pytest.raises(OSError) as e:
        skyloom.FITS(name, mode)
    return str(e.value)


def assert_is_sample(f):
    assert len(f) == 2
    np.testing.assert_array_equal(f[0].read(), IMAGE)
    np.testing.assert_array_equal(f["SCI"].read(), EXT)
    assert f.to_bytes() == RAW


@pytest.fixture(autouse=True)
def no_proxy(monkeypatch):
    """Loopback traffic only: no proxy taken from the environment."""
    for name in ("http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy"):
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.upper(), raising=False)


# ---- HTTP server -----------------------------------------------------------------

GZ_NAMES = ["a.fits.gz", "a.fits.GZ", "a.fits.gz?raw=1", "a.fits.gz#frag", "two.fits.gz"]


def fill_web_root(root):
    root.mkdir()
    (root / "a.fits").write_bytes(RAW)
    (root / "a.fits.gz").write_bytes(gzip.compress(RAW))
    (root / "a.fits.GZ").write_bytes(gzip.compress(RAW))
    half = len(RAW) // 2
    (root / "two.fits.gz").write_bytes(gzip.compress(RAW[:half]) + gzip.compress(RAW[half:]))
    (root / "plain.fits.gz").write_bytes(RAW)
    (root / "packed.fits").write_bytes(gzip.compress(RAW))
    (root / "empty.fits.gz").write_bytes(b"")


class WebHandler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, body, code=200, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        srv = self.server
        srv.requests.append((self.path, self.headers.get("Authorization")))
        route = urllib.parse.urlsplit(self.path).path
        name = route.rsplit("/", 1)[-1]
        if route.startswith("/status/"):
            self.send_body(b"<html>an error page, not a FITS file</html>", code=int(name))
        elif route == "/redirect/a.fits":
            self.send_body(b"", code=302, headers=[("Location", "/a.fits")])
        elif route == "/redirect/elsewhere":
            self.send_body(b"", code=302, headers=[("Location", srv.elsewhere)])
        elif route == "/redirect/file":
            self.send_body(b"", code=302, headers=[("Location", "file:///etc/hostname")])
        elif route in ("/encoded/a.fits", "/encoded/a.fits.gz"):
            # Some servers label a stored .gz file as gzip-encoded.
            self.send_body(gzip.compress(RAW), headers=[("Content-Encoding", "gzip")])
        elif route.startswith("/auth/"):
            if self.headers.get("Authorization") != srv.expected_auth:
                self.send_body(b"who are you?", code=401, headers=[("WWW-Authenticate", 'Basic realm="x"')])
            else:
                self.send_body(RAW)
        elif route.startswith("/gate/"):
            # Half the body, then wait for the test thread to open the gate.
            body = (srv.root / name).read_bytes()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            srv.at_gate.set()
            srv.gate_opened = srv.gate.wait(20)
            self.wfile.write(body[len(body) // 2:])
        elif route.startswith("/stall/"):
            # A start that is not gzip data, then nothing until released.
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 20))
            self.end_headers()
            self.wfile.write(RAW[:4096])
            self.wfile.flush()
            srv.gate.wait(20)
            srv.stall_done.set()
            self.close_connection = True
        else:
            super().do_GET()


class Web:
    def __init__(self, root, tls_context=None):
        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(WebHandler,
                                                                                         directory=str(root)))
        self.srv.daemon_threads = True
        self.srv.root = root
        self.srv.requests = []
        self.srv.expected_auth = None
        self.srv.at_gate = threading.Event()
        self.srv.gate = threading.Event()
        self.srv.gate_opened = None
        self.srv.stall_done = threading.Event()
        if tls_context is not None:
            self.srv.socket = tls_context.wrap_socket(self.srv.socket, server_side=True)
            self.srv.handle_error = lambda *a: None
        scheme = "https" if tls_context is not None else "http"
        self.url = f"{scheme}://127.0.0.1:{self.srv.server_address[1]}"
        self.thread = threading.Thread(target=self.srv.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def close(self):
        self.srv.gate.set()
        self.srv.shutdown()
        self.srv.server_close()
        self.thread.join(10)


@pytest.fixture
def web(tmp_path):
    root = tmp_path / "www"
    fill_web_root(root)
    w = Web(root)
    yield w
    w.close()


@pytest.mark.parametrize("name", ["a.fits"] + GZ_NAMES)
def test_http_file_opens_read_only_in_memory(web, name):
    f = skyloom.FITS(f"{web.url}/{name}")
    assert f.filename == f"{web.url}/{name}"
    assert_is_sample(f)
    assert "mode: r\n" in repr(f)


@pytest.mark.parametrize("name, message", [
    ("plain.fits.gz", "incorrect header check"),
    ("empty.fits.gz", "unexpected end of gzip stream"),
])
def test_gz_url_whose_body_is_not_gzip_fails(web, name, message):
    url = f"{web.url}/{name}"
    msg = open_error(url)
    assert msg == f"Failed to gunzip remote '{url}': {message}"


def test_gzip_bytes_under_a_plain_name_are_not_decoded(web):
    # Left compressed, the bytes are not a FITS file: the refusal shows the gzip magic.
    url = f"{web.url}/packed.fits"
    with pytest.raises(ValueError) as info:
        skyloom.FITS(url)
    assert str(info.value).startswith(f"'{url}' is not a FITS file: primary header must start with SIMPLE, "
                                      "found '\\x1f\\x8b")


@pytest.mark.parametrize("name", ["a.fits", "a.fits.gz"])
def test_gzip_content_encoding_is_undone_once(web, name):
    assert_is_sample(skyloom.FITS(f"{web.url}/encoded/{name}"))


@pytest.mark.parametrize("code", [400, 401, 403, 404, 410, 500, 503])
def test_http_error_status_is_a_failure_not_a_file(web, code):
    url = f"{web.url}/status/{code}"
    msg = open_error(url)
    assert msg == f"Failed to fetch '{url}': HTTP status {code}"


def test_missing_file_gives_exact_text(web):
    url = f"{web.url}/missing.fits.gz"
    msg = open_error(url)
    assert msg == f"Failed to fetch '{url}': HTTP status 404"


@pytest.mark.parametrize("scheme", ["http", "https", "ftp", "ftps"])
def test_refused_connection_gives_exact_text(scheme):
    with socket.socket() as held:  # bound, never listening: connections are refused
        held.bind(("127.0.0.1", 0))
        url = f"{scheme}://127.0.0.1:{held.getsockname()[1]}/a.fits"
        msg = open_error(url)
    assert msg == f"Failed to fetch '{url}': Couldn't connect to server"


def test_redirect_is_followed(web):
    assert_is_sample(skyloom.FITS(f"{web.url}/redirect/a.fits"))


def test_credentials_are_not_sent_on_to_another_server(web, tmp_path):
    root = tmp_path / "other"
    fill_web_root(root)
    other = Web(root)
    try:
        web.srv.elsewhere = f"{other.url}/a.fits"
        assert_is_sample(skyloom.FITS(f"http://alice:s3cret@{web.url[7:]}/redirect/elsewhere"))
        assert web.srv.requests[-1][1] == "Basic " + base64.b64encode(b"alice:s3cret").decode()
        assert other.srv.requests == [("/a.fits", None)]
    finally:
        other.close()


def test_redirect_to_a_local_file_is_refused(web):
    url = f"{web.url}/redirect/file"
    with pytest.raises(OSError, match="^" + "Failed to fetch '" + url + "': "):
        skyloom.FITS(url)


def test_credentials_go_apart_from_the_url_and_are_masked(web):
    web.srv.expected_auth = "Basic " + base64.b64encode(b"alice:pa:ss@w").decode()
    url = f"http://alice:pa:ss%40w@{web.url[7:]}/auth/a.fits"  # percent-decoded by the client
    shown = f"http://alice:***@{web.url[7:]}/auth/a.fits"
    f = skyloom.FITS(url)
    assert_is_sample(f)
    assert f.filename == shown
    for text in (repr(f), repr(f[0]), repr(f["SCI"].header)):
        assert "pa:ss" not in text
    assert shown in repr(f)
    assert [p for p, _ in web.srv.requests][-1] == "/auth/a.fits"

    wrong = f"http://alice:nope@{web.url[7:]}/auth/a.fits"
    msg = open_error(wrong)
    assert msg == f"Failed to fetch 'http://alice:***@{web.url[7:]}/auth/a.fits': HTTP status 401"


@pytest.mark.parametrize("scheme", ["http", "https", "ftp", "ftps"])
@pytest.mark.parametrize("mode", ["r+", "w+"])
def test_remote_names_refuse_writable_modes_without_network(scheme, mode):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        listener.setblocking(False)
        port = listener.getsockname()[1]
        msg = open_error(f"{scheme}://user:secret@127.0.0.1:{port}/a.fits", mode)
        assert msg == (f"remote files are read-only; open '{scheme}://user:***@127.0.0.1:{port}/a.fits' "
                                "with mode='r'")
        with pytest.raises(BlockingIOError):
            listener.accept()


@pytest.mark.parametrize("name", ["HTTP://127.0.0.1/a.fits", "Ftp://127.0.0.1/a.fits", "https:/a.fits"])
def test_names_that_only_look_remote_are_local_paths(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    msg = open_error(name)
    assert msg == f"Failed to open '{name}': No such file or directory"


@pytest.mark.parametrize("name", ["a.fits", "a.fits.gz"])
def test_other_threads_run_while_the_bytes_arrive(web, name):
    got = {}

    def opener():
        try:
            got["f"] = skyloom.FITS(f"{web.url}/gate/{name}")
        except Exception as exc:  # reported below
            got["error"] = exc

    t = threading.Thread(target=opener)
    t.start()
    # The download is half done and waits on this thread: it can only get
    # here, and open the gate, if the downloader let go of the interpreter.
    assert web.srv.at_gate.wait(20)
    assert t.is_alive()
    web.srv.gate.set()
    t.join(20)
    assert not t.is_alive()
    assert web.srv.gate_opened is True
    assert "error" not in got
    assert_is_sample(got["f"])


def test_undecodable_gz_stops_the_download_at_once(web):
    url = f"{web.url}/stall/a.fits.gz"
    msg = open_error(url)
    assert msg == f"Failed to gunzip remote '{url}': incorrect header check"
    # The server still holds back most of the body: the bytes were decoded
    # as they came, not after the whole body had arrived.
    assert not web.srv.stall_done.is_set()


def test_parallel_downloads_are_independent(web):
    results = [None] * 6

    def opener(i):
        results[i] = skyloom.FITS(f"{web.url}/{['a.fits', 'two.fits.gz'][i % 2]}").to_bytes()

    threads = [threading.Thread(target=opener, args=(i,)) for i in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert results == [RAW] * len(results)


# ---- HTTPS with a self-signed certificate -------------------------------------------


@pytest.fixture
def self_signed_cert(tmp_path):
    """A certificate for 127.0.0.1 signed by itself (trusted by nobody)."""
    if shutil.which("openssl") is None:
        pytest.skip("openssl command not available")
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    run_process(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-keyout", str(key),
                 "-out", str(cert), "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                check=True, capture_output=True, timeout=60)
    return cert, key


@pytest.fixture
def self_signed_web(tmp_path, self_signed_cert):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(*self_signed_cert)
    root = tmp_path / "www"
    fill_web_root(root)
    w = Web(root, tls_context=ctx)
    yield w
    w.close()


def test_https_with_an_untrusted_certificate_is_refused(self_signed_web):
    url = f"{self_signed_web.url}/a.fits"
    msg = open_error(url)
    assert msg.startswith(f"Failed to fetch '{url}': ")
    assert "certificate" in msg
    assert self_signed_web.srv.requests == []  # no request was sent over the unverified channel


# ---- FTP server ----------------------------------------------------------------------


class Ftp:
    def __init__(self, root, epsv=True, pasv_address=None, tls_cert=None, quit_fails=False):
        from pyftpdlib.authorizers import DummyAuthorizer
        from pyftpdlib.handlers import FTPHandler
        from pyftpdlib.servers import FTPServer

        if tls_cert is not None:
            from pyftpdlib.handlers import TLS_FTPHandler as FTPHandler  # noqa: N814

        logging.getLogger("pyftpdlib").setLevel(logging.CRITICAL)
        auth = DummyAuthorizer()
        auth.add_anonymous(str(root))
        auth.add_user("alice", "s3:cr@t", str(root))
        self.commands = []
        self.anonymous_passwords = []
        commands = self.commands
        anonymous_passwords = self.anonymous_passwords

        class Handler(FTPHandler):
            def pre_process_command(self, line, cmd, arg):
                commands.append(line)
                if cmd == "PASS" and self.username == "anonymous":
                    anonymous_passwords.append(arg)
                return super().pre_process_command(line, cmd, arg)

        Handler.authorizer = auth
        if quit_fails:
            Handler.ftp_QUIT = lambda self, line: (self.respond("500 QUIT refused"), self.close_when_done())
        if not epsv:
            Handler.proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k != "EPSV"}
        if pasv_address:
            Handler.masquerade_address = pasv_address
        if tls_cert is not None:
            Handler.certfile, Handler.keyfile = map(str, tls_cert)
        self.server = FTPServer(("127.0.0.1", 0), Handler)
        self.url = f"ftp://127.0.0.1:{self.server.address[1]}"
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            self.server.serve_forever(timeout=0.05, blocking=False)
        self.server.close_all()

    def close(self):
        self.stop.set()
        self.thread.join(10)


def fill_ftp_root(root):
    (root / "pub").mkdir(parents=True)
    (root / "pub" / "a.fits").write_bytes(RAW)
    (root / "pub" / "a.fits.gz").write_bytes(gzip.compress(RAW))
    (root / "a%20b.fits").write_bytes(RAW)


@pytest.fixture
def ftp(tmp_path):
    fill_ftp_root(tmp_path / "ftp")
    server = Ftp(tmp_path / "ftp")
    yield server
    server.close()


@pytest.mark.parametrize("path", ["pub/a.fits", "pub/a.fits.gz", "a%20b.fits"])
def test_ftp_anonymous_download(ftp, path):
    f = skyloom.FITS(f"{ftp.url}/{path}")
    assert_is_sample(f)
    assert "USER anonymous" in ftp.commands
    assert len(ftp.anonymous_passwords) == 1
    assert len(ftp.anonymous_passwords[0]) == 9 and ftp.anonymous_passwords[0].isalpha()
    # The path reaches RETR byte for byte, leading "/" included: nothing
    # percent-decoded, no change of directory.
    assert f"RETR /{path}" in ftp.commands
    assert not any(c.startswith("CWD") for c in ftp.commands)


def test_ftp_failed_quit_after_a_complete_retrieval_is_ignored(tmp_path):
    fill_ftp_root(tmp_path / "ftp")
    server = Ftp(tmp_path / "ftp", quit_fails=True)
    try:
        assert_is_sample(skyloom.FITS(f"{server.url}/pub/a.fits"))
        assert server.commands[-1] == "QUIT"
    finally:
        server.close()


def test_ftp_login_with_credentials_is_masked(ftp):
    url = f"ftp://alice:s3:cr@t@{ftp.url[6:]}/pub/a.fits"
    shown = f"ftp://alice:***@{ftp.url[6:]}/pub/a.fits"
    f = skyloom.FITS(url)
    assert_is_sample(f)
    assert f.filename == shown
    assert "s3:cr" not in repr(f) and "s3:cr" not in repr(f[0])
    assert ftp.commands[:2] == ["USER alice", "PASS s3:cr@t"]


def test_ftp_failed_login_is_masked_and_retrieves_nothing(ftp):
    url = f"ftp://alice:wrong@{ftp.url[6:]}/pub/a.fits"
    msg = open_error(url)
    assert msg.startswith(f"Failed to fetch 'ftp://alice:***@{ftp.url[6:]}/pub/a.fits': ")
    assert "wrong" not in msg
    assert not any(c.startswith("RETR") for c in ftp.commands)


@pytest.mark.parametrize("path, cause", [
    ("missing.fits", None),
    ("pub/", "the URL names a directory, not a file"),
    ("", "the URL names a directory, not a file"),
    ("pub/a.fits\r\nDELE pub/a.fits", "control character in the URL"),
])
def test_ftp_failures(ftp, tmp_path, path, cause):
    url = f"{ftp.url}/{path}" if path else ftp.url
    msg = open_error(url)
    assert msg.startswith(f"Failed to fetch '{url}': ")
    if cause:
        assert msg == f"Failed to fetch '{url}': {cause}"
    assert (tmp_path / "ftp" / "pub" / "a.fits").read_bytes() == RAW
    assert not any(c.startswith("DELE") for c in ftp.commands)


def test_ftp_tries_epsv_first(ftp):
    skyloom.FITS(f"{ftp.url}/pub/a.fits")
    assert "EPSV" in ftp.commands
    assert "PASV" not in ftp.commands


def test_ftp_ignores_the_address_a_pasv_reply_names(tmp_path):
    # EPSV refused, so the client falls back to PASV, whose reply names
    # another address; the data connection must still go to the control
    # connection's peer (nothing listens on the named address).
    fill_ftp_root(tmp_path / "ftp")
    server = Ftp(tmp_path / "ftp", epsv=False, pasv_address="127.0.0.2")
    try:
        assert_is_sample(skyloom.FITS(f"{server.url}/pub/a.fits"))
        assert server.commands.index("EPSV") < server.commands.index("PASV")
    finally:
        server.close()


def test_ftps_never_falls_back_to_clear_text(ftp):
    url = f"ftps://alice:s3:cr@t@{ftp.url[6:]}/pub/a.fits"
    msg = open_error(url)
    assert msg.startswith(f"Failed to fetch 'ftps://alice:***@{ftp.url[6:]}/pub/a.fits': ")
    assert ftp.commands and all(c.startswith("AUTH") for c in ftp.commands)


def test_ftps_with_an_untrusted_certificate_is_refused_before_login(tmp_path, self_signed_cert):
    fill_ftp_root(tmp_path / "ftp")
    server = Ftp(tmp_path / "ftp", tls_cert=self_signed_cert)
    try:
        url = f"ftps://alice:s3:cr@t@{server.url[6:]}/pub/a.fits"
        msg = open_error(url)
        assert msg.startswith(f"Failed to fetch 'ftps://alice:***@{server.url[6:]}/pub/a.fits': ")
        assert "certificate" in msg
        # Explicit TLS was asked for on the control port, and nothing else
        # was said before the server's certificate failed the check.
        assert server.commands == ["AUTH TLS"]
    finally:
        server.close()


@pytest.mark.parametrize("url, message", [
    ("ftp://u:secret@127.0.0.1:x/a.fits", "bad port in ftp URL: ftp://u:***@127.0.0.1:x/a.fits"),
    ("ftp://127.0.0.1:65536/a.fits", "bad port in ftp URL: ftp://127.0.0.1:65536/a.fits"),
    ("ftps://[::1]/a.fits", "bad port in ftp URL: ftps://[::1]/a.fits"),
    ("ftp://u:secret@:21/a.fits", "ftp URL has no host: ftp://u:***@:21/a.fits"),
])
def test_ftp_url_errors(url, message):
    msg = open_error(url)
    assert msg == message
