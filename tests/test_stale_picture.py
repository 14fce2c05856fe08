"""Objects of a file other than its writer keep the picture of where its
HDUs lie that they read when they were made: a second object of the file in
the writer's process, and every object a forked process inherited (the
writer's own included, in children and grandchildren alike). Once the
writer moves an HDU or rewrites its header, reads and in-place writes of
that HDU through such an object raise OSError before touching a byte, while
HDUs lying wholly before everything the writer changed keep working. When
the opener closes an object, its inherited copies read and write nothing,
and the write lock is the opener's to give back: a child's close leaves it,
and a child killed inside a write never holds up the writer.

Every fork happens inside a child interpreter run with a time limit, and
every forked process is waited for with a deadline that kills it, since a
wrong build waits forever there."""
import json
import subprocess
import sys

import numpy as np
import pytest

from conftest import astropy_python, fitsverify, run_process
from test_forked_inherited import PRELUDE as FORK_PRELUDE

STALE = ("HDU {index} of '{path}' was moved, or its header changed, by the file's writer since this FITS object "
         "read where the file's HDUs lie{fork}: that picture of the HDU is out of date, so nothing was read or "
         "written. Open the file again to read it as it is now; a forked worker that writes needs its pool made after "
         "the writer's changes to the file's layout")
FORKED = " (in process {opener}, before this process ({child}) was forked from it)"
OPENER_CLOSED = ("this FITS object was opened by process {opener}, which has closed it since this process ({child}) "
                 "was forked from it: another writer may have moved its HDUs since, so this copy reads and writes "
                 "nothing. Open the file again in this process to use it")
LOCKED = "is open for writing by another FITS object or process"


def stale_text(path, index, opener=None, child=None):
    """The refusal of a stale HDU, as a second object in the writer's process
    (no child) or a forked process `child` of `opener` meets it."""
    fork = "" if child is None else FORKED.format(opener=opener, child=child)
    return STALE.format(index=index, path=path, fork=fork)


# Shared by every child program, beside the forked-child tests' own
# (`wait_child(pid)` kills a forked process past its time limit, so that a
# child stuck on a lock held by a dead or departed process ends the run
# with "hung" rather than hanging it). `attempt` runs one call (an
# expression or a statement) and reports its value or its error. The file
# every program starts from: a table T (300 rows, a variable-length column
# "v" when asked), the image IMG and the table LOG after it.
PRELUDE = FORK_PRELUDE + """
import subprocess
def attempt(code, scope=None):
    try:
        if callable(code):
            value = code()
        else:
            try:
                value = eval(code, scope)
            except SyntaxError:
                exec(code, scope)
                value = None
        return {"type": None, "text": "", "value": value.tolist() if hasattr(value, "tolist") else value}
    except Exception as e:
        return {"type": type(e).__name__, "text": str(e), "value": None}
def rows(start, count, vla=False, cell=lambda k: np.arange(k % 4, dtype=">f8")):
    k = np.arange(start, start + count, dtype=">i4")
    out = {"k": k, "x": k * 0.5}
    if vla:
        out["v"] = np.empty(count, object)
        for i, kk in enumerate(k):
            out["v"][i] = cell(kk)
    return out
def build(path, vla=False, image=None):
    with skyloom.FITS(path, "w+") as f:
        f.write_table(rows(0, 300, vla), extname="T", **({"var_dtypes": {"v": ">f8"}} if vla else {}))
        if image is None:
            f.write_image(np.arange(600, dtype="i4").reshape(20, 30), extname="IMG", header={"OBSERVER": "first"})
        else:
            f.create_image_hdu(image[0], image[1], extname="IMG")
        f.write_table({"n": np.arange(10, dtype=">i8")}, extname="LOG")
def read_pipe(fd):
    data = b""
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            return data
        data += chunk
"""

