"""Crash and fault safety of in-place edits.

A writer killed at any file-changing system call leaves the old file, the new
file, or a file that every reader refuses at open, never a third valid file; a
full disk refuses a growth with the file unchanged; one writer per file; a .gz
opened "r" does not drop its changes silently.
"""
import errno
import gc
import gzip
import hashlib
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
from conftest import astropy_python, card_values, fitsverify, refuse, walk_hdus, needs, run_process, run_processes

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
    # New HDUs with their data: header, data and (for tables) heap are one
    # change; none may be left holding zeros or empty cells.
    "write_image": 'f.write_image(np.arange(1, 3001, dtype="i4").reshape(30, 100), extname="NEW")',
    "write_image_compressed": 'f.write_image(np.arange(1, 3001, dtype="i4").reshape(30, 100), compress="RICE_1")',
    # Tiles encoded on several threads and written a chunk at a time: the
    # heap grows over 16 writes before the header gets its PCOUNT.
    "write_image_compressed_in_chunks": ('a = (np.arange(730 * 720) % 997).astype("i2").reshape(730, 720)\n'
                                         'f.write_image(a, compress="RICE_1")'),
    "write_table_fixed": 'f.write_table({"K": np.arange(1, 50001, dtype="i8"), "S": np.full(50000, b"text")})',
    "write_table_vla": ('v = np.empty(300, object)\n'
                        'v[:] = [np.arange(1, i % 9 + 2, dtype="i4") for i in range(300)]\n'
                        'f.write_table({"K": np.arange(1, 301, dtype="i8"), "V": v}, var_dtypes={"V": "i4"})'),
    "write_table_compressed": 'f.write_table({"K": np.arange(1, 5001, dtype="i8")}, compress=True, ztilelen=500)',
}

# Edits that start from an empty file: the first HDU they write is the
# primary, which no earlier mark can guard.
FROM_EMPTY_FILE = {
    "write_image_into_empty_file": 'f.write_image(np.arange(1, 3001, dtype="i4").reshape(30, 100))',
    "write_table_into_empty_file": 'f.write_table({"K": np.arange(1, 50001, dtype="i8")})',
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
    return run_process(cmd, env=CHILD_ENV, capture_output=True, text=True, timeout=60)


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
                header_only = h.header.get("XTENSION", "IMAGE") == "IMAGE" and h.header["NAXIS"] == 0
                data = None if header_only else h.read()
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


@needs("strace", "fitsverify")
@pytest.mark.parametrize("edit", list(EDITS) + list(FROM_EMPTY_FILE))
def test_kill_at_every_file_changing_call_leaves_old_new_or_refused(tmp_path, edit):
    old_path = tmp_path / "old.fits"
    if edit in FROM_EMPTY_FILE:
        old_path.write_bytes(b"")
        old = b""
    else:
        old = build_old(old_path)
    code = EDITS.get(edit) or FROM_EMPTY_FILE[edit]
    new_path = tmp_path / "new.fits"
    new_path.write_bytes(old)
    log = tmp_path / "calls.log"
    done = run_child(new_path, code, log=str(log))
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
            run = run_child(p, code, inject=(name, n))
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

    verdicts = astropy_verdicts(astropy_python(), [old_path, new_path] + [p for _, p in states])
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
    print("unchanged" if open(path, "rb").read() == before else "changed")
    os.remove(os.path.join(mnt, "filler"))
    try:
        f.write_table({"Z": np.arange(3, dtype="i2")}, extname="THEN")
        print("then", len(f), f["THEN"].read()["Z"].tolist())
    except OSError as e:
        print("then failed:", e)
    f.close()
""")


def run_on_full_disk(tmp_path, edit):
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    script = (f"mount -t tmpfs -o size=1m skyloom-test {mnt} && "
              f"exec {sys.executable} -c '{FULL_DISK_CHILD}' {mnt} '{edit}'")
    if shutil.which("unshare") is None:
        pytest.skip("unshare not available: cannot mount a small file system for the test")
    run = run_process(["unshare", "-rm", "sh", "-c", script], env=CHILD_ENV, capture_output=True, text=True,
                      timeout=60)
    if run.returncode != 0 and ("mount" in run.stderr or "unshare" in run.stderr):
        pytest.skip("mounting a tmpfs is not permitted here: " + run.stderr.strip()[:200])
    assert run.returncode == 0, run.stderr
    return run.stdout.splitlines()


@pytest.mark.parametrize("edit,shape,hdus", [
    ('f["A"].extend(np.ones((400, 720), "i2"))', (2, 720), 3),      # data growth moving C
    ('f["A"].header["GROWS"] = 1', (2, 720), 3),                       # header growth moving the data and C
    ('f.create_image_hdu("i2", (400, 720), extname="NEW")', (2, 720), 3),  # an append
    # New HDUs with their data: refused whole, no HDU left behind.
    ('f.write_image(np.ones((400, 720), "i2"), extname="NEW")', (2, 720), 3),
    ('f.write_image(np.ones((400, 720), "i2"), compress="GZIP_1")', (2, 720), 3),
    ('f.write_table({"K": np.arange(20000, dtype="i8")})', (2, 720), 3),
    ('v = np.empty(2000, object); v[:] = [np.arange(i % 5 + 1, dtype="i4") for i in range(2000)]; '
     'f.write_table({"V": v}, var_dtypes={"V": "i4"})', (2, 720), 3),
    ('f.write_table({"K": np.random.default_rng(1).integers(0, 2**62, 20000)}, compress=True)', (2, 720), 3),
    ('f.create_table_hdu(np.dtype([("K", "i8")]), 20000)', (2, 720), 3),
    ('f.create_ascii_table_hdu(np.dtype([("K", "i8")]), 20000)', (2, 720), 3),
])
def test_full_disk_refuses_growth_unchanged_and_untainted(tmp_path, edit, shape, hdus):
    out = run_on_full_disk(tmp_path, edit)
    assert out[0].startswith("error: not enough free space to grow the file by ")
    assert out[0].endswith(" bytes: " + os.strerror(errno.ENOSPC))
    assert out[1] == f"usable {shape} {hdus}"  # the header still reads: not tainted
    assert out[2] == "unchanged"
    assert out[3] == f"then {hdus + 1} [0, 1, 2]"  # the same object writes on once there is room


# A write that fails with ENOSPC after the room was reserved (a file system
# that over-commits, a quota): every write of the call in turn is made to
# fail, through strace, which works on any file system.
ENOSPC_CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    import skyloom
    path, edit = sys.argv[1], sys.argv[2]
    f = skyloom.FITS(path, "r+")
    before, count = open(path, "rb").read(), len(f)
    try:
        exec(edit)
        print("no error")
    except OSError as e:
        print("error:", e)
    print("new hdus", len(f) - count)
    print("unchanged" if open(path, "rb").read() == before else "changed")
    try:
        f.write_table({"Z": np.arange(3, dtype="i2")}, extname="THEN")
        print("then", len(f) - count, f["THEN"].read()["Z"].tolist())
    except OSError as e:
        print("then failed:", e)
    f.close()
""")

