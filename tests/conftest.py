import functools
import pathlib

import pytest

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures"

BLOCK = 2880


def card(text):
    """One 80-column header card."""
    assert len(text) <= 80
    return text.ljust(80).encode("ascii")


def header_bytes(cards):
    """Header bytes: the cards, END, blank-padded to whole blocks."""
    raw = b"".join(card(c) for c in list(cards) + ["END"])
    return raw + b" " * (-len(raw) % BLOCK)


def pad_data(data):
    return data + b"\0" * (-len(data) % BLOCK)


def walk_hdus(raw):
    """Independent walk of a FITS byte string: (header_start, header_blocks,
    data_start, data_size, cards) per HDU, by the FITS block rules."""
    out = []
    pos = 0
    while pos + BLOCK <= len(raw):
        cards = []
        start = pos
        while True:
            block = raw[pos:pos + BLOCK]
            if len(block) < BLOCK:
                raise ValueError("truncated")
            pos += BLOCK
            done = False
            for i in range(36):
                c = block[i * 80:(i + 1) * 80].decode("ascii").rstrip()
                cards.append(c)
                if c == "END":
                    done = True
                    break
            if done:
                break
        values = {}
        for c in cards:
            if len(c) >= 9 and c[8] == "=":
                values.setdefault(c[:8].strip(), c[10:].split("/")[0].strip())
        naxis = int(values.get("NAXIS", 0))
        bitpix = abs(int(values["BITPIX"]))
        size = 0
        if naxis:
            prod = 1
            for n in range(1, naxis + 1):
                prod *= int(values[f"NAXIS{n}"])
            gcount = max(int(values.get("GCOUNT", 1)), 1)
            pcount = max(int(values.get("PCOUNT", 0)), 0)
            size = bitpix // 8 * gcount * (pcount + prod)
        blocks = (pos - start) // BLOCK
        out.append(dict(header_start=start, header_blocks=blocks, data_start=pos,
                        data_size=size, cards=cards))
        pos += size + (-size % BLOCK)
    return out


def card_values(cards):
    """{keyword: value text} of the first card of each keyword (string values unquoted), parsed
    independently of the library."""
    out = {}
    for c in cards:
        if len(c) >= 9 and c[8] == "=":
            v = c[10:]
            if v.lstrip().startswith("'"):
                v = v.lstrip()[1:]
                v = v[:v.index("'")].rstrip()
            else:
                v = v.split("/")[0].strip()
            out.setdefault(c[:8].strip(), v)
    return out


# ---- the sanitizer build ------------------------------------------------------

@functools.lru_cache(maxsize=None)
def asan_runtime_loaded():
    """True when AddressSanitizer's runtime is in this process: the sanitizer
    build runs with it preloaded (scripts/harden), and every child started
    from here inherits it."""
    import ctypes
    return hasattr(ctypes.CDLL(None), "__asan_init")


# This compiler's AddressSanitizer runtime takes no allocator lock around a
# fork: a child forked while another thread of its parent is inside malloc
# (an engine call of a busy thread) inherits that lock held and waits on it
# for good at its first allocation or free (seen at a child's exit). The
# runtime, not the engine, cannot survive such a fork, so these tests run
# on the release build only (scripts/harden's thread stress runs them too).
fork_beside_busy_thread = pytest.mark.skipif(
    asan_runtime_loaded(),
    reason="forks while another thread of the parent is inside the engine: this AddressSanitizer runtime leaves "
           "its allocator locks held in such a child, which then waits for good at its first malloc or free; "
           "the release build runs it")


# ---- child processes with a time limit -----------------------------------------

def _kill_session(pid):
    import os
    import signal
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:  # no process of it is left
        pass


def run_process(cmd, *, timeout, check=False, capture_output=False, **kwargs):
    """subprocess.run(cmd, timeout=timeout, ...) with the child in a session
    of its own, all of which the time limit kills: subprocess.run kills only
    the child, so a grandchild it forked (one stuck at a lock, say) would
    outlive the run. Past the limit every process of the session is killed,
    the child reaped and subprocess.TimeoutExpired raised with the child's
    output; once the child ended, whatever it left in its session goes too."""
    import subprocess
    if capture_output:
        kwargs["stdout"] = kwargs["stderr"] = subprocess.PIPE
    with subprocess.Popen(cmd, start_new_session=True, **kwargs) as proc:
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired as e:
            _kill_session(proc.pid)
            try:  # the rest of its output: nothing of the session holds the pipes now
                out, err = proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:  # a process that left the session does
                proc.kill()
                out, err = e.output, e.stderr
            raise subprocess.TimeoutExpired(proc.args, timeout, out, err) from None
        finally:
            _kill_session(proc.pid)
    done = subprocess.CompletedProcess(proc.args, proc.returncode, out, err)
    if check:
        done.check_returncode()
    return done


