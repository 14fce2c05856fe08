"""A process forked from the one that opened a file, using the objects it
inherited: a change that would move bytes, change the file's length or
rewrite a header is refused before anything is written (the child's idea of
the file would undo the parent's changes); reads and in-place overwrites of
pixels and fixed-width cells still land in the file. A .gz file lives in the
opener's memory, so every change there is refused. A borrow, lock or
context a parent thread held at the fork refuses the child's calls at once
instead of waiting for a thread that does not exist in the child.

Every fork happens inside a child interpreter run with a time limit, and
every forked process is waited for with a deadline that kills it, since a
wrong build waits forever there."""
import json
import re
import sys

import pytest

import skyloom

from conftest import fitsverify, fork_beside_busy_thread, run_process

FORK_PREFIX = re.compile(r"this FITS object was opened by process (\d+), and this process \((\d+)\) is a fork of it: ")
MUST_OPEN = "A process must open the file itself to change it"
MOVES = "a change that moves bytes, changes the file's length or rewrites a header is refused here"
GZ = "a compressed (.gz) file's bytes live in the memory of the process that opened it"
MADE = "the bytes of a file made in memory (mem://, FITS.from_bytes) live in the memory of the process that made it"
THREAD = "a thread of the parent process was using this object when this process was forked"
CONTEXT = "context of the parent process was open on this HDU when this process was forked"

# Shared by every child program: `wait_child(pid)` waits for a forked child
# for at most `limit` seconds and kills it past that, so that a child stuck
# on a parent thread's borrow ends the run with "hung" rather than hanging.
# Whatever a killed child had forked stays in the program's session, which
# run_process ends with the program.
PRELUDE = """
import json, os, signal, sys, threading, time, warnings
import numpy as np
import skyloom
# 3.12 and later warn of any fork beside other threads: that is the case tried.
warnings.filterwarnings("ignore", ".*multi-threaded.*", DeprecationWarning)
def wait_child(pid, limit=20.0):
    deadline = time.monotonic() + limit
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return "hung"
        time.sleep(0.005)
def outcome(call):
    try:
        call()
        return {"type": None, "text": ""}
    except Exception as e:
        return {"type": type(e).__name__, "text": str(e)}
"""


def run(script, *argv, timeout=120):
    """(exit status, stdout, stderr) of `python -c PRELUDE+script *argv`."""
    out = run_process([sys.executable, "-c", PRELUDE + script, *map(str, argv)], capture_output=True, text=True,
                      timeout=timeout)
    return out.returncode, out.stdout, out.stderr


def last_json(stdout):
    return json.loads(stdout.strip().splitlines()[-1])


def assert_fork_refusal(result, parent_pid, child_pid, *texts):
    """`result` is the OSError a fork child gets, naming both processes and
    one of `texts` as its reason."""
    assert result["type"] == "OSError", result
    m = FORK_PREFIX.match(result["text"])
    assert m and (int(m[1]), int(m[2])) == (parent_pid, child_pid), result
    assert MUST_OPEN in result["text"], result
    assert any(t in result["text"] for t in texts), result


# ---- one change per forked child, through the parent's objects ---------------

# The parent builds one file of each kind of HDU, syncs it, optionally makes
# an unsaved change of its own, reads the file's bytes, forks; the child
# makes one change and reports it; the parent, idle meanwhile, reads the
# bytes again and evaluates `check` through its own object, then closes and
# evaluates it again on the reopened file.
ONE_CHANGE = """
path, call, check, dirty = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1"
DT = [("K", ">i8"), ("F", ">f4")]
f = skyloom.FITS(path, "w+")
f.write_image(np.arange(40 * 50, dtype="i4").reshape(40, 50), extname="IMG")
f.write_table(np.zeros(20, DT), extname="TBL")
cells = np.empty(5, object)
for i in range(5):
    cells[i] = np.arange(i + 1, dtype=">f8")
f.write_table({"id": np.arange(5, dtype=">i4"), "v": cells}, var_dtypes={"v": ">f8"}, extname="VLA")
f.write_table(np.zeros(20, DT), compress=True, ztilelen=8, extname="CT")
f.write_image(np.zeros((32, 32), "i4"), compress="RICE_1", extname="CI")
f.sync()
if dirty:
    f["IMG"][0, 0] = -5  # held in the parent's memory until its close
before = open(path, "rb").read()
pid = os.fork()
if pid == 0:
    print(json.dumps(dict(outcome(lambda: exec(call)), pid=os.getpid())), flush=True)
    os._exit(0)
status = wait_child(pid)
same = open(path, "rb").read() == before
seen = eval(check)
f.close()
f = skyloom.FITS(path)
landed = eval(check)
f.close()
print(json.dumps(dict(status=status, parent=os.getpid(), same=same, seen=seen, landed=landed)))
"""