NEW_HDU_CALLS = {
    "write_image": 'f.write_image(np.arange(1, 3001, dtype="i4").reshape(30, 100), extname="NEW")',
    "write_image_compressed": 'f.write_image(np.arange(1, 3001, dtype="i4").reshape(30, 100), compress="RICE_1")',
    "write_image_compressed_in_chunks": EDITS["write_image_compressed_in_chunks"],
    "write_table_fixed": 'f.write_table({"K": np.arange(1, 20001, dtype="i8")})',
    "write_table_vla": EDITS["write_table_vla"],
    "write_table_compressed": EDITS["write_table_compressed"],
    "create_image_hdu": 'f.create_image_hdu("i2", (30, 100), extname="NEW")',
    "create_table_hdu": 'f.create_table_hdu(np.dtype([("K", "i8")]), 2000)',
    "create_ascii_table_hdu": 'f.create_ascii_table_hdu(np.dtype([("K", "i8")]), 2000)',
}


@needs("strace")
# Into an empty file the first HDU written is the primary: one image, one
# table behind an empty primary, and a create call cover those paths.
@pytest.mark.parametrize("call,start", [(c, "file") for c in NEW_HDU_CALLS] + [
    ("write_image", "empty"), ("write_table_fixed", "empty"), ("create_table_hdu", "empty")])
