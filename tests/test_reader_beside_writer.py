"""Objects that open the file while its writer changes it: reads through
them are right or refused, and no order of opens, reads and changes, in
threads or forked processes, waits for good.

Each case runs in a program of its own under a time limit that ends its
whole process group: a build where a reader and the writer wait for each
other fails here instead of hanging the suite.
"""
import subprocess
import sys

import numpy as np
import pytest

import skyloom
from conftest import fork_beside_busy_thread, run_process

PRELUDE = r"""
import os, sys, threading, time
import numpy as np
import skyloom

PATH = sys.argv[1]
IMAGE = np.arange(20000, dtype=">f8").reshape(100, 200)
STALE = "was moved, or its header changed, by the file's writer"

def batch(k, n):
    return {"A": np.arange(k, k + n, dtype=">i8"), "B": np.full(n, 0.5, dtype=">f8")}

def build():
    with skyloom.FITS(PATH, "w+") as f:
        f.write_table(batch(0, 10), extname="LOG")
        f.write_image(IMAGE, extname="IMG")

def read_image_once():
    # One open and one read: True when the pixels are right, False when
    # refused (the writer moved the HDU since this object's picture);
    # any other outcome fails the program.
    try:
        with skyloom.FITS(PATH, "r") as r:
            got = r[2].read()
    except OSError as e:
        if STALE not in str(e):
            raise
        return False
    if not np.array_equal(got, IMAGE):
        raise AssertionError("an image read through a second object returned wrong pixels")
    return True

def read_for(seconds):
    right = refused = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if read_image_once():
            right += 1
        else:
            refused += 1
    return right, refused

def fork_children(n, work):
    # n children, each running work() and exiting 0 when it returned.
    pids = []
    for _ in range(n):
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                work()
                code = 0
            except BaseException as e:
                print("child:", repr(e), file=sys.stderr, flush=True)
            os._exit(code)
        pids.append(pid)
    return pids

def wait_children(pids):
    for pid in pids:
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status

def check_rows(expected):
    with skyloom.FITS(PATH, "r") as f:
        a = f[1].read()["A"]
        assert len(a) == expected, (len(a), expected)
        assert np.array_equal(a[:10], np.arange(10))
        assert np.array_equal(f[2].read(), IMAGE)
"""


def run(script, path, timeout=90):
    """Runs `script` after the prelude; its whole session is killed when
    `timeout` passes, and the test then fails."""
    try:
        done = run_process([sys.executable, "-c", PRELUDE + script, str(path)], timeout=timeout,
                           capture_output=True, text=True)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the program did not end within {timeout} s (a wait for good?); stderr: {(e.stderr or '')[-2000:]}",
                    pytrace=False)
    assert done.returncode == 0, f"exit {done.returncode}\nstdout: {done.stdout[-2000:]}\nstderr: {done.stderr[-4000:]}"
    return done.stdout


THREADS_OPEN_BESIDE_APPENDS = r"""
build()
results, errors = [], []
stop = threading.Event()
def reader():
    try:
        right = refused = 0
        while not stop.is_set():
            if read_image_once():
                right += 1
            else:
                refused += 1
        results.append((right, refused))
    except BaseException as e:
        errors.append(repr(e))
w = skyloom.FITS(PATH, "r+")
threads = [threading.Thread(target=reader) for _ in range(3)]
for t in threads:
    t.start()
appended = 10
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    w[1].append(batch(appended, 5))
    appended += 5
stop.set()
for t in threads:
    t.join()
w.close()
assert not errors, errors
assert len(results) == 3 and all(r > 0 for r, _ in results), results
check_rows(appended)
print(results)
"""


@pytest.mark.parametrize("seconds", [0.5, 2.0])
def test_threads_opening_the_file_beside_the_writers_appends_never_wait_for_good(tmp_path, seconds):
    run(THREADS_OPEN_BESIDE_APPENDS.replace("float(sys.argv[2])", str(seconds)), tmp_path / "t.fits")


CHILDREN_OPEN_BESIDE_APPENDS = r"""
build()
w = skyloom.FITS(PATH, "r+")
def reads():
    assert sum(read_for(0.3)) > 0
children = fork_children(4, reads)
appended = 10
for _ in range(200):
    w[1].append(batch(appended, 50))
    appended += 50
wait_children(children)
w.close()
check_rows(appended)
"""


def test_forked_children_opening_the_file_themselves_never_wait_for_good(tmp_path):
    for _ in range(3):
        run(CHILDREN_OPEN_BESIDE_APPENDS, tmp_path / "t.fits")


POOL_MADE_DURING_APPENDS = r"""
import multiprocessing as mp
build()
w = skyloom.FITS(PATH, "r+")
stop = threading.Event()
count = [10]
def appender():
    while not stop.is_set():
        w[1].append(batch(count[0], 5))
        count[0] += 5
t = threading.Thread(target=appender)
t.start()
time.sleep(0.05)
with mp.get_context("fork").Pool(3) as pool:
    outcomes = pool.map(read_for, [0.2] * 6)
stop.set()
t.join()
w.close()
assert all(r + s > 0 for r, s in outcomes), outcomes
check_rows(count[0])
"""


@fork_beside_busy_thread
def test_a_fork_pool_made_during_appends_reads_right_or_refused_and_ends(tmp_path):
    for _ in range(3):
        run(POOL_MADE_DURING_APPENDS, tmp_path / "t.fits")