def run_processes(cmds, *, timeout, workers=None, **kwargs):
    """run_process(cmd, timeout=timeout, **kwargs) of each of `cmds`,
    `workers` at a time (default: all at once); their results, in order."""
    import concurrent.futures
    with concurrent.futures.ThreadPoolExecutor(workers or len(cmds)) as pool:
        return list(pool.map(lambda cmd: run_process(cmd, timeout=timeout, **kwargs), cmds))


@functools.lru_cache(maxsize=None)
def _astropy_interpreter():
    import os
    import subprocess
    import sys
    for py in (os.environ.get("SKYLOOM_ASTROPY_PYTHON"), sys.executable):
        if py and subprocess.run([py, "-c", "import astropy.io.fits"], capture_output=True).returncode == 0:
            return py
    return None


def _find_oracle(name):
    """The path or interpreter of oracle `name` (see oracle()), or None."""
    import shutil
    return _astropy_interpreter() if name == "astropy" else shutil.which(name)


def _missing_oracles(names):
    """Skips the calling test for the missing oracles among `names`, or
    fails it when SKYLOOM_REQUIRE_ORACLES=1 (CI), so that a cross-check is
    never dropped unseen."""
    import os
    if not names:
        return
    if os.environ.get("SKYLOOM_REQUIRE_ORACLES") == "1":
        pytest.fail(", ".join(names) + " not found, and SKYLOOM_REQUIRE_ORACLES=1 asks for every test oracle "
                    "(scripts/setup-env installs them)", pytrace=False)
    pytest.skip(", ".join(names) + " not installed (scripts/setup-env installs them)")


def oracle(name):
    """Where the test oracle `name` is: the path of a command on PATH
    (fitsverify, fpack, funpack, strace), or for "astropy" an interpreter
    that imports astropy.io.fits (this one, or SKYLOOM_ASTROPY_PYTHON).
    When it is missing the calling test stops there, skipped (failed with
    SKYLOOM_REQUIRE_ORACLES=1): call it where the cross-check begins, after
    the test's own checks, which then still run without the oracle."""
    found = _find_oracle(name)
    if found is None:
        _missing_oracles([name])
    return found


def astropy_python():
    """An interpreter with astropy (see oracle())."""
    return oracle("astropy")


def needs(*names):
    """Marks a test that runs only with these oracles (see oracle()): it is
    skipped without one, or fails when SKYLOOM_REQUIRE_ORACLES=1."""
    return pytest.mark.oracles(*names)


def pytest_configure(config):
    config.addinivalue_line("markers", "oracles(*names): the test needs these test oracles (conftest.needs)")


def pytest_runtest_setup(item):
    for mark in item.iter_markers("oracles"):
        _missing_oracles([n for n in mark.args if _find_oracle(n) is None])


def fitsverify(raw, tmp_path, name="t.fits"):
    """fitsverify -q accepts the file `raw` (written to tmp_path/name)."""
    import subprocess
    oracle("fitsverify")
    path = tmp_path / name
    path.write_bytes(raw)
    out = subprocess.run(["fitsverify", "-q", str(path)], capture_output=True, text=True)
    assert "verification OK" in out.stdout, out.stdout + out.stderr


def refuse(f, call, exc, match):
    """`call` raises `exc` matching `match`; the file's bytes and HDU count are unchanged."""
    before = f.to_bytes()
    count = len(f)
    with pytest.raises(exc, match=match):
        call()
    assert f.to_bytes() == before
    assert len(f) == count


@pytest.fixture
def fixtures():
    return FIXTURES


PRIMARY_CARDS = ["SIMPLE  =                    T", "BITPIX  =                    8",
                 "NAXIS   =                    0", "EXTEND  =                    T"]

_TFORM_CODES = {("i", 2): "I", ("i", 4): "J", ("i", 8): "K", ("f", 4): "E", ("f", 8): "D",
                ("u", 1): "B", ("c", 8): "C", ("c", 16): "M"}


def tform_for(field_dtype):
    """The TFORM of one big-endian numpy field (S n -> nA, subarrays multiply the repeat)."""
    import numpy as np
    base, shape = field_dtype.subdtype if field_dtype.subdtype else (field_dtype, ())
    n = int(np.prod(shape)) if shape else 1
    if base.kind == "S":
        return f"{n * base.itemsize}A"
    return f"{n}{_TFORM_CODES[(base.kind, base.itemsize)]}"


def kv(key, value):
    """One 'KEY     = value' card; str values are quoted."""
    if isinstance(value, str):
        return f"{key:<8}= '" + value.replace("'", "''").ljust(8) + "'"
    if isinstance(value, bool):
        text = "T" if value else "F"
    else:
        text = str(value)
    return f"{key:<8}= {text:>20}"


