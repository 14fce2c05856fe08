"""Writing a changed writable .gz file back at close, sync and drop: the
gzip member written, what is (not) rewritten, taint refusals, failures
that keep the object open, and the temporary file's safety."""
import gc
import gzip
import os
import stat
import sys
import threading
import zlib

import numpy as np
import pytest

import skyloom
from conftest import run_processes

TAINT_GZ = ("not writing back '{}': the file is in an indeterminate state after a mid-write I/O failure, so its "
            "in-memory buffer may be inconsistent; the existing .gz on disk is left unchanged \u2014 reopen to "
            "recover")
GZ_HEADER = bytes.fromhex("1f8b08000000000000ff")


def make_gz(path, n_ext=1):
    with skyloom.FITS("mem://", "w+") as f:
        f.create_image_hdu("i2", [4, 4])
        for i in range(n_ext):
            f.create_image_hdu("u1", [3], extname=f"E{i}")
        raw = f.to_bytes()
    path.write_bytes(gzip.compress(raw))
    return raw


def assert_one_member_of(path, image):
    packed = path.read_bytes()
    assert packed[:10] == GZ_HEADER
    d = zlib.decompressobj(wbits=31)
    assert d.decompress(packed) == image
    assert d.eof and d.unused_data == b""
    assert int.from_bytes(packed[-8:-4], "little") == zlib.crc32(image)
    assert int.from_bytes(packed[-4:], "little") == len(image) % 2**32


def temp_files(directory):
    return [n for n in os.listdir(directory) if ".skyloom-tmp." in n]


def fingerprint(path):
    st = os.stat(path)
    return (st.st_ino, st.st_mtime_ns, path.read_bytes())


@pytest.fixture
def gz(tmp_path):
    p = tmp_path / "img.fits.gz"
    make_gz(p)
    return p


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
    return seen


# ---- what is written, and when ----------------------------------------------

@pytest.mark.parametrize("mode", ["r+", "w+"])
def test_changed_file_is_written_back_at_close(tmp_path, mode):
    p = tmp_path / "a.fits.gz"
    make_gz(p)
    f = skyloom.FITS(p, mode)
    f.create_image_hdu("f4", [2, 2], extname="NEW")
    image = f.to_bytes()
    f.close()
    assert_one_member_of(p, image)
    assert temp_files(tmp_path) == []
    assert skyloom.FITS(p)["NEW"].index == len(skyloom.FITS.from_bytes(image)) - 1


def test_sync_writes_back_and_keeps_the_file_open(gz):
    f = skyloom.FITS(gz, "r+")
    f.create_image_hdu("u1", [5], extname="S1")
    f.sync()
    assert_one_member_of(gz, f.to_bytes())
    first = fingerprint(gz)
    f.sync()  # nothing changed since: nothing written
    assert fingerprint(gz) == first
    f.create_image_hdu("u1", [5], extname="S2")
    f.sync()
    assert_one_member_of(gz, f.to_bytes())
    after_sync = fingerprint(gz)
    f.close()  # clean after the sync: close writes nothing
    assert fingerprint(gz) == after_sync


@pytest.mark.parametrize("mode", ["r", "r+"])
def test_unchanged_file_is_not_rewritten(gz, mode):
    before = fingerprint(gz)
    f = skyloom.FITS(gz, mode)
    f.sync()
    f.close()
    assert fingerprint(gz) == before


def test_read_mode_never_writes_back(gz):
    before = fingerprint(gz)
    f = skyloom.FITS(gz, "r")
    f.create_image_hdu("u1", [1])  # the in-memory image takes it
    f.sync()
    with pytest.warns(UserWarning, match="were not written back"):
        f.close()
    del f
    gc.collect()
    assert fingerprint(gz) == before


def test_w_plus_unchanged_leaves_empty_file(tmp_path):
    p = tmp_path / "new.fits.gz"
    skyloom.FITS(p, "w+").close()
    assert p.read_bytes() == b""


def test_drop_writes_back(gz, unraisable):
    f = skyloom.FITS(gz, "r+")
    f.create_image_hdu("u1", [7], extname="DROP")
    image = f.to_bytes()
    del f
    gc.collect()
    assert_one_member_of(gz, image)
    assert unraisable == []


# ---- taint ---------------------------------------------------------------------

def test_tainted_close_refuses_and_leaves_disk_unchanged(gz):
    before = fingerprint(gz)
    f = skyloom.FITS(gz, "r+")
    f.create_image_hdu("u1", [1])
    f[0]._force_taint()
    with pytest.raises(OSError) as info:
        f.close()
    assert str(info.value) == TAINT_GZ.format(gz)
    assert f.closed
    f.close()
    assert fingerprint(gz) == before and temp_files(gz.parent) == []


def test_tainted_sync_refuses_even_without_changes(gz):
    f = skyloom.FITS(gz, "r+")
    f[0]._force_taint()
    for _ in range(2):
        with pytest.raises(OSError) as info:
            f.sync()
        assert str(info.value) == TAINT_GZ.format(gz)
        f.close()  # clean: closes without a message
    assert f.closed


def test_tainted_drop_writes_nothing(gz, unraisable):
    before = fingerprint(gz)
    f = skyloom.FITS(gz, "r+")
    f.create_image_hdu("u1", [1])
    f[0]._force_taint()
    del f
    gc.collect()
    assert fingerprint(gz) == before and unraisable == []


# ---- failed write-backs --------------------------------------------------------

def block_target(path):
    """Replace the .gz by a non-empty directory, so the final rename fails."""
    path.unlink()
    path.mkdir()
    (path / "keep").write_bytes(b"")


def unblock_target(path):
    (path / "keep").unlink()
    path.rmdir()