REFUSED, GZ_REFUSED, ALLOWED = "refused", "gz refused", "allowed"

# What the parent's object and the file hold afterwards when nothing landed.
UNCHANGED = ('[len(f), f["TBL"].nrows, f["CT"].nrows, f["IMG"].shape, f["TBL"].colnames, '
             'int(f["IMG"][0, 1]), "OBSERVER" in f["IMG"].header, f["VLA"]["v"][0].tolist()]')
UNCHANGED_VALUE = [5, 20, 20, [40, 50], ["K", "F"], 1, False, [0.0]]

# (id, file suffix, parent's unsaved change, child's call, expected, check, its value)
CASES = [
    ("table append", ".fits", 0, 'f["TBL"].append(np.ones(3, DT))', REFUSED, UNCHANGED, UNCHANGED_VALUE),
    ("table extend", ".fits", 0, 'f["TBL"].extend(np.ones(3, DT))', REFUSED, UNCHANGED, UNCHANGED_VALUE),
    ("new table", ".fits", 0, 'f.write_table(np.ones(3, DT), extname="NEW")', REFUSED, UNCHANGED, UNCHANGED_VALUE),
    ("new image", ".fits", 0, 'f.write_image(np.ones(3, "i2"), extname="NEW")', REFUSED, UNCHANGED,
     UNCHANGED_VALUE),
    ("new empty image", ".fits", 0, 'f.create_image_hdu("i2", [3])', REFUSED, UNCHANGED, UNCHANGED_VALUE),
    ("header set", ".fits", 0, 'f["IMG"].header["OBSERVER"] = "child"', REFUSED, UNCHANGED, UNCHANGED_VALUE),
    ("header delete", ".fits", 0, 'del f["IMG"].header["EXTNAME"]', REFUSED, UNCHANGED, UNCHANGED_VALUE),
    ("header edit block", ".fits", 0,
     'with f["IMG"].header.edit() as e:\n    e["OBSERVER"] = "child"', REFUSED, UNCHANGED, UNCHANGED_VALUE),
    ("insert column", ".fits", 0, 'f["TBL"].insert_column("N", np.ones(20, ">i2"))', REFUSED, UNCHANGED,
     UNCHANGED_VALUE),
    ("delete column", ".fits", 0, 'f["TBL"].delete_column("F")', REFUSED, UNCHANGED, UNCHANGED_VALUE),
    ("image checksum", ".fits", 0, 'f["IMG"].add_checksum()', REFUSED, UNCHANGED, UNCHANGED_VALUE),
    ("table checksum", ".fits", 0, 'f["TBL"].add_checksum()', REFUSED, UNCHANGED, UNCHANGED_VALUE),
    ("compressed table append", ".fits", 0, 'f["CT"].append(np.ones(3, DT))', REFUSED, UNCHANGED,
     UNCHANGED_VALUE),
    ("compressed image write", ".fits", 0, 'f["CI"].write(np.ones((32, 32), "i4"))', REFUSED, UNCHANGED,
     UNCHANGED_VALUE),
    ("compressed image region", ".fits", 0, 'f["CI"][0:4, 0:4] = np.ones((4, 4), "i4")', REFUSED, UNCHANGED,
     UNCHANGED_VALUE),
    ("image extend", ".fits", 0, 'f["IMG"].extend(np.ones((2, 50), "i4"))', REFUSED, UNCHANGED, UNCHANGED_VALUE),
    ("variable-length cell", ".fits", 0, 'f["VLA"]["v"][0] = np.arange(9, dtype=">f8")', REFUSED, UNCHANGED,
     UNCHANGED_VALUE),
    ("enter appending", ".fits", 0, 'f["CT"].appending().__enter__()', REFUSED, UNCHANGED, UNCHANGED_VALUE),
    ("enter extending", ".fits", 0, 'f["CI"].extending().__enter__()', REFUSED, UNCHANGED, UNCHANGED_VALUE),
    # Uncompressed HDUs buffer nothing, but their contexts exist to append.
    ("enter table appending", ".fits", 0, 'f["TBL"].appending().__enter__()', REFUSED, UNCHANGED,
     UNCHANGED_VALUE),
    ("enter image extending", ".fits", 0, 'f["IMG"].extending().__enter__()', REFUSED, UNCHANGED,
     UNCHANGED_VALUE),
    ("repack compressed table", ".fits", 0, 'f["CT"].repack()', REFUSED, UNCHANGED, UNCHANGED_VALUE),
    ("repack variable-length", ".fits", 0, 'f["VLA"].repack()', REFUSED, UNCHANGED, UNCHANGED_VALUE),
    ("repack compressed image", ".fits", 0, 'f["CI"].repack()', REFUSED, UNCHANGED, UNCHANGED_VALUE),
    ("reads", ".fits", 0,
     '[h.read() for h in f]; f["TBL"].read_column("K"); f["CI"][0:4, 0:4]', ALLOWED, UNCHANGED, UNCHANGED_VALUE),
    ("image pixels", ".fits", 0, 'f["IMG"][0:2] = np.full((2, 50), 7, "i4")', ALLOWED,
     'f["IMG"][0:3].tolist()', [[7] * 50] * 2 + [list(range(100, 150))]),
    ("image write at start", ".fits", 0, 'f["IMG"].write(np.full((2, 50), 8, "i4"), start=(2, 0))', ALLOWED,
     'f["IMG"][1:5, 0].tolist()', [50, 8, 8, 200]),
    ("table rows", ".fits", 0, 'r = np.zeros(2, DT); r["K"] = [11, 12]; r["F"] = 1.5; f["TBL"][3:5] = r', ALLOWED,
     '[f["TBL"].read_column("K")[2:6].tolist(), f["TBL"].read_column("F")[3:5].tolist(), f["TBL"].nrows]',
     [[0, 11, 12, 0], [1.5, 1.5], 20]),
    ("table column cells", ".fits", 0, 'f["TBL"]["K"][2:4] = np.array([5, 6])', ALLOWED,
     '[f["TBL"].read_column("K")[1:5].tolist(), f["TBL"].nrows]', [[0, 5, 6, 0], 20]),
    # A .gz file opened for writing: its bytes are the opener's.
    ("gz pixels", ".fits.gz", 0, 'f["IMG"][0, 1] = 9', GZ_REFUSED, UNCHANGED, UNCHANGED_VALUE),
    ("gz image write at start", ".fits.gz", 0, 'f["IMG"].write(np.full((1, 50), 8, "i4"), start=(0, 0))',
     GZ_REFUSED, UNCHANGED, UNCHANGED_VALUE),
    ("gz table cells", ".fits.gz", 0, 'f["TBL"]["K"][0] = 9', GZ_REFUSED, UNCHANGED, UNCHANGED_VALUE),
    ("gz table append", ".fits.gz", 0, 'f["TBL"].append(np.ones(3, DT))', GZ_REFUSED, UNCHANGED, UNCHANGED_VALUE),
    ("gz header set", ".fits.gz", 0, 'f["IMG"].header["OBSERVER"] = "child"', GZ_REFUSED, UNCHANGED, UNCHANGED_VALUE),
    ("gz sync over parent's change", ".fits.gz", 1, "f.sync()", GZ_REFUSED, 'int(f["IMG"][0, 0])', -5),
    ("gz close over parent's change", ".fits.gz", 1, "f.close()", GZ_REFUSED, 'int(f["IMG"][0, 0])', -5),
    ("gz pixels beside parent's change", ".fits.gz", 1, 'f["IMG"][0, 0] = 9', GZ_REFUSED,
     'int(f["IMG"][0, 0])', -5),
    ("gz reads", ".fits.gz", 1, '[h.read() for h in f]', ALLOWED, 'int(f["IMG"][0, 0])', -5),
    # With nothing unsaved there is nothing to write back, and nothing is.
    ("gz sync with nothing unsaved", ".fits.gz", 0, "f.sync()", ALLOWED, UNCHANGED, UNCHANGED_VALUE),
]


