"""Reads of one open file on several threads at once, each large enough to
run without the interpreter lock, so that they overlap: each sees one whole
state a writer leaves between its calls, reads the file it opened even when
its name points elsewhere since, and leaves no descriptor behind when the
file closes."""
import os
import sys
import threading

import numpy as np
import pytest

import skyloom
from conftest import run_process

JOIN_TIMEOUT = 120  # seconds; a thread still alive after it is a deadlock
READERS = 4
SHAPE = (512, 1024)
CUT = 256  # a CUT x CUT cut-out of int16 is 128 KiB: read without the lock
ROWS = 20_000  # ROWS x 20-byte rows: read without the lock

IMAGES = [np.arange(SHAPE[0] * SHAPE[1], dtype="i2").reshape(SHAPE),
          (np.arange(SHAPE[0] * SHAPE[1], dtype="i2").reshape(SHAPE) * -3) + 7]
TABLES = [np.arange(ROWS) * 0.5, np.arange(ROWS) * -2.0 - 1]


def build(path):
    t = np.zeros(ROWS, [("id", "i8"), ("val", "f8"), ("w", "f4")])
    t["id"] = np.arange(ROWS)
    t["val"] = TABLES[0]
    with skyloom.FITS(path, "w+") as f:
        f.write_image(IMAGES[0], extname="IMG")
        f.write_table(t, extname="TAB")


def run_threads(targets):
    errors = []

    def guarded(fn):
        def run():
            try:
                fn()
            except BaseException as e:  # reported by the test's thread
                errors.append(e)
        return run

    threads = [threading.Thread(target=guarded(fn)) for fn in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_TIMEOUT)
    assert not any(t.is_alive() for t in threads), "a thread never finished"
    if errors:
        raise errors[0]


def image_reader(f, k, runs=40):
    hdu = f["IMG"]
    rng = np.random.default_rng(k)

    def read():
        for _ in range(runs):
            r, c = rng.integers(0, SHAPE[0] - CUT), rng.integers(0, SHAPE[1] - CUT)
            got = hdu[r:r + CUT, c:c + CUT]
            assert any(np.array_equal(got, a[r:r + CUT, c:c + CUT]) for a in IMAGES), "a cut-out mixes two writes"
    return read


def table_reader(f, k, runs=40):
    hdu = f["TAB"]

    def read():
        for _ in range(runs):
            got = hdu.read_column("val", rows=slice(0, ROWS))
            assert any(np.array_equal(got, t) for t in TABLES), "a column read mixes two writes"
    return read


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("kind", ["image", "table"])
def test_overlapping_reads_each_see_one_whole_write(tmp_path, kind):
    path = tmp_path / "t.fits"
    build(path)
    with skyloom.FITS(path, "r+") as f:
        if kind == "image":
            readers = [image_reader(f, k) for k in range(READERS)]
            writes = [lambda a=a: f["IMG"].write(a) for a in IMAGES]
        else:
            readers = [table_reader(f, k) for k in range(READERS)]
            writes = [lambda v=v: f["TAB"]["val"].__setitem__(slice(0, ROWS), v) for v in TABLES]
        done = threading.Event()

        def write():
            n = 0
            while not done.is_set() or n < 4:
                writes[n % 2]()
                n += 1

        def read_all():
            try:
                run_threads(readers)
            finally:
                done.set()

        run_threads([read_all, write])
        if kind == "image":
            assert any(np.array_equal(f["IMG"].read(), a) for a in IMAGES)


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc")
def test_overlapping_reads_follow_the_open_file_and_close_with_it(tmp_path):
    path = tmp_path / "t.fits"
    build(path)
    before = open_descriptors()
    f = skyloom.FITS(path, "r")
    # The name now holds another file: reads still see the one opened.
    other = tmp_path / "other.fits"
    with skyloom.FITS(other, "w+") as g:
        g.write_image(IMAGES[1], extname="IMG")
    os.replace(other, path)
    run_threads([image_reader(f, k, runs=20) for k in range(READERS)] +
                [table_reader(f, k, runs=5) for k in range(READERS)])
    np.testing.assert_array_equal(f["IMG"][:CUT, :CUT], IMAGES[0][:CUT, :CUT])
    assert open_descriptors() <= before + 1 + 7
    f.close()
    assert open_descriptors() == before


NEAR_LIMIT = r"""
import os, resource, sys, threading
import numpy as np
import skyloom
f = skyloom.FITS(sys.argv[1], "r")
hdu = f["IMG"]
want = hdu.read()
used = len(os.listdir("/proc/self/fd"))
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
# Room for two more: the next number is past half the limit.
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, used + 2), hard))
bad = []
def read():
    for k in range(60):
        r = k % 200
        if not np.array_equal(hdu[r:r + 256, r:r + 256], want[r:r + 256, r:r + 256]):
            bad.append(k)
threads = [threading.Thread(target=read) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join()
print(len(bad), len(os.listdir("/proc/self/fd")) - used)
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc")
def test_a_process_near_its_descriptor_limit_reads_through_the_files_own(tmp_path):
    path = tmp_path / "t.fits"
    build(path)
    out = run_process([sys.executable, "-c", NEAR_LIMIT, str(path)], capture_output=True, text=True,
                      timeout=JOIN_TIMEOUT)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0", "0"]  # every read right, no descriptor taken
