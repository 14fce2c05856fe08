"""A program that returns while a daemon thread is inside a long engine call
ends cleanly: exit status 0 and nothing on stderr. Before 3.14 the
interpreter stops such a thread with a forced unwind, which may start inside
any numpy or Python call the engine makes; it must reach the binding layer
untouched (a catch-all handler that ends it aborts the process), and the
objects the stopped thread still holds are no leak to report. A program that
really leaks an object still gets the binding layer's report."""
import pathlib
import re
import sys

import pytest

import skyloom

from conftest import run_processes
from test_gzip_writeback import temp_files

RUNS = 5  # children per call; the main thread returns after a different sleep in each

PRELUDE = """
import sys, threading, time
import numpy as np
import skyloom
path = sys.argv[1]
ROWS = np.zeros(300_000, [("K", ">i8"), ("D", ">f8")])
ROWS["K"] = np.arange(len(ROWS))
ROWS["D"] = ROWS["K"] * 0.5
IMAGE = (np.arange(1024 * 1024, dtype=">i4").reshape(1024, 1024) * 7919) % 1000003
OTHER = IMAGE[::-1].copy()
CELLS = np.empty(20_000, object)
for r in range(len(CELLS)):
    CELLS[r] = np.arange(r % 97, dtype=">f8")
VAR = {"id": np.arange(len(CELLS), dtype=">i4"), "v": CELLS}
TEXT = np.zeros(100_000, [("n", "i4"), ("x", "f8"), ("s", "S8")])
TEXT["n"] = np.arange(len(TEXT))
TEXT["s"] = b"text"
"""

# The program: the set-up (`f`, and `h` when there is one, made from `path`),
# then a daemon thread that repeats the call (after `fresh` calls it starts
# again on a new file, so that growing calls keep it small), while the main
# thread sleeps and returns.
LOOP = """
def setup():
{setup}
    return f, h
def loop():
    i = 0
    f, h = setup()
    while True:
        i += 1
{call}
        if {fresh} and i % {fresh} == 0:
            f.close()
            f, h = setup()
threading.Thread(target=loop, daemon=True).start()
time.sleep(float(sys.argv[2]))
"""

NEW = 'f = skyloom.FITS(path, "w+"); h = None'