@pytest.mark.parametrize("suffix,dirty,call,expected,check,value", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_a_fork_child_changes_through_the_parents_object(tmp_path, suffix, dirty, call, expected, check, value):
    path = tmp_path / ("t" + suffix)
    code, out, err = run(ONE_CHANGE, path, call, check, dirty)
    assert code == 0, err
    child_line, parent_line = out.strip().splitlines()[-2:]
    child, parent = json.loads(child_line), json.loads(parent_line)
    assert parent["status"] == 0, parent
    if expected == ALLOWED:
        assert child["type"] is None, child
    else:
        texts = {REFUSED: [MOVES], GZ_REFUSED: [GZ]}[expected]
        assert_fork_refusal(child, parent["parent"], child["pid"], *texts)
    # A refused change wrote nothing; an allowed one that changes nothing
    # (reads, a clean .gz) did not either.
    assert parent["same"] == (check == UNCHANGED or suffix == ".fits.gz"), parent
    # The parent's object sees what the file holds, and the parent's own
    # close keeps its changes (a .gz one included) and the child's in-place
    # ones.
    assert parent["seen"] == value and parent["landed"] == value, parent
    assert err == "", err
    if expected != ALLOWED:
        fitsverify(skyloom.FITS(str(path)).to_bytes(), tmp_path, "final.fits")


# ---- multiprocessing pool workers using the parent's objects ------------------

POOL = """
import multiprocessing
path = sys.argv[1]
DT = [("K", ">i8"), ("F", ">f4")]
f = skyloom.FITS(path, "w+")
f.write_table(np.zeros(100, DT), extname="LOG")
f.write_image(np.zeros((400, 50), "i4"), extname="IMG")
f.write_table(np.zeros(400, DT), extname="COL")
log, img, col = f["LOG"], f["IMG"], f["COL"]
def append(n):
    rows = np.zeros(10, DT)
    rows["K"] = n
    try:
        log.append(rows)
        return os.getpid(), 10, ""
    except OSError as e:
        return os.getpid(), 0, str(e)
def fill(n):
    part = slice(100 * n, 100 * (n + 1))
    img[part] = np.full((100, 50), n + 1, "i4")
    col["K"][part] = np.arange(100 * n, 100 * (n + 1))
    return os.getpid()
with multiprocessing.get_context("fork").Pool(4) as pool:
    appended = pool.map_async(append, range(12)).get(60)
    filled = pool.map_async(fill, range(4)).get(60)
seen = [img.read()[::100, 0].tolist(), col.read_column("K").tolist() == list(range(400))]
f.close()
with skyloom.FITS(path) as g:
    in_file = [g["LOG"].nrows, g["LOG"].read_column("K").tolist() == [0] * 100,
               g["IMG"].read()[::100].tolist() == [[n + 1] * 50 for n in range(4)],
               g["COL"].read_column("K").tolist() == list(range(400))]
print(json.dumps(dict(parent=os.getpid(), appended=appended, filled=filled, seen=seen, in_file=in_file)))
"""


def test_pool_workers_appends_are_refused_and_their_in_place_writes_land(tmp_path):
    code, out, err = run(POOL, tmp_path / "pool.fits")
    assert code == 0, err
    r = last_json(out)
    # Every row in the file is one the parent wrote or one whose append
    # returned; every append was refused, so only the parent's 100.
    returned = sum(n for _, n, _ in r["appended"])
    assert returned == 0
    assert r["in_file"][0] == 100 + returned and r["in_file"][1], r
    for pid, _, text in r["appended"]:
        assert_fork_refusal({"type": "OSError", "text": text}, r["parent"], pid, MOVES)
    assert all(pid != r["parent"] for pid in r["filled"])
    # Disjoint in-place slices from four processes all land.
    assert r["seen"] == [[1, 2, 3, 4], True], r
    assert r["in_file"][2:] == [True, True], r
    assert err == "", err


# A child's new HDU raises; the parent's, written after the child ended, is
# the only one added: nothing the child did is lost without its call saying so.
NEW_HDU = """
path = sys.argv[1]
f = skyloom.FITS(path, "w+")
f.write_image(np.zeros(4, "i2"), extname="A")
f.write_table(np.zeros(3, [("K", ">i4")]), extname="B")
pid = os.fork()
if pid == 0:
    print(json.dumps(dict(outcome(lambda: f.write_table(np.ones(3, [("K", ">i4")]), extname="CHILD")),
                          pid=os.getpid())), flush=True)
    sys.exit(0)  # through the interpreter's exit: nothing there writes for the child either
status = wait_child(pid)
f.write_image(np.ones(5, "i2"), extname="PARENT")
f.close()
with skyloom.FITS(path) as g:
    names = [h.extname for h in g]
print(json.dumps(dict(status=status, parent=os.getpid(), names=names)))
"""


def test_a_childs_new_hdu_is_refused_and_the_parents_later_one_kept(tmp_path):
    path = tmp_path / "new.fits"
    code, out, err = run(NEW_HDU, path)
    assert code == 0, err
    child, parent = map(json.loads, out.strip().splitlines()[-2:])
    assert parent["status"] == 0
    assert_fork_refusal(child, parent["parent"], child["pid"], MOVES)
    assert parent["names"] == ["A", "B", "PARENT"]
    assert err == "", err
    fitsverify(path.read_bytes(), tmp_path, "check.fits")


# ---- a parent thread inside a call or a context at the fork -------------------

def assert_parent_thread_refusal(result):
    """`result` is the child's refusal of an object a parent thread was
    using at the fork: its borrow or context (ValueError) or an engine lock
    it held (OSError). The context is the parent's and still open there, so
    nothing may call it ended."""
    allowed = {"ValueError": (THREAD, CONTEXT), "OSError": ("a thread of the parent process was using this object",)}
    assert result["type"] in allowed, result
    assert any(t in result["text"] for t in allowed[result["type"]]), result
    assert "ended" not in result["text"], result


# A daemon thread of the parent loops over `busy` on a compressed table (or
# image); the main thread forks while it runs. The child calls `h.read()` and
# `f.close()`, each of which must come back (raising) rather than wait for
# the thread, which the child lacks.
BORROWED = """
path, busy, sleep = sys.argv[1], sys.argv[2], float(sys.argv[3])
DT = [("K", ">i8"), ("F", ">f8")]
ROWS = np.zeros(200_000, DT)
ROWS["K"] = np.arange(len(ROWS))
f = skyloom.FITS(path, "w+")
if busy == "plain table append":
    h = f.write_table(ROWS[:1000])
    f.write_image(np.zeros(4, "i2"))  # so that each append moves an HDU too
elif busy == "compressed image extend":
    h = f.write_image(np.zeros((64, 256), "i4"), compress=skyloom.Rice1(tile_shape=(16, 256)))
else:
    h = f.write_table(ROWS[:1000], compress=True)
BLOCK = np.ones((2048, 256), "i4")
started = threading.Event()
# The thread stops once the fork is done: the child holds a copy of the
# parent as it was at the fork, so nothing later matters to it, and a build
# whose child waits for good then fails the test without filling the disk.
forked = threading.Event()
def loop():
    started.set()
    if busy == "compressed table append" or busy == "plain table append":
        while not forked.is_set():
            h.append(ROWS)
    elif busy == "compressed table appending()":
        with h.appending():
            while not forked.is_set():
                h.append(ROWS)
    else:
        with h.extending():
            while not forked.is_set():
                h.extend(BLOCK)
threading.Thread(target=loop, daemon=True).start()
started.wait()
time.sleep(sleep)
pid = os.fork()
if pid == 0:
    print(json.dumps([outcome(h.read), outcome(f.close)]), flush=True)
    os._exit(0)
forked.set()
print(json.dumps(dict(status=wait_child(pid))))
"""

BUSY = ["compressed table append", "compressed table appending()", "compressed image extend", "plain table append"]
RUNS = 4  # the fork lands at a different point of the thread's loop in each


@fork_beside_busy_thread
@pytest.mark.parametrize("run_index", range(RUNS))
@pytest.mark.parametrize("busy", BUSY)
def test_a_fork_child_never_waits_for_a_parent_thread(tmp_path, busy, run_index):
    code, out, err = run(BORROWED, tmp_path / "busy.fits", busy, f"{0.2 + 0.05 * run_index:.2f}")
    assert code == 0, err
    assert last_json(out)["status"] == 0, "the child waited for the parent's thread and was killed"
    for result in json.loads(out.strip().splitlines()[-2]):
        assert_parent_thread_refusal(result)


# The parent's thread holds an appending() context (idle inside it at the
# fork, or appending); the child may neither read the HDU nor leave the
# parent's context, and after it ended the parent's thread leaves the context
# and every row whose append returned is in the file.
CONTEXT_HELD = """
path, busy = sys.argv[1], sys.argv[2] == "busy"
DT = [("K", ">i8"), ("F", ">f8")]
ROWS = np.zeros(20_000, DT)
ROWS["K"] = np.arange(len(ROWS))
f = skyloom.FITS(path, "w+")
h = f.write_table(ROWS[:1000], compress=True, ztilelen=3000, extname="CT")
f.write_image(np.zeros(4, "i2"), extname="AFTER")
ctx = None
returned = 0
inside, stop = threading.Event(), threading.Event()
def hold():
    global ctx, returned
    ctx = h.appending()
    ctx.__enter__()
    try:
        h.append(ROWS[:500])
        returned += 500
        inside.set()
        while not stop.is_set():
            if busy:
                h.append(ROWS)
                returned += len(ROWS)
            else:
                time.sleep(0.001)
    finally:
        ctx.__exit__(None, None, None)
t = threading.Thread(target=hold, daemon=True)
t.start()
inside.wait()
time.sleep(0.2)
pid = os.fork()
if pid == 0:
    print(json.dumps([outcome(h.read), outcome(lambda: ctx.__exit__(None, None, None))]), flush=True)
    sys.exit(0)  # through the interpreter's exit, which leaves the parent's context alone
# The child holds the parent as it was at the fork, so the thread may stop
# now: a build whose child waits then fails the test without filling the disk.
stop.set()
status = wait_child(pid)
t.join(60)
f.close()
with skyloom.FITS(path) as g:
    last = g["CT"][g["CT"].nrows - 1]
    in_file = g["CT"].nrows - 1000
    names = [x.extname for x in g]
print(json.dumps(dict(status=status, alive=t.is_alive(), returned=returned, in_file=in_file, names=names)))
"""


# An idle thread sleeps in Python at the fork, out of the engine and of
# malloc (see conftest.fork_beside_busy_thread); a busy one is appending.
@pytest.mark.parametrize("run_index", range(3))
@pytest.mark.parametrize("busy", ["idle", pytest.param("busy", marks=fork_beside_busy_thread)])
def test_the_parents_open_context_is_left_to_the_parent(tmp_path, busy, run_index):
    path = tmp_path / "ctx.fits"
    code, out, err = run(CONTEXT_HELD, path, busy)
    assert code == 0, err
    r = last_json(out)
    assert r["status"] == 0, "the child waited for the parent's thread and was killed"
    for result in json.loads(out.strip().splitlines()[-2]):
        if busy == "idle":
            assert result["type"] == "ValueError" and CONTEXT in result["text"], result
        else:  # the thread may be inside an append at the fork as well
            assert_parent_thread_refusal(result)
    assert not r["alive"]
    assert r["in_file"] == r["returned"] > 0, r
    assert r["names"] == [None, "CT", "AFTER"], r
    assert "reaches past the heap" not in err
    assert err == "", err
    fitsverify(path.read_bytes(), tmp_path, "check.fits")


# A file made in memory is the parent's as a .gz image is, and the child is
# told which it holds.
MEMORY_CHANGE = """
kind = sys.argv[1]
f = skyloom.FITS("mem://", "w+")
f.write_image(np.zeros(4, "i2"))
if kind == "from_bytes":
    f = skyloom.FITS.from_bytes(f.to_bytes(), mode="r+")
pid = os.fork()
if pid == 0:
    print(json.dumps(dict(outcome(lambda: f[0].write(np.ones(4, "i2"))), pid=os.getpid())), flush=True)
    os._exit(0)
print(json.dumps(dict(status=wait_child(pid), parent=os.getpid(), kept=f[0].read().tolist())))
"""


@pytest.mark.parametrize("kind", ["mem://", "from_bytes"])
def test_a_fork_child_is_told_a_file_made_in_memory_is_the_parents(kind):
    code, out, err = run(MEMORY_CHANGE, kind)
    assert code == 0, err
    child_line, parent_line = out.strip().splitlines()[-2:]
    child, parent = json.loads(child_line), json.loads(parent_line)
    assert parent["status"] == 0 and parent["kept"] == [0, 0, 0, 0], parent
    assert_fork_refusal(child, parent["parent"], child["pid"], MADE)
    assert ".gz" not in child["text"], child