def test_enospc_at_any_write_of_a_new_hdu_leaves_no_trace(tmp_path, call, start):
    old = build_old(tmp_path / "old.fits") if start == "file" else b""
    p = tmp_path / "f.fits"
    p.write_bytes(old)
    log = tmp_path / "calls.log"
    done = run_child(p, NEW_HDU_CALLS[call], log=str(log))
    if done.returncode != 0 and "ptrace" in done.stderr:
        pytest.skip("strace cannot trace here: " + done.stderr.strip()[:200])
    assert done.returncode == 0, done.stderr
    writes = call_counts(log).get("pwrite64", 0)
    assert writes > 0
    for n in range(1, writes + 1):
        p.write_bytes(old)
        cmd = ["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=pwrite64",
               "-e", f"inject=pwrite64:error=ENOSPC:when={n}", sys.executable, "-c", ENOSPC_CHILD, str(p),
               NEW_HDU_CALLS[call]]
        run = run_process(cmd, env=CHILD_ENV, capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stderr
        out = run.stdout.splitlines()
        assert out[0].startswith("error: ") and out[0].endswith(os.strerror(errno.ENOSPC)), f"#{n}: {out}"
        assert out[1:] == ["new hdus 0", "unchanged", f"then {1 if old else 2} [0, 1, 2]"], f"#{n}: {out}"
        assert fitsverify_passes(p), f"#{n}"


# The final close(2) of a file, where a network file system reports a write
# it could not complete, and the system calls of a .gz write-back: each made
# to fail with EIO through strace, on the paths they concern.
CLOSE_CHILD = textwrap.dedent("""
    import hashlib, sys
    import numpy as np
    import skyloom
    path, op = sys.argv[1], sys.argv[2]
    gz = path.endswith(".gz")
    before = open(path, "rb").read() if gz else None
    f = skyloom.FITS(path, "r+")
    f.write_image(np.arange(6, dtype="i2"), extname="LATE")
    print(hashlib.sha256(f.to_bytes()).hexdigest())
    try:
        getattr(f, op)()
        print("no error")
    except OSError as e:
        print("error:", e)
    print("closed" if f.closed else "open")
    if gz:
        print("kept" if open(path, "rb").read() == before else "replaced")
    try:
        f.close()
    except OSError:
        pass
    print("then closed", f.closed)
""")


def run_injected(cmd):
    run = run_process(cmd, env=CHILD_ENV, capture_output=True, text=True, timeout=60)
    if run.returncode != 0 and ("ptrace" in run.stderr or "strace:" in run.stderr):
        pytest.skip("strace cannot inject here: " + run.stderr.strip()[:200])
    assert run.returncode == 0, run.stderr
    return run.stdout.splitlines()


@needs("strace")
def test_failed_final_close_is_raised_after_closing(tmp_path):
    p = tmp_path / "f.fits"
    build_old(p)
    out = run_injected(["strace", "-f", "-qq", "-o", os.devnull, "-P", str(p), "-e", "trace=close",
                        "-e", "inject=close:error=EIO", sys.executable, "-c", CLOSE_CHILD, str(p), "close"])
    assert out[1:] == [f"error: close: failed to close '{p}': {os.strerror(errno.EIO)}", "closed",
                       "then closed True"]
    assert hashlib.sha256(p.read_bytes()).hexdigest() == out[0]  # every byte went through before the close


@needs("strace")
@pytest.mark.parametrize("op", ["close", "sync"])
@pytest.mark.parametrize("call", ["fsync", "close", "rename"])
def test_failed_gz_write_back_call_keeps_the_old_file(tmp_path, op, call):
    p = tmp_path / "f.fits.gz"
    with skyloom.FITS("mem://", "w+") as f:
        f.write_image(np.arange(4, dtype="i2"))
        p.write_bytes(gzip.compress(f.to_bytes()))
    # The calls on the child's first temporary file (the shell's pid is the
    # child's, as exec and strace -D keep it).
    traced = '"$(dirname "$0")/.$(basename "$0").skyloom-tmp.$$.0"'
    script = (f'exec strace -D -f -qq -o /dev/null -P {traced} -e trace={call} -e inject={call}:error=EIO '
              f'"$1" -c "$2" "$0" "$3"')
    out = run_injected(["sh", "-c", script, str(p), sys.executable, CLOSE_CHILD, op])
    what = "write" if op == "close" else "sync"
    assert out[1] == f"error: Failed to {what} gzipped file '{p}': {os.strerror(errno.EIO)}"
    assert [n for n in os.listdir(tmp_path) if ".skyloom-tmp." in n] == []
    assert out[2:4] == ["open", "kept"]
    # The next attempt takes another temporary file and goes through.
    assert out[4] == "then closed True"
    assert hashlib.sha256(gzip.decompress(p.read_bytes())).hexdigest() == out[0]


@needs("strace")
@pytest.mark.parametrize("op", ["close", "sync"])
@pytest.mark.parametrize("fails", [False, True])
def test_gz_write_back_syncs_the_folder_after_the_rename(tmp_path, op, fails):
    # Without the folder's fsync a power loss can undo the rename. A folder
    # that cannot be synced is no error: the new file is in place.
    p = tmp_path / "f.fits.gz"
    with skyloom.FITS("mem://", "w+") as f:
        f.write_image(np.arange(4, dtype="i2"))
        p.write_bytes(gzip.compress(f.to_bytes()))
    log = tmp_path / "strace.log"
    # The child's fsyncs: the new file's, then the folder's (the second).
    inject = ["-e", "inject=fsync:error=EIO:when=2"] if fails else []
    out = run_injected(["strace", "-f", "-qq", "-y", "-o", str(log), "-e", "trace=fsync,rename", *inject,
                        sys.executable, "-c", CLOSE_CHILD, str(p), op])
    assert out[1:4] == ["no error", "closed" if op == "close" else "open", "replaced"]
    calls = log.read_text().splitlines()
    renamed = next(i for i, c in enumerate(calls) if f'"{p}"' in c and "rename(" in c)
    synced = [c for c in calls[renamed + 1:] if f"fsync(" in c and f"<{tmp_path}>" in c]
    assert synced and ("INJECTED" in synced[0]) == fails, calls
    assert hashlib.sha256(gzip.decompress(p.read_bytes())).hexdigest() == out[0]


@pytest.mark.parametrize("where", ["mem://", "file"])
def test_codec_refusal_of_a_new_compressed_table_leaves_no_hdu(tmp_path, where):
    cells = np.empty(3, object)
    cells[:] = [np.arange(i + 1, dtype="c16") for i in range(3)]
    f = skyloom.FITS("mem://" if where == "mem://" else tmp_path / "t.fits", "w+")
    f.write_image(np.zeros((2, 2), "i2"))
    refuse(f, lambda: f.write_table({"K": np.arange(3), "M": cells}, var_dtypes={"M": "c16"},
                                    compress={"M": "GZIP_2"}),
           ValueError, "GZIP_2")
    f.write_table({"K": np.arange(3)})
    assert [h.__class__.__name__ for h in f] == ["ImageHDU", "TableHDU"]
    fitsverify(f.to_bytes(), tmp_path)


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


# ---- one writer per .gz file ------------------------------------------------------
# A writable .gz is held in memory and written back by renaming a new file
# over the old one; the writer's lock is held for the object's life and
# carried over to each new file.

def write_gz(path, extnames):
    with skyloom.FITS("mem://", "w+") as f:
        f.write_image(np.arange(6, dtype="i2"))
        for name in extnames:
            f.create_image_hdu("u1", (3,), extname=name)
        raw = f.to_bytes()
    path.write_bytes(gzip.compress(raw))


def gz_extnames(path):
    """EXTNAMEs of the .gz at `path`, decompressed by gzip and walked independently."""
    return [card_values(h["cards"]).get("EXTNAME") for h in walk_hdus(gzip.decompress(path.read_bytes()))]


GZ_WRITER = textwrap.dedent("""
    import sys, skyloom
    try:
        f = skyloom.FITS(sys.argv[1], sys.argv[2])
    except OSError as e:
        print(e)
    else:
        f.create_image_hdu("u1", (2,), extname="SECOND")
        f.close()
        print("wrote")
""")


def second_gz_writer(path, mode):
    out = subprocess.run([sys.executable, "-c", GZ_WRITER, str(path), mode], env=CHILD_ENV, capture_output=True,
                         text=True, check=True)
    return out.stdout.strip()


@pytest.mark.parametrize("first", ["r+", "w+", "w+ new path"])
@pytest.mark.parametrize("second", ["r+", "w+"])
def test_second_gz_writer_in_another_process_is_refused_until_the_first_closes(tmp_path, first, second):
    p = tmp_path / "one.fits.gz"
    if first != "w+ new path":
        write_gz(p, ["OLD"])
    f = skyloom.FITS(p, first.split()[0])
    if first == "r+":
        f.create_image_hdu("u1", (2,), extname="FIRST")
    else:
        f.write_image(np.arange(6, dtype="i2"))
        f.create_image_hdu("u1", (2,), extname="FIRST")
    before = p.read_bytes()
    assert second_gz_writer(p, second) == WRITER_BUSY.format(p)
    assert p.read_bytes() == before  # "w+" refused before it empties the file
    # Each sync renames a new file into place: the lock goes with it.
    for name in ("SYNC1", "SYNC2"):
        f.create_image_hdu("u1", (2,), extname=name)
        f.sync()
        assert second_gz_writer(p, second) == WRITER_BUSY.format(p)
    f.create_image_hdu("u1", (2,), extname="LAST")
    f.close()
    kept = ["OLD"] if first == "r+" else []
    assert gz_extnames(p) == [None] + kept + ["FIRST", "SYNC1", "SYNC2", "LAST"]
    assert second_gz_writer(p, "r+") == "wrote"
    assert gz_extnames(p) == [None] + kept + ["FIRST", "SYNC1", "SYNC2", "LAST", "SECOND"]
    fitsverify(gzip.decompress(p.read_bytes()), tmp_path)


@pytest.mark.parametrize("end", ["close", "drop"])
def test_gz_writer_in_this_process_is_refused_and_readers_still_open(tmp_path, end):
    p = tmp_path / "one.fits.gz"
    write_gz(p, ["OLD"])
    f = skyloom.FITS(p, "r+")
    f.create_image_hdu("u1", (2,), extname="FIRST")
    for mode in ("r+", "w+"):
        with pytest.raises(OSError) as info:
            skyloom.FITS(p, mode)
        assert str(info.value) == WRITER_BUSY.format(p)
    with skyloom.FITS(p, "r") as reader:  # readers take no lock, as for a plain file
        assert [h.extname for h in reader] == [None, "OLD"]
    if end == "close":
        f.close()
    else:
        del f
        gc.collect()
    with skyloom.FITS(p, "r+") as g:
        assert [h.extname for h in g] == [None, "OLD", "FIRST"]


# Adds `count` HDUs to the .gz, each by its own open "r+" and close, taking
# its turn whenever the other writer holds the file.
GZ_TURNS = textwrap.dedent("""
    import sys, skyloom
    path, tag, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    done = busy = 0
    while done < count:
        try:
            f = skyloom.FITS(path, "r+")
        except OSError as e:
            assert "is open for writing by another" in str(e), e
            busy += 1
            continue
        f.create_image_hdu("u1", (1,), extname=f"{tag}{done}")
        f.close()
        done += 1
    print(busy)
""")


def test_gz_writers_taking_turns_lose_no_change(tmp_path):
    p = tmp_path / "one.fits.gz"
    write_gz(p, [])
    count = 100
    for child in run_processes([[sys.executable, "-c", GZ_TURNS, str(p), tag, str(count)] for tag in "AB"],
                               timeout=300, env=CHILD_ENV, capture_output=True, text=True):
        assert child.returncode == 0, child.stderr
    names = gz_extnames(p)
    assert sorted(names[1:]) == sorted(f"{tag}{i}" for tag in "AB" for i in range(count))


# The write-back of a large image fails under a file-size limit; the writer
# stays open, dirty and locked, and leaves no temporary file.
GZ_FAILED_WRITEBACK = textwrap.dedent("""
    import os, resource, signal, sys
    import numpy as np, skyloom
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    path = sys.argv[1]
    f = skyloom.FITS(path, "r+")
    f.write_image(np.random.default_rng(1).integers(0, 256, 200000, dtype="u1"), extname="BIG")
    resource.setrlimit(resource.RLIMIT_FSIZE, (8192, resource.RLIM_INFINITY))
    for call in (f.sync, f.close):
        try:
            call()
        except OSError as e:
            print("failed:", str(e).split(":")[0])
        print("temporary files:", len([n for n in os.listdir(os.path.dirname(path)) if ".skyloom-tmp." in n]))
        try:
            skyloom.FITS(path, "r+")
        except OSError as e:
            print(e)
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    f.close()
    print("closed", f.closed)
""")


def test_failed_gz_write_back_keeps_the_lock_and_no_temporary_file(tmp_path):
    p = tmp_path / "one.fits.gz"
    write_gz(p, ["OLD"])
    before = p.read_bytes()
    out = run_process([sys.executable, "-c", GZ_FAILED_WRITEBACK, str(p)], env=CHILD_ENV, capture_output=True,
                      text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    busy = WRITER_BUSY.format(p)
    assert out.stdout.splitlines() == [
        f"failed: Failed to sync gzipped file '{p}'", "temporary files: 0", busy,
        f"failed: Failed to write gzipped file '{p}'", "temporary files: 0", busy,
        "closed True"]
    assert p.read_bytes() != before and gz_extnames(p) == [None, "OLD", "BIG"]
    with skyloom.FITS(p, "r+"):
        pass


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
