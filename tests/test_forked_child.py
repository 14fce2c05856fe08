"""A child made by os.fork() beside the parent's busy threads: it exits at
once (it waits for no call of a thread that does not exist in it), its
exit reports no objects of the parent's threads as leaked, and it leaves
the parent's .gz files and buffering contexts to the parent."""
import re
import sys

import pytest

import skyloom

from conftest import fork_beside_busy_thread, run_process
from test_daemon_exit import run_children

# The parent: a daemon thread is inside one long call (or holds a context
# with rows, or does nothing) while the main thread forks; the child runs
# `child` and exits through sys.exit, the parent reports how long that took
# and, for the call, whether it was still under way after the fork (so at
# it).
FORKING = """
import os, sys, threading, time, warnings
import numpy as np
import skyloom
# 3.12 and later warn of any fork beside other threads: that is the case tried.
warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
path, busy = sys.argv[1], sys.argv[2]
f = skyloom.FITS(path, "w+")
f.write_image(np.zeros((1000, 1000), "i4"))
f.write_table(np.zeros(40, [("K", ">i8")]), compress=True, ztilelen=16, extname="CT")
image, table = f[0], f["CT"]
NOISE = np.random.default_rng(0).integers(0, 1 << 30, (4000, 4000), dtype="i4")  # a second or so of encoding
inside, done = threading.Event(), threading.Event()
def long_write():
    f.write_image(NOISE, compress="GZIP_2")
    done.set()
def hold_context():
    with table.appending():
        table.append(np.ones(5, [("K", ">i8")]))
        inside.set()
        threading.Event().wait()
if busy == "call":
    before = os.path.getsize(path)
    writer = threading.Thread(target=long_write, daemon=True)
    writer.start()
    while os.path.getsize(path) == before and not done.is_set():  # the file grows once the call is under way
        time.sleep(0.001)
elif busy == "context":
    threading.Thread(target=hold_context, daemon=True).start()
    inside.wait()
pid = os.fork()
if pid == 0:
{child}
    sys.exit(0)
under_way = busy == "call" and not done.is_set()
t = time.monotonic()
os.waitpid(pid, 0)
print(f"child exit {time.monotonic() - t:.2f}")
print(f"call under way at the fork: {under_way}")
if busy == "call":
    writer.join(60)
"""

LEAK_IN_CHILD = """
    import ctypes
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(f[0]))  # a reference nobody gives back"""


def forked(tmp_path, busy, child="    pass"):
    """(exit status, stdout, stderr) of the parent, with the child's output."""
    out = run_process([sys.executable, "-c", FORKING.replace("{child}", child), str(tmp_path / "forked.fits"), busy],
                      capture_output=True, text=True, timeout=120)
    return out.returncode, out.stdout, out.stderr


# Only inside its call is the parent's thread busy in the engine at the fork
# (inside its context it waits idle): see conftest.fork_beside_busy_thread.
@pytest.mark.parametrize("busy", ["none", pytest.param("call", marks=fork_beside_busy_thread), "context"])
def test_a_forked_child_exits_at_once_and_quietly(tmp_path, busy):
    code, out, err = forked(tmp_path, busy)
    assert code == 0, err
    took, under_way = re.fullmatch(r"child exit (\S+)\ncall under way at the fork: (\w+)\n", out).groups()
    assert under_way == str(busy == "call"), "the parent's call ended before the fork: nothing was tried"
    # It does not wait the exit's 10 s for a call of a thread it lacks.
    assert float(took) < 8
    # Nothing on stderr from the child: no leak report for objects the
    # parent's threads hold, no warning for the parent's context (which the
    # parent tells of once, at its own exit).
    told = "UserWarning: 5 rows buffered in the appending() context of HDU 'CT'"
    assert err.count(told) == (1 if busy == "context" else 0), err
    assert [line for line in err.splitlines() if told not in line] == [], err


def test_a_real_leak_in_a_forked_child_is_still_reported(tmp_path):
    code, _, err = forked(tmp_path, "none", LEAK_IN_CHILD)
    assert code == 0
    assert "nanobind: leaked" in err and "ImageHDU" in err


def test_a_forked_child_leaves_the_parents_gz_to_the_parent(tmp_path):
    # The child's copy of the image is older than the parent's last change:
    # written back at the child's exit, it would undo that change.
    script = """
import os, sys, time
import numpy as np
import skyloom
f = skyloom.FITS(sys.argv[1], "w+")
f.write_image(np.zeros((4, 4), "i4"))
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.read(r, 1)  # until the parent has closed the file
    sys.exit(0)
f.write_image(np.ones((4, 4), "i4"))
f.close()
os.write(w, b"x")
os.waitpid(pid, 0)
"""
    path = tmp_path / "parent.fits.gz"
    [(code, err)] = run_children(script, [(path, 0)])
    assert (code, err) == (0, "")
    with skyloom.FITS(str(path)) as f:
        assert len(f) == 2 and f[1].read().tolist() == [[1] * 4] * 4