# The file as astropy reads it: each table's columns (variable-length cells
# as lists), the image's pixels (or, for a large one, the set of values it
# holds) and the cards the writer adds.
ASTROPY_DUMP = r"""
import json, sys
import numpy as np
from astropy.io import fits
out = {}
with fits.open(sys.argv[1]) as hl:
    out["names"] = [h.name for h in hl]
    for h in hl[1:]:
        if isinstance(h, fits.BinTableHDU):
            out[h.name] = {c: [np.asarray(v).tolist() for v in h.data[c]] for c in h.columns.names}
        else:
            data = h.data
            out[h.name] = {
                "data": data.tolist() if data.size <= 100000 else sorted(np.unique(data).tolist()),
                "OBSERVER": h.header.get("OBSERVER"),
                "GROW": [h.header.get("GROW%02d" % i) for i in range(40)],
            }
print(json.dumps(out))
"""


def run(script, *argv, timeout=120):
    """The last stdout line of `python -c PRELUDE+script *argv`, as JSON; the
    program must exit 0 with nothing on stderr."""
    try:
        out = run_process([sys.executable, "-c", PRELUDE + script, *map(str, argv)], capture_output=True, text=True,
                          timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the program hung past {timeout}s; stderr: {e.stderr}", pytrace=False)
    assert out.returncode == 0 and out.stderr == "", out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def astropy_dump(path):
    out = run_process([astropy_python(), "-c", ASTROPY_DUMP, str(path)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def table_rows(start, count, cell=lambda k: list(map(float, range(k % 4)))):
    """Rows of T as astropy lists them, built from the same rule as the
    programs' rows()."""
    k = list(range(start, start + count))
    return {"k": k, "x": [i * 0.5 for i in k], "v": [cell(i) for i in k]}


def assert_refused(result, text):
    assert result["type"] == "OSError" and result["text"] == text, result


BASE = np.arange(600).reshape(20, 30)


# ---- one move by the writer, seen through an old picture ----------------------

# The parent builds the file, opens the writer W ("r+") and a second object R
# ("r"), and takes the HDUs of IMG and LOG from the observer's object before
# anything moves. A forked observer is forked then and waits on a pipe until
# the parent's move returned; a second object in the same process acts after
# the move. Each observer call on IMG and on LOG reports its value or error;
# the parent then reads through its own writer and closes everything.
MOVE = """
path, move, observer, calls_img, calls_log, vla = sys.argv[1:6] + [sys.argv[6] == "1"]
build(path, vla)
W = skyloom.FITS(path, "r+")
R = skyloom.FITS(path, "r")
t, img, log = W["T"], W["IMG"], W["LOG"]
obj = R if observer.endswith("reader") else W
scope = dict(np=np, oimg=obj["IMG"], olog=obj["LOG"])
calls = json.loads(calls_img) + json.loads(calls_log)
def observe():
    return [attempt(c, scope) for c in calls]
if observer.startswith("child"):
    go_r, go_w = os.pipe()
    res_r, res_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(go_w)
        os.read(go_r, 1)
        os.write(res_w, json.dumps(dict(pid=os.getpid(), results=observe())).encode())
        os._exit(0)
    os.close(go_r)
    os.close(res_w)
    exec(move)
    os.write(go_w, b"1")
    status = wait_child(pid)
    child = json.loads(read_pipe(res_r) or "null")
else:
    exec(move)
    status, child = 0, dict(pid=None, results=observe())
seen = dict(img=img.read().tolist(), t=t.nrows, log=log.read_column("n").tolist())
R.close()
W.close()
print(json.dumps(dict(status=status, parent=os.getpid(), child=child, seen=seen)))
"""

# Writer's moves: (id, code run on W with T, IMG and LOG as t, img, log,
# whether T has a variable-length column, is IMG stale, is LOG stale). Every
# move before an HDU shifts it by more than its padding. LOG is not asked
# about (None) after an in-place card change of IMG: it stays where it was,
# and whether an HDU after a rewritten card counts as changed is not ours
# to pin down.
MOVES = [
    ("rows appended to the table before", "t.append(rows(300, 300))", False, True, True),
    ("own header grown past its block", 'for i in range(40):\n    img.header["GROW%02d" % i] = i', False, True,
     True),
    ("own header card changed in place", 'img.header["OBSERVER"] = "second"', False, True, None),
    ("column inserted in the table before", 't.insert_column("y", -np.arange(300, dtype=">f8"))', False, True,
     True),
    ("heap grown by rows appended to the table before",
     't.append(rows(300, 3, True, lambda k: np.arange(k + 100, dtype=">f8")))', True, True, True),
    ("heap grown by a cell of the table before", 't["v"][0] = np.arange(1000, dtype=">f8")', True, True, True),
    ("new HDU appended after", 'W.write_image(np.ones((8, 8), "i2"), extname="NEW")', False, False, False),
    ("rows appended to the table after", 'log.append({"n": np.arange(10, 310, dtype=">i8")})', False, False, True),
]

READS = (['oimg.read().tolist()', 'oimg[5:7, 3:6].tolist()', 'oimg.header["OBSERVER"]'],
         ['olog.nrows', 'len(olog)', 'olog.read_column("n").tolist()'])
# (id, calls on IMG, calls on LOG): in-place writes go through the writer's
# inherited object; reads through it, through an inherited "r" object, and
# through a second object in the writer's own process.
OBSERVERS = [
    ("child assigns through writer", ['oimg[0:2, :] = np.full((2, 30), -7, "i4")'],
     ['olog["n"][0:2] = np.array([-1, -2])']),
    ("child writes through writer", ['oimg.write(np.full((2, 30), -8, "i4"), start=(4, 0))'],
     ['olog.write({"n": -np.arange(1, 11, dtype=">i8")})']),
    ("child reads through writer", *READS),
    ("child reads through reader", *READS),
    ("second object reads through reader", *READS),
]


def expected_table(move):
    """T as the writer left it."""
    t = table_rows(0, 300)
    if move.startswith("rows appended to the table before"):
        for k, v in table_rows(300, 300).items():
            t[k] += v
    elif move.startswith("column inserted"):
        t["y"] = [-float(i) for i in range(300)]
    elif move.startswith("heap grown by rows"):
        for k, v in table_rows(300, 3, lambda i: list(map(float, range(i + 100)))).items():
            t[k] += v
    elif move.startswith("heap grown by a cell"):
        t["v"][0] = list(map(float, range(1000)))
    return t


@pytest.mark.parametrize("observer,calls_img,calls_log", OBSERVERS, ids=[o[0] for o in OBSERVERS])
@pytest.mark.parametrize("move,code,vla,img_stale,log_stale", MOVES, ids=[m[0] for m in MOVES])
def test_an_old_picture_refuses_what_the_writer_moved(tmp_path, move, code, vla, img_stale, log_stale, observer,
                                                      calls_img, calls_log):
    path = tmp_path / "moved.fits"
    if log_stale is None:
        calls_log = []
    r = run(MOVE, path, code, observer, json.dumps(calls_img), json.dumps(calls_log), "1" if vla else "0")
    assert r["status"] == 0, r
    child = r["child"]
    forked = observer.startswith("child")
    assert (child["pid"] != r["parent"]) if forked else child["pid"] is None
    results_img, results_log = child["results"][:len(calls_img)], child["results"][len(calls_img):]

    image, log = BASE.copy(), list(range(10))
    writes = "reads" not in observer
    if img_stale:
        text = stale_text(path, 2, r["parent"], child["pid"] if forked else None)
        for result in results_img:
            assert_refused(result, text)
    elif writes:
        assert all(x["type"] is None for x in results_img), results_img
        if "assigns" in observer:
            image[0:2] = -7
        else:
            image[4:6] = -8
    else:
        assert [x["value"] for x in results_img] == [BASE.tolist(), BASE[5:7, 3:6].tolist(), "first"], results_img
    if log_stale:
        text = stale_text(path, 3, r["parent"], child["pid"] if forked else None)
        for result in results_log:
            assert_refused(result, text)
    elif log_stale is False and writes:
        assert all(x["type"] is None for x in results_log), results_log
        log = [-1, -2] + log[2:] if "assigns" in observer else [-n for n in range(1, 11)]
    elif log_stale is False:
        assert [x["value"] for x in results_log] == [10, 10, list(range(10))], results_log
    if move.startswith("rows appended to the table after"):
        log += list(range(10, 310))

    t = expected_table(move)
    if not vla:
        del t["v"]
    # The writer's own picture followed its move and sees whatever landed.
    assert r["seen"] == {"img": image.tolist(), "t": len(t["k"]), "log": log}, r["seen"]
    fitsverify(path.read_bytes(), tmp_path, "check.fits")
    # What landed is where it belongs, a refused write left no byte, and
    # the writer's rows are whole.
    dump = astropy_dump(path)
    assert dump["T"] == t
    assert dump["IMG"]["data"] == image.tolist()
    assert dump["IMG"]["OBSERVER"] == ("second" if "card changed" in move else "first")
    assert dump["IMG"]["GROW"] == (list(range(40)) if "header grown" in move else [None] * 40)
    assert dump["LOG"]["n"] == log
    assert dump["names"] == ["PRIMARY", "T", "IMG", "LOG"] + (["NEW"] if "new HDU" in move else [])


# ---- fork pool workers beside a writer that moves HDUs -------------------------

# A fork pool exists before the writer's appends. With the appends to T,
# before IMG, done before the workers start, every worker's fill of its
# quarter of IMG is refused; with the appends to LOG, after IMG, running
# while the workers fill, every fill lands.
POOL = """
import multiprocessing
path, where = sys.argv[1], sys.argv[2]
build(path, image=("f4", [400, 50]))
W = skyloom.FITS(path, "r+")
t, img, log = W["T"], W["IMG"], W["LOG"]
def fill(k):
    return os.getpid(), attempt('img[k * 100:(k + 1) * 100, :] = np.full((100, 50), k + 1, "f4")',
                                dict(np=np, img=img, k=k))
with multiprocessing.get_context("fork").Pool(4) as pool:
    if where == "before":
        t.append(rows(300, 300))
        filled = pool.map_async(fill, range(4), chunksize=1).get(60)
    else:
        pending = pool.map_async(fill, range(4), chunksize=1)
        for i in range(100):
            log.append({"n": np.arange(10 + 5 * i, 15 + 5 * i, dtype=">i8")})
        filled = pending.get(60)
W.close()
print(json.dumps(dict(parent=os.getpid(), filled=filled)))
"""


@pytest.mark.parametrize("where", ["before", "after"])
def test_pool_workers_fill_an_image_beside_the_writers_appends(tmp_path, where):
    path = tmp_path / "pool.fits"
    r = run(POOL, path, where)
    assert len(r["filled"]) == 4
    for pid, result in r["filled"]:
        assert pid != r["parent"]
        if where == "before":
            assert_refused(result, stale_text(path, 2, r["parent"], pid))
        else:
            assert result["type"] is None, result
    fitsverify(path.read_bytes(), tmp_path, "check.fits")
    dump = astropy_dump(path)
    t = table_rows(0, 600 if where == "before" else 300)
    del t["v"]
    assert dump["T"] == t
    assert dump["LOG"]["n"] == list(range(10 if where == "before" else 510))
    quarters = [0] * 4 if where == "before" else [1, 2, 3, 4]
    assert dump["IMG"]["data"] == [[float(q)] * 50 for q in quarters for _ in range(100)]


# ---- the opener's close --------------------------------------------------------

# The parent opens the writer, forks a pool, and closes the writer: it can
# reopen "r+" at once; while it holds that, a worker cannot, and once it let
# go a worker can; the objects the workers inherited read and write nothing.
OPENER_CLOSES = """
import multiprocessing
path = sys.argv[1]
build(path)
W = skyloom.FITS(path, "r+")
img, log = W["IMG"], W["LOG"]
def log_through_own_writer(n):
    with skyloom.FITS(path, "r+") as g:
        g["LOG"].append({"n": np.array([n], ">i8")})
def open_rw(n):
    return attempt(lambda: log_through_own_writer(n))
def inherited(_):
    scope = dict(np=np, img=img, log=log, W=W)
    return os.getpid(), [attempt(c, scope) for c in (
        "img.read()", 'img[0:1, :] = np.full((1, 30), -1, "i4")', "log.nrows", 'log["n"][0] = -1',
        "W.close()")]
with multiprocessing.get_context("fork").Pool(2) as pool:
    W.close()
    g = skyloom.FITS(path, "r+")
    g["LOG"].append({"n": np.array([100], ">i8")})
    while_held = pool.apply_async(open_rw, (200,)).get(60)
    g.close()
    after = pool.apply_async(open_rw, (300,)).get(60)
    copies = pool.map_async(inherited, range(2), chunksize=1).get(60)
    reopened = attempt(lambda: log_through_own_writer(400))
print(json.dumps(dict(parent=os.getpid(), while_held=while_held, after=after, copies=copies, reopened=reopened)))
"""


def test_the_openers_close_frees_the_file_and_ends_inherited_copies(tmp_path):
    path = tmp_path / "closed.fits"
    r = run(OPENER_CLOSES, path)
    assert r["while_held"]["type"] == "OSError" and LOCKED in r["while_held"]["text"], r
    assert r["after"]["type"] is None, r
    assert r["reopened"]["type"] is None, r
    for pid, results in r["copies"]:
        assert pid != r["parent"]
        # A close of a copy whose opener already closed has nothing left to do.
        *calls, close = results
        for result in calls:
            assert_refused(result, OPENER_CLOSED.format(opener=r["parent"], child=pid))
        assert close["type"] is None, close
    fitsverify(path.read_bytes(), tmp_path, "check.fits")
    dump = astropy_dump(path)
    assert dump["LOG"]["n"] == list(range(10)) + [100, 300, 400]
    assert dump["IMG"]["data"] == BASE.tolist()


# A child closes (or just leaves) the writer it inherited; afterwards a third
# process still cannot open the file "r+" while the parent keeps writing
# through its writer, and can once the parent closed it.
CHILD_CLOSES = """
path, ending = sys.argv[1], sys.argv[2]
build(path)
W = skyloom.FITS(path, "r+")
res_r, res_w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(res_r)
    if ending.startswith("close"):
        os.write(res_w, json.dumps(attempt("W.close()", dict(W=W))).encode())
    os.close(res_w)
    if "os._exit" in ending:
        os._exit(0)
    sys.exit(0)  # through the interpreter's exit, which finalizes the child's objects
os.close(res_w)
status = wait_child(pid)
closed = json.loads(read_pipe(res_r) or "null")
def third():
    out = subprocess.run([sys.executable, "-c", "import skyloom, sys; skyloom.FITS(sys.argv[1], 'r+').close()", path],
                         capture_output=True, text=True, timeout=60)
    return out.returncode, out.stderr.strip().splitlines()[-1:]
while_open = third()
W["LOG"].append({"n": np.arange(10, 20, dtype=">i8")})
W["IMG"][0:1, :] = np.full((1, 30), -3, "i4")
W.close()
print(json.dumps(dict(status=status, closed=closed, while_open=while_open, after_close=third())))
"""


@pytest.mark.parametrize("ending", ["close, then os._exit", "close, then sys.exit", "sys.exit without close"])
def test_a_childs_close_leaves_the_parents_lock(tmp_path, ending):
    path = tmp_path / "lock.fits"
    r = run(CHILD_CLOSES, path, ending)
    assert r["status"] == 0, r
    if "without" in ending:
        assert r["closed"] is None
    else:
        assert r["closed"]["type"] is None, r
    code, last = r["while_open"]
    assert code == 1 and last == [f"OSError: '{path}' {LOCKED}"], r
    assert r["after_close"] == [0, []], r
    fitsverify(path.read_bytes(), tmp_path, "check.fits")
    dump = astropy_dump(path)
    assert dump["LOG"]["n"] == list(range(20))
    image = BASE.copy()
    image[0] = -3
    assert dump["IMG"]["data"] == image.tolist()


# ---- a child killed inside an in-place write -----------------------------------

# The child overwrites a large image through the inherited writer in a loop
# and is killed part-way through one of its writes; the parent's append to
# T, before the image, must not wait on that write. A hang here ends the
# program at its time limit.
KILLED = """
path, delay = sys.argv[1], float(sys.argv[2])
build(path, image=("f8", [4000, 4000]))
W = skyloom.FITS(path, "r+")
t, img = W["T"], W["IMG"]
go_r, go_w = os.pipe()
pid = os.fork()
if pid == 0:
    try:
        ones = np.ones((4000, 4000))
        os.write(go_w, b"1")
        while True:
            img.write(ones)
            img[:, :] = ones
    finally:
        os._exit(1)  # a write that raised must not run on as the parent
os.read(go_r, 1)
time.sleep(delay)
os.kill(pid, signal.SIGKILL)
status = os.waitpid(pid, 0)[1]
t.append(rows(300, 300))
t.append(rows(600, 10))
nrows = t.nrows
W.close()
print(json.dumps(dict(killed=os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL, nrows=nrows)))
"""


@pytest.mark.parametrize("delay", [0.05, 0.15, 0.3])
def test_a_child_killed_inside_a_write_never_holds_up_the_writer(tmp_path, delay):
    path = tmp_path / "killed.fits"
    r = run(KILLED, path, delay, timeout=60)
    assert r == {"killed": True, "nrows": 610}
    fitsverify(path.read_bytes(), tmp_path, "check.fits")
    dump = astropy_dump(path)
    t = table_rows(0, 610)
    del t["v"]
    assert dump["T"] == t
    # The killed child's writes may have landed in part, and nothing else.
    assert set(dump["IMG"]["data"]) <= {0.0, 1.0}
    assert dump["LOG"]["n"] == list(range(10))
    path.unlink()  # 128 MB, kept off a tmpfs that holds earlier runs' files


# ---- a grandchild of the opener -------------------------------------------------

# The opener forks a child, which forks a grandchild before the opener moves
# IMG; each of them, once the move returned, meets the refusal naming the
# opener and itself.
GRANDCHILD = """
path = sys.argv[1]
build(path)
W = skyloom.FITS(path, "r+")
img = W["IMG"]
calls = ["img.read()", 'img[0:2, :] = np.full((2, 30), -7, "i4")', 'img.header["OBSERVER"]']
go_r, go_w = os.pipe()
res_r, res_w = os.pipe()
pid = os.fork()
if pid == 0:
    grand = os.fork()
    if grand == 0:
        os.read(go_r, 1)
        os.write(res_w, (json.dumps([os.getpid(), [attempt(c, dict(np=np, img=img)) for c in calls]]) + "\\n").encode())
        os._exit(0)
    status = wait_child(grand)
    mine = [attempt(c, dict(np=np, img=img)) for c in calls]
    os.write(res_w, (json.dumps([os.getpid(), mine, status]) + "\\n").encode())
    os._exit(0)
os.close(res_w)
W["T"].append(rows(300, 300))
os.write(go_w, b"1")
status = wait_child(pid, 60.0)
reports = [json.loads(line) for line in read_pipe(res_r).decode().splitlines()]
W.close()
print(json.dumps(dict(parent=os.getpid(), status=status, reports=reports)))
"""


def test_a_grandchild_of_the_opener_meets_the_refusal(tmp_path):
    path = tmp_path / "grand.fits"
    r = run(GRANDCHILD, path)
    assert r["status"] == 0, r
    (grand, grand_results), (child, child_results, grand_status) = r["reports"]
    assert grand_status == 0
    assert len({grand, child, r["parent"]}) == 3
    for pid, results in ((grand, grand_results), (child, child_results)):
        for result in results:
            assert_refused(result, stale_text(path, 2, r["parent"], pid))
    fitsverify(path.read_bytes(), tmp_path, "check.fits")
    dump = astropy_dump(path)
    t = table_rows(0, 600)
    del t["v"]
    assert dump["T"] == t
    assert dump["IMG"]["data"] == BASE.tolist()