# name: (set-up, call, calls on one file before a fresh one; 0: one file throughout)
CALLS = {
    "write_image": (NEW, "f.write_image(IMAGE)", 4),
    "write_image compressed": (NEW, 'f.write_image(IMAGE, compress="RICE_1")', 4),
    "write_table": (NEW, "f.write_table(ROWS)", 4),
    "write_table compressed": (NEW, "f.write_table(ROWS, compress=True)", 4),
    "write_table variable-length": (NEW, 'f.write_table(VAR, var_dtypes={"v": ">f8"})', 4),
    "compressed table append": (NEW + '; f.write_table(ROWS[:1000], compress=True); h = f[1]',
                                "h.append(ROWS)", 4),
    "compressed table appending()": (NEW + '; f.write_table(ROWS[:1000], compress=True); h = f[1]',
                                     "with h.appending():\n            h.append(ROWS)", 4),
    "compressed image extend": (NEW + '; f.write_image(IMAGE, compress="RICE_1"); h = f[1]', "h.extend(IMAGE)", 4),
    "compressed image region update": (NEW + '; f.write_image(IMAGE, compress="RICE_1"); h = f[1]',
                                       "h[:, :] = OTHER if i % 2 else IMAGE", 4),
    "compressed image repack": (NEW + '; f.write_image(IMAGE, compress="RICE_1"); h = f[1]',
                                "h[:, :] = OTHER if i % 2 else IMAGE\n        h.repack()", 0),
    "table append": (NEW + '; f.write_table(ROWS); f.write_image(IMAGE); h = f[1]', "h.append(ROWS)", 4),
    "table column insert": (NEW + '; f.write_table(ROWS); f.write_image(IMAGE); h = f[1]',
                            'h.insert_column(f"c{i}", ROWS["D"])', 4),
    "table repack": (NEW + '; f.write_table(VAR, var_dtypes={"v": ">f8"}); f.write_image(IMAGE); h = f[1]',
                     'h["v"][:] = CELLS[::-1] if i % 2 else CELLS\n        h.repack()', 0),
    "add_checksum": (NEW + '; f.write_image(IMAGE); f.write_image(OTHER, compress="RICE_1"); h = f[0]',
                     "h.add_checksum()\n        f[1].add_checksum()", 0),
    "to_bytes": (NEW + "; f.write_image(IMAGE); f.write_table(ROWS)", "f.to_bytes()", 0),
    "read image": (NEW + "; f.write_image(IMAGE); h = f[0]", "h.read()", 0),
    "read compressed image": (NEW + '; f.write_image(IMAGE, compress="RICE_1"); h = f[1]',
                              "h.clear_tile_cache()\n        h.read()", 0),
    "read table": (NEW + "; f.write_table(ROWS); h = f[1]", "h.read()", 0),
    "read variable-length table": (NEW + '; f.write_table(VAR, var_dtypes={"v": ">f8"}); h = f[1]', "h.read()", 0),
    "read compressed table": (NEW + "; f.write_table(ROWS, compress=True); h = f[1]",
                              "h.clear_tile_cache()\n        h.read()", 0),
    "read ascii table": (NEW + '; f.create_ascii_table_hdu(TEXT.dtype, len(TEXT)); h = f[1]; h.write(TEXT)',
                         "h.read()", 0),
    # A second object of the file reads an image the writer's appends to a
    # table after it leave in place: its reads and the appends take turns
    # through the file's shared change log.
    "read beside the writer's appends": (NEW + "; f.write_image(IMAGE); f.write_table(ROWS[:1000])\n"
                                         "    r = skyloom.FITS(path); h = r[0]",
                                         "h.read()\n        f[1].append(ROWS)", 4),
    ".gz sync": ('g = skyloom.FITS(path + ".gz", "w+"); g.write_image(IMAGE); g.close()\n'
                 '    f = skyloom.FITS(path + ".gz", "r+"); h = f[0]',
                 "h[0, 0] = i % 100\n        f.sync()", 0),
}


def program(name):
    setup, call, fresh = CALLS[name]
    return PRELUDE + LOOP.format(setup="    " + setup, call="        " + call, fresh=fresh)


def run_children(script, argvs, workers=2):
    """Runs `python -c script *argv` for each argv, `workers` at a time, with
    the suite's own environment (so the same skyloom); (exit status, stderr)
    of each, in order."""
    runs = run_processes([[sys.executable, "-c", script, *map(str, argv)] for argv in argvs], timeout=120,
                         workers=workers, capture_output=True, text=True)
    return [(out.returncode, out.stderr) for out in runs]


def untold(stderr):
    """The lines of a child's stderr other than the warning that tells of the
    rows a context of a stopped thread still buffered (an exit that lands
    between an append inside appending() and its __exit__ drops them)."""
    return [line for line in stderr.splitlines() if "the context was still open when the program ended" not in line]


@pytest.mark.parametrize("name", sorted(CALLS))
def test_program_returning_beside_a_daemon_thread_in_a_long_call_exits_cleanly(tmp_path, name):
    # Sleeps from 20 to 300 ms: the exit lands at different places of the call.
    argvs = [(tmp_path / f"run{n}.fits", f"{0.02 + 0.28 * n / max(RUNS - 1, 1):.3f}") for n in range(RUNS)]
    results = run_children(program(name), argvs)
    failed = [(argv[1], code, err[-600:]) for argv, (code, err) in zip(argvs, results) if code != 0 or untold(err)]
    assert not failed, f"{len(failed)} of {RUNS} runs did not end cleanly: {failed}"
    assert temp_files(tmp_path) == []  # no write-back's temporary file outlives a stopped sync