STOPPED_CHILD = r"""
build()
w = skyloom.FITS(PATH, "r+")
big = np.zeros((2048, 2048), dtype=">f8")  # 32 MiB: a child's read of it takes a while
w.write_image(big, extname="BIG")
# The child reads BIG through an object of its own, again and again, and
# is stopped wherever it is, most likely in the middle of a read.
pid = os.fork()
if pid == 0:
    try:
        r = skyloom.FITS(PATH, "r")
        while True:
            r[3].read()
    finally:
        os._exit(1)
time.sleep(0.5)
os.kill(pid, signal.SIGSTOP)
# The writer's change may wait for the stopped read; the process's other
# threads keep running meanwhile.
done = threading.Event()
def change():
    CHANGE
    done.set()
t = threading.Thread(target=change)
t.start()
ticks = 0
end = time.monotonic() + 0.5
while time.monotonic() < end:
    ticks += 1
assert ticks > 1000, ticks
held_up = not done.is_set()
os.kill(pid, signal.SIGCONT)
assert done.wait(60), "the change never ended after the child went on"
t.join()
os.kill(pid, signal.SIGKILL)
os.waitpid(pid, 0)
w.close()
check_rows(ROWS)
print("held up" if held_up else "not held up")
"""


@pytest.mark.parametrize("change, rows", [
    ("w[1].append(batch(10, 5))", 15),
    ('w[1].header["OBSERVER"] = "A. Astronomer"', 10),  # fits its blocks: no byte work to let go of the lock for
])
def test_a_stopped_childs_read_holds_up_the_writers_change_not_its_other_threads(tmp_path, change, rows):
    script = STOPPED_CHILD.replace("CHANGE", change).replace("check_rows(ROWS)", f"check_rows({rows})")
    run("import signal\n" + script, tmp_path / "t.fits")


def test_an_object_opened_beside_the_writer_sees_the_layout_of_its_open(tmp_path):
    path = tmp_path / "t.fits"
    with skyloom.FITS(path, "w+") as f:
        f.write_table({"A": np.arange(3, dtype=">i8")}, extname="LOG")
        f.write_image(np.ones((4, 4), dtype=">f4"), extname="IMG")
    with skyloom.FITS(path, "r+") as w:
        before = skyloom.FITS(path, "r")
        w[1].append({"A": np.arange(3, 2000, dtype=">i8")})  # moves IMG
        after = skyloom.FITS(path, "r")
        assert np.array_equal(after[2].read(), np.ones((4, 4), dtype=">f4"))
        assert after[1].nrows == 2000
        with pytest.raises(OSError, match="was moved, or its header changed"):
            before[2].read()
        before.close()
        after.close()


MIXED_CHANGES_BESIDE_READERS = r"""
import random
build()
SECONDS = float(sys.argv[2])
def read_all_once(r):
    # Every HDU through `r`: right or refused as out of date.
    for call in (lambda: r[2].read(), lambda: r[1].read()["A"][:10], lambda: r[1].header["EXTNAME"]):
        try:
            got = call()
        except OSError as e:
            if STALE not in str(e):
                raise
            return False
        if isinstance(got, np.ndarray) and got.shape == IMAGE.shape:
            assert np.array_equal(got, IMAGE), "wrong pixels"
        elif isinstance(got, np.ndarray):
            assert np.array_equal(got, np.arange(10)), got
        else:
            assert got == "LOG", got
    return True
def reader(kept):
    end = time.monotonic() + SECONDS
    r = skyloom.FITS(PATH, "r")
    while time.monotonic() < end:
        if not read_all_once(r) or not kept:
            r.close()
            r = skyloom.FITS(PATH, "r")
    r.close()
# Children forked from the writer's process once it holds the file (a
# process forked before that is never told of its changes), and before any
# thread runs, each opening the file itself.
w = skyloom.FITS(PATH, "r+")
children = fork_children(2, lambda: reader(kept=True))
errors = []
def guarded(kept):
    try:
        reader(kept)
    except BaseException as e:
        errors.append(repr(e))
threads = [threading.Thread(target=guarded, args=(k,)) for k in (False, False, True)]
for t in threads:
    t.start()
rng = random.Random(int(sys.argv[3]))
rows = 10
with w:
    end = time.monotonic() + SECONDS
    n = 0
    while time.monotonic() < end:
        pick = rng.random()
        if pick < 0.4:
            w[1].append(batch(rows, 7))
            rows += 7
        elif pick < 0.6:
            w[2].header[f"K{n % 50}"] = n  # in place, or grows the header past its blocks
        elif pick < 0.75:
            w[1].header[f"HIST{n}"] = "x" * 40  # the log's header grows: the image moves
        elif pick < 0.9:
            w[2][0:1, :] = IMAGE[0:1, :]  # in place: the pixels stay as they were
        else:
            w.write_image(np.ones(8, dtype=">i2"))
        n += 1
for t in threads:
    t.join()
wait_children(children)
assert not errors, errors
check_rows(rows)
"""


def run_mixed_changes_beside_readers(path, seconds, seed):
    """The writer's changes of every kind, in random order for `seconds`,
    beside threads and forked children that open the file and read it:
    every read right or refused, and every party done in time."""
    script = MIXED_CHANGES_BESIDE_READERS.replace("float(sys.argv[2])", repr(float(seconds)))
    run(script.replace("int(sys.argv[3])", str(int(seed))), path)
