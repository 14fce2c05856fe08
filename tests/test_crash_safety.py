"""Crash and fault safety of in-place edits.

A writer killed at any file-changing system call leaves the old file, the new
file, or a file that every reader refuses at open, never a third valid file; a
full disk refuses a growth with the file unchanged; one writer per file; a .gz
opened "r" does not drop its changes silently.
"""
import errno
import gc
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import skyloom
from conftest import astropy_python

WRITER_BUSY = "'{}' is open for writing by another FITS object or process"
GZ_DROPPED = ("changes to '{}' were not written back: it was opened with mode \"r\"; "
              "open it with mode \"r+\" to keep them")
INCOMPLETE = re.compile(r"an in-place change of this file was interrupted before it completed "
                        r"\(marker at byte \d+\); the file cannot be read safely")

CHILD_ENV = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")


def build_old(path):
    """A primary, image A (one data block) whose header is full to its last
    card, a header-only extension B (one block) and image C (two blocks)."""
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.arange(12, dtype="i2").reshape(3, 4))
        f.write_image(np.arange(1440, dtype="i2").reshape(2, 720), extname="A")
        f.create_image_hdu("u1", (0,), extname="B")
        f.write_image(np.arange(4, dtype="i4").reshape(2, 2), extname="C")
        h = f["A"]
        i = 0
        while len(h.header) < 35:  # 35 cards and END: the next card needs a second block
            h.header[f"FILL{i}"] = i
            i += 1
    return pathlib.Path(path).read_bytes()


# Each edit is one call; the comments say which bytes it moves.
EDITS = {
    # A's header grows by one block: B (one block) and C move up by
    # exactly B's size.
    "header_growth": 'f["A"].header["GROWS"] = 1',
    # A's data grows by two blocks: B and C move up by exactly C's size.
    "extend_middle_image": 'f["A"].extend(np.full((3, 720), 7, "i2"))',
    # The primary writes its data first and its header last: within its
    # padding (no mark) and growing by blocks (marked, everything moves).
    "extend_primary_in_its_padding": 'f[0].extend(np.full((2, 4), 9, "i2"))',
    "extend_primary_by_blocks": 'f[0].extend(np.full((1500, 4), 9, "i2"))',
    "header_set_that_fits": 'f["C"].header["OBSERVER"] = "someone"',
    "item_assignment": 'f["A"][1] = np.arange(720, 0, -1, dtype="i2")',
    "append_new_hdu": 'f.create_image_hdu("i2", (30, 100), extname="NEW")',
}

CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    import skyloom
    f = skyloom.FITS(sys.argv[1], "r+")
    exec(sys.argv[2])
    f.close()
""")

CHANGING_CALLS = ["pwrite64", "pwritev", "pwritev2", "write", "ftruncate", "fallocate", "rename", "renameat",
                  "renameat2"]


def run_child(path, edit, inject=None, log=None):
    cmd = ["strace", "-f", "-qq", "-e", "trace=" + ",".join(CHANGING_CALLS), "-o", log or os.devnull]
    if inject:
        name, n = inject
        cmd += ["-e", f"inject={name}:signal=KILL:when={n}"]
    cmd += [sys.executable, "-c", CHILD, str(path), edit]
    return subprocess.run(cmd, env=CHILD_ENV, capture_output=True, text=True, timeout=60)


def call_counts(log):
    counts = {}
    for line in pathlib.Path(log).read_text().splitlines():
        m = re.match(r"(?:\d+\s+)?(\w+)\(", line)
        if m and m.group(1) in CHANGING_CALLS:
            counts[m.group(1)] = counts.get(m.group(1), 0) + 1
    return counts


def skyloom_view(path):
    """What skyloom reads: every header and every data unit, or the refusal."""
    try:
        with skyloom.FITS(path) as f:
            view = []
            for h in f:
                data = h.read()
                view.append((list(h.header.items()), None if data is None else data.tobytes()))
            return view
    except Exception as e:  # noqa: BLE001 - any refusal counts
        return ("refused", str(e))


def fitsverify_passes(path):
    out = subprocess.run(["fitsverify", "-q", str(path)], capture_output=True, text=True).stdout
    return "verification OK" in out


ASTROPY_CHECK = textwrap.dedent("""
    import hashlib, json, sys, warnings
    from astropy.io import fits
    warnings.simplefilter("ignore")
    out = []
    for p in sys.argv[1:]:
        try:
            with fits.open(p, memmap=False) as hl:
                h = hashlib.sha256()
                for hdu in hl:
                    h.update(repr(list(hdu.header.items())).encode())
                    d = hdu.data
                    h.update(b"none" if d is None else d.tobytes())
                out.append(h.hexdigest())
        except Exception:
            out.append("refused")
    print(json.dumps(out))