def bintable_hdu(data, tforms=None, ttypes=None, cards=(), heap=b"", pcount=None, nrows=None,
                 naxis1=None, payload=None):
    """A BINTABLE HDU (header + padded data) from a big-endian structured array.

    tforms: {field name: TFORM} overriding the ones derived from the dtype (P/Q
    descriptors are stored as '>i4',(2,) or '>i8',(2,) fields). ttypes: list of
    TTYPE values (None leaves the card out), default the field names. cards:
    extra header cards (text). heap: bytes after the rows; PCOUNT defaults to
    its length. payload replaces the data bytes entirely (for truncation tests).
    """
    tforms = dict(tforms or {})
    names = list(data.dtype.names)
    ttypes = names if ttypes is None else ttypes
    hdr = ["XTENSION= 'BINTABLE'", kv("BITPIX", 8), kv("NAXIS", 2),
           kv("NAXIS1", data.dtype.itemsize if naxis1 is None else naxis1),
           kv("NAXIS2", len(data) if nrows is None else nrows),
           kv("PCOUNT", len(heap) if pcount is None else pcount), kv("GCOUNT", 1),
           kv("TFIELDS", len(names))]
    for i, name in enumerate(names, 1):
        if ttypes[i - 1] is not None:
            hdr.append(kv(f"TTYPE{i}", ttypes[i - 1]))
        hdr.append(kv(f"TFORM{i}", tforms.get(name) or tform_for(data.dtype.fields[name][0])))
    hdr.extend(cards)
    body = data.tobytes() + heap if payload is None else payload
    return header_bytes(hdr) + pad_data(body)


def fixture_with_card(tmp_path, name, hdu, key, value, **more):
    """A copy of fixture `name` in tmp_path whose HDU `hdu` has its `key` card (and those named in `more`) set
    to `value`: the smallest input of a damaged header. Returns the copy's bytes (also at tmp_path / name)."""
    raw = with_cards((FIXTURES / name).read_bytes(), hdu, {key: value, **more})
    (tmp_path / name).write_bytes(raw)
    return raw


def with_cards(raw, hdu, values):
    """`raw` with the first card of each key in `values` in HDU `hdu` set to its value (KeyError for a
    key the header lacks); the file keeps its size."""
    raw = bytearray(raw)
    h = walk_hdus(bytes(raw))[hdu]
    for k, v in values.items():
        for pos in range(h["header_start"], h["data_start"], 80):
            if raw[pos:pos + 8].decode("ascii").rstrip() == k:
                raw[pos:pos + 80] = card(kv(k, v))
                break
        else:
            raise KeyError(k)
    return bytes(raw)


def fits_bytes(*hdus):
    """A whole file: an empty primary HDU followed by the given HDU bytes."""
    return header_bytes(PRIMARY_CARDS) + b"".join(hdus)


# Run in a child process: RLIMIT_FSIZE makes every write at or past `limit`
# fail (EFBIG) while earlier bytes land, so a write can fail part-way. The
# child opens the file "r+", runs `action` with the primary HDU bound to h,
# and prints the error (and, for one that carries an errno, that and the
# file's name) and whether the file is now tainted. A growth past the limit
# is refused before any byte changes (the growth checks the limit first);
# for a growth that fails part-way use each_write_failing.
_UNDER_FILE_SIZE_LIMIT = r"""
import errno, resource, signal, sys
import numpy as np, skyloom
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
f = skyloom.FITS(sys.argv[1], "r+")
h = f[0]
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), resource.RLIM_INFINITY))
try:
    exec(sys.argv[3])
except OSError as e:
    print("error:", e)
    if e.errno is not None:
        print("errno:", errno.errorcode[e.errno], e.filename)
try:
    h.unit
    print("not tainted")
except OSError as e:
    print("tainted:", "indeterminate state" in str(e))
"""


def run_under_file_size_limit(path, limit, action):
    """The child's output lines: ["error: ...", "errno: EFBIG {path}" (an
    error with an errno), "tainted: True" | "not tainted"]."""
    import subprocess
    import sys
    return subprocess.run([sys.executable, "-c", _UNDER_FILE_SIZE_LIMIT, str(path), str(limit), action],
                          capture_output=True, text=True, check=True).stdout.splitlines()


def each_write_failing(path, raw, action):
    """Runs `action(f)` on `raw` written to `path` and opened "r+", once with
    each of its writes to the file failing (HDU._fail_writes_after: the
    first, then the second, ...) until a run has no write left to fail.
    Returns one (tainted, file unchanged) pair per failing run; the file
    the successful run wrote stays at `path`."""
    import skyloom
    runs = []
    for n in range(1000):
        path.write_bytes(raw)
        f = skyloom.FITS(path, "r+")
        f[0]._fail_writes_after(n)
        try:
            action(f)
        except OSError as e:
            assert "injected write failure" in str(e), e
            try:
                f[0].unit
                tainted = False
            except OSError as e:
                assert "indeterminate state" in str(e)
                tainted = True
            f.close()
            runs.append((tainted, path.read_bytes() == raw))
            continue
        f.close()
        return runs
    raise AssertionError("the action never stopped writing")