# ---- the binding layer's leak report ------------------------------------------

LEAK = PRELUDE + """
import ctypes
f = skyloom.FITS(path, "w+")
f.write_image(IMAGE[:4])
h = f[0]
ctypes.pythonapi.Py_IncRef(ctypes.py_object(h))  # a reference nobody gives back
"""

QUIET_THREAD = PRELUDE + """
f = skyloom.FITS(path, "w+")
f.write_image(IMAGE[:4])
def hold(h=f[0]):
    while True:
        time.sleep(0.01)
threading.Thread(target=hold, daemon=True).start()
time.sleep(0.05)
"""


def test_a_leaked_object_is_still_reported_at_exit(tmp_path):
    [(code, err)] = run_children(LEAK, [(tmp_path / "leak.fits", 0)])
    assert code == 0
    assert "nanobind: leaked" in err and "ImageHDU" in err


def test_objects_held_by_a_daemon_thread_at_exit_are_not_reported(tmp_path):
    [(code, err)] = run_children(QUIET_THREAD, [(tmp_path / "held.fits", 0)])
    assert (code, err) == (0, "")


# ---- calls under way at exit finish; later ones stop at their door ------------

# The exit's own moment (after the main program, before the hooks) is taken
# by a hook registered before skyloom's, which therefore runs after it; it
# writes how long the exit took beside the file.
TIMED_EXIT = """
import atexit, sys, time
ended = []
def took():
    with open(sys.argv[1] + ".exit", "w") as out:
        out.write(str(time.monotonic() - ended[0]))
atexit.register(took)
""" + PRELUDE + """
f = skyloom.FITS(path, "w+")
f.write_table(ROWS[:1000], compress=True)
h = f[1]
def appender():
    while True:
        try:
            with h.appending():
                h.append(ROWS)
        except ValueError:  # another thread's context, abandoned
            pass
{other}
threading.Thread(target=appender, daemon=True).start()
time.sleep(float(sys.argv[2]))
ended.append(time.monotonic())
"""

# A second daemon thread whose appends wait for the first thread's context.
WAITER = """
def waiter():
    while True:
        try:
            h.append(ROWS[:10])
        except ValueError:
            pass
threading.Thread(target=waiter, daemon=True).start()
"""

# A third whose context stays open while it sleeps in Python code.
SLEEPER = WAITER + """
def sleeper():
    with h.appending():
        time.sleep(3600)
threading.Thread(target=sleeper, daemon=True).start()
"""


@pytest.mark.parametrize("other", ["", WAITER, SLEEPER], ids=["alone", "waiter", "context left open"])
def test_calls_under_way_at_exit_finish_and_nothing_waits_for_a_stopped_thread(tmp_path, other):
    argvs = [(tmp_path / f"run{n}.fits", f"{0.05 + 0.1 * n:.2f}") for n in range(RUNS)]
    results = run_children(TIMED_EXIT.replace("{other}", other), argvs)
    for (path, _), (code, err) in zip(argvs, results):
        assert (code, untold(err)) == (0, [])
        # No change was cut short: the file opens and reads to its end.
        with skyloom.FITS(path) as f:
            assert len(f[1]) >= 1000
            f[1][len(f[1]) - 1]
        # The exit waited for no context whose thread could no longer end it
        # (such a wait would last the exit's whole limit of 10 s).
        assert float(pathlib.Path(f"{path}.exit").read_text()) < 8


# An unclosed .gz is written back when its object goes; an object that a
# thread the exit stops holds never goes, and is written back at the exit.
UNCLOSED_GZ = """
import sys, threading
import numpy as np
import skyloom
f = skyloom.FITS(sys.argv[1], "w+")
f.write_image(np.arange(12, dtype="i2").reshape(3, 4), extname="SCI")
inside = threading.Event()
def stay(held=f if sys.argv[2] == "held" else None):
    inside.set()
    threading.Event().wait()
if sys.argv[2] != "none":
    threading.Thread(target=stay, daemon=True).start()
    inside.wait()
"""