""")


def astropy_verdicts(py, paths):
    out = subprocess.run([py, "-c", ASTROPY_CHECK, *map(str, paths)], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace not installed (scripts/setup-env installs it)")
@pytest.mark.skipif(shutil.which("fitsverify") is None, reason="fitsverify not installed")
@pytest.mark.parametrize("edit", list(EDITS))
def test_kill_at_every_file_changing_call_leaves_old_new_or_refused(tmp_path, edit):
    old_path = tmp_path / "old.fits"
    old = build_old(old_path)
    new_path = tmp_path / "new.fits"
    new_path.write_bytes(old)
    log = tmp_path / "calls.log"
    done = run_child(new_path, EDITS[edit], log=str(log))
    if done.returncode != 0 and "ptrace" in done.stderr:
        pytest.skip("strace cannot trace here: " + done.stderr.strip()[:200])
    assert done.returncode == 0, done.stderr
    counts = call_counts(log)
    assert counts, "the edit made no file-changing call"
    old_view, new_view = skyloom_view(old_path), skyloom_view(new_path)
    assert old_view != new_view and fitsverify_passes(new_path)

    states = []
    for name, total in sorted(counts.items()):
        for n in range(1, total + 1):
            p = tmp_path / f"killed-{name}-{n}.fits"
            p.write_bytes(old)
            run = run_child(p, EDITS[edit], inject=(name, n))
            assert run.returncode != 0, f"{name} #{n}: the child was not killed"
            states.append((f"{name} #{n}", p))

    refused = []
    for label, p in states:
        view = skyloom_view(p)
        if view in (old_view, new_view):
            continue
        assert view[0] == "refused" and INCOMPLETE.fullmatch(view[1]), f"{label}: a third file: {view!r:.300}"
        assert not fitsverify_passes(p), f"{label}: fitsverify accepts a file skyloom refuses"
        refused.append((label, p))

    py = astropy_python()
    if py:
        verdicts = astropy_verdicts(py, [old_path, new_path] + [p for _, p in states])
        allowed = {verdicts[0], verdicts[1], "refused"}
        for (label, _), v in zip(states, verdicts[2:]):
            assert v in allowed, f"{label}: astropy reads a third file"


@pytest.mark.parametrize("lenient", [False, True])
def test_file_marked_by_an_interrupted_change_is_refused_by_name(tmp_path, lenient):
    p = tmp_path / "marked.fits"
    raw = bytearray(build_old(p))
    raw[:80] = b"INCOMPLT= 'in-place change interrupted: incomplete file'".ljust(80)
    p.write_bytes(bytes(raw))
    with pytest.raises(OSError) as info:
        skyloom.FITS(p, lenient=lenient)
    assert INCOMPLETE.fullmatch(str(info.value))


# ---- a full disk ---------------------------------------------------------------

FULL_DISK_CHILD = textwrap.dedent("""
    import os, subprocess, sys
    import numpy as np
    import skyloom
    mnt, edit = sys.argv[1], sys.argv[2]
    path = os.path.join(mnt, "f.fits")
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.zeros((3, 4), "i2"))
        f.write_image(np.arange(1440, dtype="i2").reshape(2, 720), extname="A")
        # 20160 bytes in all: the last page holds 320 bytes of slack, less
        # than any growth.
        f.write_image(np.arange(1440, dtype="i4").reshape(2, 720), extname="C")
        i = 0
        while len(f["A"].header) < 35:  # the next card needs a second block
            f["A"].header["FILL%d" % i] = i
            i += 1
    assert os.path.getsize(path) == 20160
    # Fill the file system to the last page.
    fd = os.open(os.path.join(mnt, "filler"), os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(fd, b"x" * 4096)
    except OSError:
        pass
    os.close(fd)
    before = open(path, "rb").read()
    f = skyloom.FITS(path, "r+")
    try:
        exec(edit)
        print("no error")
    except OSError as e:
        print("error:", e)
    try:
        print("usable", f["A"].shape, len(f))  # a tainted file refuses the header
    except OSError as e:
        print("tainted:", e)
    f.close()
    print("unchanged" if open(path, "rb").read() == before else "changed")
""")


def run_on_full_disk(tmp_path, edit):
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    script = (f"mount -t tmpfs -o size=1m skyloom-test {mnt} && "
              f"exec {sys.executable} -c '{FULL_DISK_CHILD}' {mnt} '{edit}'")
    if shutil.which("unshare") is None:
        pytest.skip("unshare not available: cannot mount a small file system for the test")
    run = subprocess.run(["unshare", "-rm", "sh", "-c", script], env=CHILD_ENV, capture_output=True, text=True,
                         timeout=60)
    if run.returncode != 0 and ("mount" in run.stderr or "unshare" in run.stderr):
        pytest.skip("mounting a tmpfs is not permitted here: " + run.stderr.strip()[:200])
    assert run.returncode == 0, run.stderr
    return run.stdout.splitlines()


@pytest.mark.parametrize("edit,shape,hdus", [
    ('f["A"].extend(np.ones((400, 720), "i2"))', (2, 720), 3),      # data growth moving C
    ('f["A"].header["GROWS"] = 1', (2, 720), 3),                       # header growth moving the data and C
    ('f.create_image_hdu("i2", (400, 720), extname="NEW")', (2, 720), 3),  # an append
])
def test_full_disk_refuses_growth_unchanged_and_untainted(tmp_path, edit, shape, hdus):
    out = run_on_full_disk(tmp_path, edit)
    assert out[0].startswith("error: not enough free space to grow the file by ")
    assert out[0].endswith(" bytes: " + os.strerror(errno.ENOSPC))
    assert out[1] == f"usable {shape} {hdus}"  # the header still reads: not tainted
    assert out[2] == "unchanged"


# ---- one writer per file -----------------------------------------------------------

@pytest.mark.parametrize("first,second", [("r+", "r+"), ("r+", "w+"), ("w+", "r+"), ("w+", "w+")])
def test_second_writer_is_refused_until_the_first_closes(tmp_path, first, second):
    p = tmp_path / "one.fits"
    build_old(p)
    f = skyloom.FITS(p, first)
    if first == "w+":
        f.write_image(np.arange(6, dtype="i2"))
    before = p.read_bytes()
    with pytest.raises(OSError) as info:
        skyloom.FITS(p, second)
    assert str(info.value) == WRITER_BUSY.format(p)
    assert p.read_bytes() == before  # "w+" refused before it empties the file
    with skyloom.FITS(p, "r") as reader:  # readers take no lock
        assert len(reader) == len(f)
    f.close()
    skyloom.FITS(p, second).close()


def test_second_writer_in_another_process_is_refused(tmp_path):
    p = tmp_path / "one.fits"
    build_old(p)
    code = "import sys, skyloom\ntry:\n    skyloom.FITS(sys.argv[1], 'r+')\nexcept OSError as e:\n    print(e)"
    with skyloom.FITS(p, "r+"):
        out = subprocess.run([sys.executable, "-c", code, str(p)], capture_output=True, text=True, check=True)
        assert out.stdout.strip() == WRITER_BUSY.format(p)
    out = subprocess.run([sys.executable, "-c", code, str(p)], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == ""


# ---- .gz opened "r" --------------------------------------------------------------

GZ_EDITS = {
    "header_set": lambda f: f[1].header.__setitem__("OBSERVER", "x"),
    "write": lambda f: f[1].write(np.ones((2, 3), "i2")),
    "item_assignment": lambda f: f[1].__setitem__((0, 0), 5),
    "extend": lambda f: f[1].extend(np.ones((4, 3), "i2")),
    "new_hdu": lambda f: f.create_image_hdu("u1", (2,)),
}


@pytest.fixture
def gz(tmp_path):
    p = tmp_path / "img.fits.gz"
    with skyloom.FITS(p, "w+") as f:
        f.write_image(np.zeros((1,), "u1"))
        f.write_image(np.arange(6, dtype="i2").reshape(2, 3), extname="SCI")
    return p


@pytest.mark.parametrize("edit", list(GZ_EDITS))
def test_changed_gz_opened_read_only_warns_at_close(gz, edit):
    before = gz.read_bytes()
    f = skyloom.FITS(gz, "r")
    GZ_EDITS[edit](f)
    with pytest.warns(UserWarning) as record:
        f.close()
    assert [str(w.message) for w in record] == [GZ_DROPPED.format(gz)]
    assert gz.read_bytes() == before
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        f.close()  # once closed, closing again says nothing


def test_changed_gz_opened_read_only_warns_when_dropped(gz):
    before = gz.read_bytes()
    f = skyloom.FITS(gz, "r")
    f[1].header["OBSERVER"] = "x"
    with pytest.warns(UserWarning) as record:
        del f
        gc.collect()
    assert [str(w.message) for w in record] == [GZ_DROPPED.format(gz)]
    assert gz.read_bytes() == before


def test_unchanged_gz_opened_read_only_closes_silently(gz):
    before = gz.read_bytes()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        f = skyloom.FITS(gz, "r")
        assert f[1].read().tolist() == [[0, 1, 2], [3, 4, 5]]
        f.to_bytes()
        f.close()
        g = skyloom.FITS(gz, "r")
        del g
        gc.collect()
    assert gz.read_bytes() == before


def test_changed_gz_read_only_bytes_stay_available_in_memory(gz):
    f = skyloom.FITS(gz, "r")
    f[1].header["OBSERVER"] = "x"
    data = f.to_bytes()  # the intended way to keep edits of a read-only .gz
    with pytest.warns(UserWarning):
        f.close()
    with skyloom.FITS.from_bytes(data) as g:
        assert g[1].header["OBSERVER"] == "x"