def test_failed_close_keeps_object_open_and_dirty(gz):
    f = skyloom.FITS(gz, "r+")
    f.create_image_hdu("u1", [3], extname="LATE")
    image = f.to_bytes()
    block_target(gz)
    with pytest.raises(OSError) as info:
        f.close()
    assert str(info.value).startswith(f"Failed to write gzipped file '{gz}': ")
    assert not f.closed and f.to_bytes() == image and f["LATE"].index == 2
    assert temp_files(gz.parent) == []
    unblock_target(gz)
    f.close()
    assert f.closed
    assert_one_member_of(gz, image)


def test_failed_sync_marks_dirty_again(gz):
    f = skyloom.FITS(gz, "r+")
    f.create_image_hdu("u1", [3])
    block_target(gz)
    with pytest.raises(OSError) as info:
        f.sync()
    assert str(info.value).startswith(f"Failed to sync gzipped file '{gz}': ")
    assert temp_files(gz.parent) == []
    unblock_target(gz)
    f.sync()  # still dirty: tries again
    assert_one_member_of(gz, f.to_bytes())


def test_failed_drop_is_reported_as_unraisable(gz, unraisable):
    f = skyloom.FITS(gz, "r+")
    f.create_image_hdu("u1", [3])
    block_target(gz)
    del f
    gc.collect()
    assert len(unraisable) == 1 and isinstance(unraisable[0], OSError)
    assert str(unraisable[0]).startswith(f"Failed to write gzipped file '{gz}': ")
    assert temp_files(gz.parent) == []


# ---- where and how the new file is made -------------------------------------

def test_chdir_after_open_does_not_redirect(tmp_path, monkeypatch):
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir()
    b.mkdir()
    make_gz(a / "x.fits.gz")
    monkeypatch.chdir(a)
    f = skyloom.FITS("x.fits.gz", "r+")
    assert f.filename == "x.fits.gz"
    f.create_image_hdu("u1", [2])
    image = f.to_bytes()
    monkeypatch.chdir(b)
    f.close()
    assert os.listdir(b) == []
    assert_one_member_of(a / "x.fits.gz", image)


def test_permission_bits_of_the_replaced_file_are_kept(gz):
    os.chmod(gz, 0o640)
    f = skyloom.FITS(gz, "r+")
    f.create_image_hdu("u1", [2])
    f.close()
    assert stat.S_IMODE(os.stat(gz).st_mode) == 0o640


def test_symlink_target_is_replaced_not_followed(tmp_path):
    real = tmp_path / "real.fits.gz"
    make_gz(real)
    before = real.read_bytes()
    link = tmp_path / "link.fits.gz"
    link.symlink_to(real)
    f = skyloom.FITS(link, "r+")
    f.create_image_hdu("u1", [2])
    image = f.to_bytes()
    f.close()
    assert not link.is_symlink() and real.read_bytes() == before
    assert_one_member_of(link, image)


def test_existing_temporary_names_are_never_followed(gz, tmp_path):
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    pid = os.getpid()
    traps = [gz.parent / f".{gz.name}.skyloom-tmp.{pid}.{n}" for n in range(300)]
    for t in traps:
        t.symlink_to(victim)
    f = skyloom.FITS(gz, "r+")
    f.create_image_hdu("u1", [2])
    image = f.to_bytes()
    f.close()
    assert victim.read_bytes() == b"precious"
    assert all(t.is_symlink() for t in traps)
    assert_one_member_of(gz, image)
    for t in traps:
        t.unlink()
    assert temp_files(tmp_path) == []


def test_syncs_racing_writes_end_consistent(gz):
    # Writes and syncs race; whatever order they finish in, the last image
    # taken by a sync is the one on disk, so a clean image always matches
    # the file (close then has nothing to write).
    f = skyloom.FITS(gz, "r+")
    f.create_image_hdu("i4", [300, 300], extname="BIG")
    h = f["BIG"]
    errors = []
    stop = threading.Event()

    def writer():
        for k in range(40):
            h.write(np.full((300, 300), k, dtype="i4"))
        stop.set()

    def syncer():
        try:
            while not stop.is_set():
                f.sync()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=syncer) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    f.sync()
    image = f.to_bytes()
    assert_one_member_of(gz, image)
    assert temp_files(gz.parent) == []
    f.close()
    assert_one_member_of(gz, image)
    assert skyloom.FITS(gz)["BIG"].read()[0, 0] == 39


# ---- a daemon thread still writing back when the interpreter exits ----------

DAEMON_CHILD = """
import sys, threading, time
import skyloom
f = skyloom.FITS(sys.argv[1], "r+")
hdu = f[0]
def loop():
    i = 0
    while True:
        i += 1
        hdu[0, 0] = i % 100
        f.sync()
threading.Thread(target=loop, daemon=True).start()
time.sleep(float(sys.argv[2]))
"""


def test_daemon_thread_syncing_at_exit_ends_the_process_cleanly(tmp_path):
    # The interpreter stops a thread that takes its lock back at exit; the
    # process still exits 0 and no temporary file of a stopped write-back
    # stays behind. Runs 20 children at once, each on its own file.
    dirs = []
    for n in range(20):
        d = tmp_path / f"run{n}"
        d.mkdir()
        make_gz(d / "img.fits.gz")
        dirs.append(d)
    children = run_processes([[sys.executable, "-c", DAEMON_CHILD, str(d / "img.fits.gz"), f"0.0{2 + n % 5}"]
                              for n, d in enumerate(dirs)], timeout=120, capture_output=True, text=True)
    for d, child in zip(dirs, children):
        assert child.returncode == 0, child.stderr
        assert temp_files(d) == []
        with skyloom.FITS(d / "img.fits.gz") as f:  # an old or a new image, whole
            assert f[0].read().shape == (4, 4)