@pytest.mark.parametrize("thread", ["none", "idle", "held"])
def test_an_unclosed_gz_is_written_back_at_exit_beside_a_daemon_thread(tmp_path, thread):
    path = tmp_path / "unclosed.fits.gz"
    [(code, err)] = run_children(UNCLOSED_GZ, [(path, thread)])
    assert (code, err) == (0, "")
    with skyloom.FITS(path) as f:
        assert f["SCI"].read().tolist() == [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9, 10, 11]]


# ---- every row of a context left open at the exit is written or told of -------

# A daemon thread appends blocks of `per_call` rows inside contexts (a new
# context every 40 calls, or one that never ends) until the main program
# returns. The number of rows whose call returned is written beside the file
# by a hook registered before skyloom's, which therefore runs after it; the
# thread may still bump it once after the exit stopped its next call.
ACCOUNTED = """
import atexit, sys
returned = [0]
def record():
    with open(sys.argv[1] + ".returned", "w") as out:
        out.write(str(returned[0]))
atexit.register(record)
import threading, time
import numpy as np
import skyloom
path, kind, per_call, blocks, sleep, wait = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], *map(float, sys.argv[5:7])
if wait >= 0:
    skyloom._engine._set_exit_wait_for_testing(wait)
f = skyloom.FITS(path, "w+")
if kind == "table":
    DT = [("K", ">i8"), ("F", ">f4"), ("S", "S6")]
    f.write_table(np.zeros(5000, DT), compress=True, ztilelen=2000, extname="CT")
    h = f["CT"]
    context, insert, rows = h.appending, h.append, np.zeros(per_call, DT)
else:
    f.write_image(np.zeros((64, 256), "i4"), compress=skyloom.Rice1(tile_shape=(16, 256)), extname="CI")
    h = f["CI"]
    context, insert, rows = h.extending, h.extend, np.ones((per_call, 256), "i4")
def loop():
    while True:
        with context():
            n = 0
            while blocks == "forever" or n < 40:
                insert(rows)
                returned[0] += per_call
                n += 1
threading.Thread(target=loop, daemon=True).start()
time.sleep(sleep)
"""
INITIAL_ROWS = {"table": 5000, "image": 64}
TOLD = re.compile(r"UserWarning: (\d+) rows?(?: \(\d+ bytes\))? buffered in the (?:appending|extending)\(\) context "
                  r"of HDU 'C[TI]' at index 1 of '([^']*)' (?:was|were) not written")
CUT_SHORT = "that another thread had under way was cut short at the interpreter's exit"


def accounting(path, kind, err):
    """(rows in the file past the first ones, rows told of, rows whose call returned, warnings of cut calls)."""
    told = [(int(n), where) for n, where in TOLD.findall(err)]
    assert len(told) <= 1 and all(where == str(path) for _, where in told), err  # one context, told once
    returned = int(pathlib.Path(f"{path}.returned").read_text())
    with skyloom.FITS(str(path)) as f:
        in_file = len(f[1]) - INITIAL_ROWS[kind]
        f[1][len(f[1]) - 1]  # reads to its end
    return in_file, sum(n for n, _ in told), returned, err.count(CUT_SHORT)


@pytest.mark.parametrize("kind,per_call,blocks", [
    ("table", 50, "blocks"),
    ("table", 1500, "blocks"),
    ("table", 50_000, "blocks"),
    ("table", 1500, "forever"),
    ("image", 100, "blocks"),
    ("image", 100, "forever"),
])
def test_rows_buffered_at_exit_are_in_the_file_or_told_of_once(tmp_path, kind, per_call, blocks):
    argvs = [(tmp_path / f"run{n}.fits", kind, per_call, blocks, f"{0.15 + 0.15 * n:.2f}", -1) for n in range(3)]
    for argv, (code, err) in zip(argvs, run_children(ACCOUNTED, argvs)):
        assert code == 0, err
        in_file, told, returned, cut = accounting(argv[0], kind, err)
        assert cut == 0, err
        # The thread may bump its count once more after the exit stopped it.
        assert returned <= in_file + told <= returned + per_call, (in_file, told, returned, err)
        assert [line for line in err.splitlines() if not TOLD.search(line)] == [], err


def test_a_call_cut_short_after_the_wait_is_named(tmp_path):
    # With no wait at all the exit lands inside the thread's one long write
    # (a fraction of a second of encoding): it is cut short and named,
    # whatever it leaves.
    path = tmp_path / "cut.fits"
    script = PRELUDE + """
skyloom._engine._set_exit_wait_for_testing(0)
NOISE = np.random.default_rng(0).integers(0, 1 << 30, (3000, 3000), dtype="i4")
f = skyloom.FITS(path, "w+")
inside = threading.Event()
def write():
    inside.set()
    f.write_image(NOISE, compress="GZIP_2")
    threading.Event().wait()
threading.Thread(target=write, daemon=True).start()
inside.wait()
time.sleep(0.05)
"""
    [(code, err)] = run_children(script, [(path, 0)])
    assert code == 0, err
    assert err.count(f"UserWarning: a call on '{path}' {CUT_SHORT}, which waited 0 s for it: if it was changing "
                     "the file, the file is left as a writer killed part-way leaves it") == 1, err
    try:  # the old file, the new one, or one refused as interrupted
        with skyloom.FITS(str(path)) as f:
            for h in list(f)[1:]:  # the compressed images after the empty primary
                h.read()
    except OSError as e:
        assert "interrupted" in str(e)


def test_rows_of_a_context_whose_thread_is_cut_short_are_accounted_or_its_call_named(tmp_path):
    argvs = [(tmp_path / f"run{n}.fits", "table", 50_000, "forever", f"{0.2 + 0.1 * n:.2f}", 0) for n in range(3)]
    for argv, (code, err) in zip(argvs, run_children(ACCOUNTED, argvs)):
        assert code == 0, err
        try:
            in_file, told, returned, cut = accounting(argv[0], "table", err)
        except OSError as e:  # refused as interrupted: the cut-short call said so
            assert "interrupted" in str(e) and CUT_SHORT in err, err
            continue
        assert returned <= in_file + told <= returned + argv[2] or cut == 1, (in_file, told, returned, err)


# The first thread's call stays inside the engine (its pixels' conversion
# never returns) holding the file's borrow; the second's call on the same
# file waits for that borrow when the exit, which waits for neither, begins.
ONE_FILE_TWO_CALLS = PRELUDE + """
skyloom._engine._set_exit_wait_for_testing(0)
f = skyloom.FITS(path, "w+")
inside, waiting = threading.Event(), threading.Event()
class Held:
    def __array__(self, dtype=None, copy=None):
        inside.set()
        threading.Event().wait()
def hold():
    f.write_image(Held())
def wait():
    waiting.set()
    {call}
threading.Thread(target=hold, daemon=True).start()
inside.wait()
threading.Thread(target=wait, daemon=True).start()
waiting.wait()
time.sleep(0.2)  # the second call is at its borrow well before this
"""


@pytest.mark.parametrize("call", ['f.write_image(np.zeros(4, "i2"))', "f.to_bytes()"],
                         ids=["exclusive", "shared"])
def test_calls_cut_short_on_one_file_name_it_in_one_warning(tmp_path, call):
    path = tmp_path / "one.fits"
    [(code, err)] = run_children(ONE_FILE_TWO_CALLS.replace("{call}", call), [(path, 0)])
    assert code == 0, err
    named = re.findall(r"a call(?: on '([^']*)')? " + re.escape(CUT_SHORT), err)
    assert named == [str(path)], err
