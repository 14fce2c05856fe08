"""appending() and extending() contexts shared by threads: a context belongs
to the thread that entered it. Calls of other threads on the HDU (their own
contexts included) and their FITS.close() wait for its exit; the owner keeps
every refusal inside it; a context whose thread ended blocks no one."""
import gc
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import skyloom
from skyloom import Rice1
from conftest import fitsverify, run_process
from test_threads import run_workers, setting_when_all_end

INITIAL = 40         # rows before the threads start
TILE = 16            # rows per tile
PER_CALL = 3         # rows per append / extend
CALLS = 2            # appends per context
PER_CONTEXT = PER_CALL * CALLS
MAX_CONTEXTS = 150   # per writer thread: a loaded machine stops here ...
RUN_SECONDS = 2.0    # ... a fast one here
WIDTH = 8            # image columns
MARK = 100000        # image pixel = thread * MARK + row number of that thread

INSIDE_APPENDING = "operation not permitted while inside hdu.appending() context; exit the context first"
INSIDE_EXTENDING = "operation not permitted while inside hdu.extending() context; exit the context first"
AGAIN_APPENDING = "this HDU is already inside an appending() context"
AGAIN_EXTENDING = "this HDU is already inside an extending() context"
# What other threads meet once the context's thread ended without leaving it.
ABANDONED = ("this HDU's {0}() context was left open by a thread that ended without exiting it; its rows stay "
             "buffered until that context object's __exit__() runs (on any thread) and writes them")
ABANDONED_APPENDING = ABANDONED.format("appending")
ABANDONED_EXTENDING = ABANDONED.format("extending")


def tagged(tid, first, n):
    """n table rows of writer `tid`, numbered from `first`."""
    a = np.zeros(n, [("tid", "i4"), ("seq", "i4"), ("val", "f8")])
    a["tid"] = tid
    a["seq"] = np.arange(first, first + n)
    return a


def image_rows(tid, first, n):
    """n image rows of writer `tid`, numbered from `first`."""
    return np.repeat((tid * MARK + np.arange(first, first + n, dtype="i4"))[:, None], WIDTH, axis=1)


def table_file(path=None):
    f = skyloom.FITS(str(path) if path else "mem://", "w+")
    f.write_table(tagged(0, 0, INITIAL), extname="CT", compress=True, ztilelen=TILE)
    return f, f["CT"]


def image_file(path=None):
    f = skyloom.FITS(str(path) if path else "mem://", "w+")
    f.write_image(image_rows(0, 0, INITIAL), extname="CI", compress=Rice1(tile_shape=(4, WIDTH)))
    return f, f["CI"]


def seq_of_table(rows, tid):
    return rows[rows["tid"] == tid]["seq"]


def seq_of_image(pixels, tid):
    first = pixels[:, 0]
    return first[first // MARK == tid] % MARK


def refused(f, call):
    """The message of the ValueError `call` raises; the file's bytes are unchanged."""
    before = f.to_bytes()
    with pytest.raises(ValueError) as e:
        call()
    assert f.to_bytes() == before
    return str(e.value)


def assert_whole_contexts(seq):
    """A writer's rows seen from another thread: all of its contexts so far, each whole, in order."""
    np.testing.assert_array_equal(seq, np.arange(len(seq)))
    assert len(seq) % PER_CONTEXT == 0, len(seq)


def context_writer(tid, context, insert, rows_of, contexts_done):
    """Writer `tid`: contexts of CALLS inserts each, numbered in order; their count goes to contexts_done."""
    def run():
        deadline = time.monotonic() + RUN_SECONDS
        n = 0
        while n < MAX_CONTEXTS and time.monotonic() < deadline:
            with context():
                for c in range(CALLS):
                    insert(rows_of(tid, n * PER_CONTEXT + c * PER_CALL, PER_CALL))
            n += 1
            time.sleep(0.0005)  # a pipeline's work between batches: other threads' turn
        contexts_done[tid] = n
    run.__name__ = f"writer_{tid}"
    return run


@pytest.mark.parametrize("cap", [None, 0], ids=["buffered", "drained-inside"])
def test_two_appending_threads_a_reader_and_an_assigner_share_one_compressed_table(cap, tmp_path):
    path = tmp_path / "ct.fits"
    f, ct = table_file(path)
    if cap is not None:
        ct._set_pending_cap_for_testing(cap)  # every append completing a tile writes inside the context
    contexts_done = {}
    done = threading.Event()
    assigned = {}

    def read():
        reads = 0
        while not done.is_set() and reads < 4 * MAX_CONTEXTS:
            rows = ct.read()
            np.testing.assert_array_equal(rows["seq"][:INITIAL], np.arange(INITIAL))
            assert (rows["tid"][:INITIAL] == 0).all()
            for tid in (1, 2):
                assert_whole_contexts(seq_of_table(rows, tid))
            reads += 1

    def assign():
        k = 0
        while not done.is_set() and k < 4 * MAX_CONTEXTS:
            r = k * 7 % INITIAL
            ct["val"][r] = k + 0.5
            assigned[r] = k + 0.5
            k += 1

    writers = [context_writer(tid, ct.appending, ct.append, tagged, contexts_done) for tid in (1, 2)]
    errors = []
    run_workers(setting_when_all_end(writers, done) + [read, assign], errors)
    assert errors == []
    rows = ct.read()
    assert len(rows) == INITIAL + PER_CONTEXT * (contexts_done[1] + contexts_done[2])
    for tid in (1, 2):
        np.testing.assert_array_equal(seq_of_table(rows, tid), np.arange(contexts_done[tid] * PER_CONTEXT))
    for r, v in assigned.items():
        assert rows["val"][r] == v
    f.close()
    with skyloom.FITS(str(path)) as g:
        np.testing.assert_array_equal(g["CT"].read(), rows)
    fitsverify(path.read_bytes(), tmp_path, "verify.fits")


def test_two_extending_threads_and_a_reader_share_one_compressed_image(tmp_path):
    path = tmp_path / "ci.fits"
    f, ci = image_file(path)
    ci._set_pending_cap_for_testing(PER_CALL * WIDTH * 4)  # some contexts drain inside
    contexts_done = {}
    done = threading.Event()

    def read():
        reads = 0
        while not done.is_set() and reads < 4 * MAX_CONTEXTS:
            pixels = ci.read()
            np.testing.assert_array_equal(pixels[:INITIAL], image_rows(0, 0, INITIAL))
            for tid in (1, 2):
                assert_whole_contexts(seq_of_image(pixels, tid))
            reads += 1

    writers = [context_writer(tid, ci.extending, ci.extend, image_rows, contexts_done) for tid in (1, 2)]
    errors = []
    run_workers(setting_when_all_end(writers, done) + [read], errors)
    assert errors == []
    pixels = ci.read()
    assert pixels.shape == (INITIAL + PER_CONTEXT * (contexts_done[1] + contexts_done[2]), WIDTH)
    for tid in (1, 2):
        seq = seq_of_image(pixels, tid)
        np.testing.assert_array_equal(seq, np.arange(contexts_done[tid] * PER_CONTEXT))
        assert (pixels[pixels[:, 0] // MARK == tid] == (tid * MARK + seq)[:, None]).all()
    f.close()
    with skyloom.FITS(str(path)) as g:
        np.testing.assert_array_equal(g["CI"].read(), pixels)
    fitsverify(path.read_bytes(), tmp_path, "verify.fits")


# ---- the owner's refusals, while another thread waits ---------------------

TABLE_REFUSALS = [
    ("read", lambda f, h: h.read(), INSIDE_APPENDING),
    ("read_column", lambda f, h: h.read_column("seq"), INSIDE_APPENDING),
    ("getitem", lambda f, h: h[0:2], INSIDE_APPENDING),
    ("write", lambda f, h: h.write(tagged(0, 0, INITIAL)), INSIDE_APPENDING),
    ("setitem", lambda f, h: h.__setitem__(0, tagged(0, 0, 1)[0]), INSIDE_APPENDING),
    ("repack", lambda f, h: h.repack(), INSIDE_APPENDING),
    ("add_checksum", lambda f, h: h.add_checksum(), INSIDE_APPENDING),
    ("verify_checksum", lambda f, h: h.verify_checksum(), INSIDE_APPENDING),
    ("enter again", lambda f, h: h.appending().__enter__(), AGAIN_APPENDING),
    ("close", lambda f, h: f.close(),
     "cannot close FITS while HDU at index 1 is inside appending() context; exit the context first"),
]
IMAGE_REFUSALS = [
    ("read", lambda f, h: h.read(), INSIDE_EXTENDING),
    ("getitem", lambda f, h: h[0], INSIDE_EXTENDING),
    ("setitem", lambda f, h: h.__setitem__(0, 1), INSIDE_EXTENDING),
    ("write", lambda f, h: h.write(image_rows(0, 0, INITIAL)), INSIDE_EXTENDING),
    ("repack", lambda f, h: h.repack(), INSIDE_EXTENDING),
    ("add_datasum", lambda f, h: h.add_datasum(), INSIDE_EXTENDING),
    ("verify_datasum", lambda f, h: h.verify_datasum(), INSIDE_EXTENDING),
    ("enter again", lambda f, h: h.extending().__enter__(), AGAIN_EXTENDING),
    ("close", lambda f, h: f.close(),
     "cannot close FITS while HDU at index 1 is inside extending() context; exit the context first"),
]
CASES = ([pytest.param("table", call, msg, id=f"table-{name}") for name, call, msg in TABLE_REFUSALS] +
         [pytest.param("image", call, msg, id=f"image-{name}") for name, call, msg in IMAGE_REFUSALS])


def opened(kind):
    """(file, HDU, context factory, insert, rows_of) of a new in-memory file."""
    if kind == "table":
        f, h = table_file()
        return f, h, h.appending, h.append, tagged
    f, h = image_file()
    return f, h, h.extending, h.extend, image_rows


@pytest.mark.parametrize("kind,call,message", CASES)
def test_the_owner_keeps_its_refusals_while_another_thread_waits(kind, call, message):
    f, h, context, insert, rows_of = opened(kind)
    got = []
    with context():
        insert(rows_of(1, 0, PER_CALL))
        waiter = threading.Thread(target=lambda: got.append(len(h.read())), daemon=True)
        waiter.start()
        assert refused(f, lambda: call(f, h)) == message
        assert waiter.is_alive()  # it waits for the context
    waiter.join(60)
    assert got == [INITIAL + PER_CALL]
    f.close()


# ---- FITS.close() on another thread ----------------------------------------

@pytest.mark.parametrize("kind", ["table", "image"])
def test_close_on_another_thread_waits_for_the_context_then_closes(kind, tmp_path):
    path = tmp_path / "c.fits"
    f, h = table_file(path) if kind == "table" else image_file(path)
    context, insert, rows_of = ((h.appending, h.append, tagged) if kind == "table"
                                else (h.extending, h.extend, image_rows))
    errors = []

    def close():
        try:
            f.close()
        except BaseException as e:  # reported by the assertion below
            errors.append(e)

    closer = threading.Thread(target=close, daemon=True)
    with context():
        insert(rows_of(1, 0, PER_CALL))
        closer.start()
        time.sleep(0.2)
        assert closer.is_alive() and not f.closed  # waiting for this context
        insert(rows_of(1, PER_CALL, PER_CALL))
    closer.join(60)
    assert not closer.is_alive() and errors == [] and f.closed
    with skyloom.FITS(str(path)) as g:
        got = g[1].read()
    if kind == "table":
        np.testing.assert_array_equal(got, np.concatenate([tagged(0, 0, INITIAL), tagged(1, 0, 2 * PER_CALL)]))
    else:
        np.testing.assert_array_equal(got, np.concatenate([image_rows(0, 0, INITIAL), image_rows(1, 0, 2 * PER_CALL)]))
    fitsverify(path.read_bytes(), tmp_path, "verify.fits")


# ---- a context whose thread ended ------------------------------------------

@pytest.mark.parametrize("kind", ["table", "image"])
def test_a_context_left_open_by_an_ended_thread_refuses_others_until_its_exit_writes_the_rows(kind, tmp_path):
    f, h, context, insert, rows_of = opened(kind)
    abandoned, name = (ABANDONED_APPENDING, "appending") if kind == "table" else (ABANDONED_EXTENDING, "extending")
    entered, leave = threading.Event(), threading.Event()

    def abandon():
        context().__enter__()  # never left
        insert(rows_of(1, 0, PER_CALL))
        entered.set()
        leave.wait(60)

    owner = threading.Thread(target=abandon, daemon=True)
    owner.start()
    assert entered.wait(60)
    waited = []

    def wait_then_read():
        try:
            h.read()
            waited.append("read")
        except ValueError as e:
            waited.append(str(e))

    waiter = threading.Thread(target=wait_then_read, daemon=True)
    waiter.start()
    time.sleep(0.2)
    assert waiter.is_alive()  # the owner still runs: the read waits
    leave.set()
    owner.join(60)
    waiter.join(60)
    assert not waiter.is_alive() and waited == [abandoned]

    # No one waits for it now; the rows stay buffered and every call says
    # whose context it is and how to end it.
    for call in (h.read, lambda: insert(rows_of(2, 0, PER_CALL)), lambda: h[0], lambda: context().__enter__()):
        assert refused(f, call) == abandoned
    assert refused(f, f.close) == (
        f"cannot close FITS while HDU at index 1 is inside an {name}() context left open by a thread that ended "
        f"without exiting it; that context object's __exit__() (on any thread) writes its rows and ends it")

    # Its __exit__ on this thread writes them and ends it.
    assert context().__exit__(None, None, None) is False
    got = h.read()
    assert len(got) == INITIAL + PER_CALL
    if kind == "table":
        np.testing.assert_array_equal(got[INITIAL:], tagged(1, 0, PER_CALL))
    else:
        np.testing.assert_array_equal(got[INITIAL:], image_rows(1, 0, PER_CALL))
    with context():
        insert(rows_of(1, PER_CALL, PER_CALL))
    assert len(h.read()) == INITIAL + 2 * PER_CALL
    fitsverify(f.to_bytes(), tmp_path)
    f.close()


def test_an_exit_on_another_thread_than_the_enter_ends_the_context():
    # A generator holding the block, resumed on another thread than the one
    # that entered it, leaves it there.
    f, ct = table_file()

    def block():
        with ct.appending():
            ct.append(tagged(1, 0, PER_CALL))
            yield

    g = block()
    entered, leave = threading.Event(), threading.Event()

    def enter():
        next(g)
        entered.set()
        leave.wait(60)  # still running while the block is left elsewhere

    t = threading.Thread(target=enter, daemon=True)
    t.start()
    assert entered.wait(60)
    with pytest.raises(StopIteration):
        next(g)
    np.testing.assert_array_equal(ct.read()[INITIAL:], tagged(1, 0, PER_CALL))
    leave.set()
    t.join(60)
    f.close()


SHUTDOWN_SCRIPT = r"""
import threading
import numpy as np
import skyloom

f = skyloom.FITS("mem://", "w+")
ct = f.write_table(np.zeros(4, [("n", "i4")]), extname="CT", compress=True, ztilelen=2)
ct.appending().__enter__()  # the main thread's program ends inside it
ct.append(np.ones(1, [("n", "i4")]))
started = threading.Event()
def read():
    started.set()
    try:
        ct.read()
        print("read")
    except ValueError as e:
        print(e)
threading.Thread(target=read).start()  # not a daemon: the exit waits for it
started.wait()
"""


def test_a_thread_waiting_for_the_main_threads_context_at_exit_gets_the_refusal(tmp_path):
    script = tmp_path / "exit.py"
    script.write_text(SHUTDOWN_SCRIPT)
    r = run_process([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == ABANDONED_APPENDING


# ---- rows no __exit__ wrote --------------------------------------------------

def unwritten(rows, context, name, path, detail="", at_exit=False):
    """The warning for rows of a context nobody exited, dropped with HDU `name` (index 1) of `path`: when the
    HDU object goes, or `at_exit` (when nobody can exit the context any more)."""
    count = f"{rows} row" if rows == 1 else f"{rows} rows"
    verb = "was" if rows == 1 else "were"
    why = ("the context was still open when the program ended; exit the context, or join the thread that entered "
           "it, before the program ends" if at_exit else "the context was never exited; exit it to write them")
    return (f"{count}{detail} buffered in the {context} context of HDU '{name}' at index 1 of '{path}' {verb} not "
            f"written: {why}")


# Table: 20 rows in tiles of 16, 7 buffered (they complete no tile). Image:
# 20 rows of 8 int32 pixels in tiles of 4 rows, 3 buffered, under a cap that
# no drain reaches.
LEFT_OPEN_SCRIPT = r"""
import sys, threading
import numpy as np
import skyloom

path, kind, owner = sys.argv[1:4]
f = skyloom.FITS(path, "w+")
if kind == "table":
    DT = [("K", ">i8")]
    f.write_table(np.arange(20).astype(">i8").view(DT), extname="CT", compress=True, ztilelen=16)
    h = f["CT"]
    context, more = h.appending, np.arange(20, 27).astype(">i8").view(DT)
    insert = lambda hdu: hdu.append(more)
else:
    f.write_image(np.arange(160, dtype="i4").reshape(20, 8), extname="CI", compress=skyloom.Rice1(tile_shape=(4, 8)))
    h = f["CI"]
    context, more = h.extending, np.full((3, 8), 7, dtype="i4")
    insert = lambda hdu: hdu.extend(more)
keep = []

def enter():
    c = context()
    insert(c.__enter__())
    keep.append(c)

if owner == "thread":
    t = threading.Thread(target=enter)
    t.start()
    t.join()
elif owner == "daemon":
    # A thread that the exit stops, holding the objects for good.
    inside = threading.Event()
    def stay():
        held = (h, keep)
        enter()
        inside.set()
        threading.Event().wait()
    threading.Thread(target=stay, daemon=True).start()
    inside.wait()
    del h, keep
else:
    enter()  # the main thread's program ends inside it
"""


@pytest.mark.parametrize("owner", ["thread", "main", "daemon"])
@pytest.mark.parametrize("suffix", [".fits", ".fits.gz"])
@pytest.mark.parametrize("kind", ["table", "image"])
def test_rows_of_a_context_nobody_exited_are_dropped_at_exit_with_a_warning(kind, suffix, owner, tmp_path):
    path = tmp_path / f"left{suffix}"
    script = tmp_path / "left_open.py"
    script.write_text(LEFT_OPEN_SCRIPT)
    r = run_process([sys.executable, str(script), str(path), kind, owner], capture_output=True, text=True,
                    timeout=120)
    assert r.returncode == 0, r.stderr
    expected = (unwritten(7, "appending()", "CT", path, at_exit=True) if kind == "table"
                else unwritten(3, "extending()", "CI", path, " (96 bytes)", at_exit=True))
    assert r.stderr.count("UserWarning: " + expected) == 1, r.stderr
    with skyloom.FITS(str(path)) as g:
        got, raw = g[1].read(), g.to_bytes()
    if kind == "table":
        np.testing.assert_array_equal(got["K"], np.arange(20))
    else:
        np.testing.assert_array_equal(got, np.arange(160, dtype="i4").reshape(20, 8))
    fitsverify(raw, tmp_path, "verify.fits")


def drop(held):
    """Drops the last references, which the caller handed over in the list `held`."""
    held.clear()
    gc.collect()


@pytest.mark.parametrize("kind,cap,batches,expected", [
    ("table", None, [PER_CALL], unwritten(PER_CALL, "appending()", "CT", "mem://")),
    ("table", None, [1], unwritten(1, "appending()", "CT", "mem://")),
    # 40 rows on disk in tiles of 16: 8 complete the last tile and 16 more
    # make a whole one, the other 2 stay.
    ("table", 0, [26], unwritten(2, "appending()", "CT", "mem://")),
    ("image", None, [PER_CALL], unwritten(PER_CALL, "extending()", "CI", "mem://", f" ({PER_CALL * WIDTH * 4} bytes)")),
    # 40 rows in tiles of 4: 8 whole tile rows are written, the other 2 stay.
    ("image", 0, [10], unwritten(2, "extending()", "CI", "mem://", f" ({2 * WIDTH * 4} bytes)")),
])
def test_an_hdu_dropped_with_rows_no_exit_wrote_warns_with_their_count(kind, cap, batches, expected):
    f, h, context, insert, rows_of = opened(kind)
    if cap is not None:
        h._set_pending_cap_for_testing(cap)
    c = context()
    c.__enter__()
    for n in batches:
        insert(rows_of(1, 0, n))
    held = [f, h, c, context, insert]
    del f, h, c, context, insert
    with pytest.warns(UserWarning) as got:
        drop(held)
    assert [str(w.message) for w in got] == [expected]


def silently_dropped(f, h, *others):
    """No warning at all when these last references go."""
    held = [f, h, *others]
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        drop(held)
    return [str(w.message) for w in got] == []


@pytest.mark.parametrize("kind", ["table", "image"])
@pytest.mark.parametrize("case", ["exited", "empty", "drained"])
def test_no_warning_when_no_buffered_row_is_dropped(kind, case):
    f, h, context, insert, rows_of = opened(kind)
    c = context()
    if case == "exited":
        with c:
            insert(rows_of(1, 0, PER_CALL))
    else:
        c.__enter__()  # left open
        if case == "drained":  # every row written inside it
            h._set_pending_cap_for_testing(0)
            insert(rows_of(1, 0, 8 if kind == "table" else 4))
    assert silently_dropped(f, h, c)


def test_a_dropped_buffer_under_warnings_as_errors_goes_to_the_unraisable_hook(monkeypatch):
    f, h, context, insert, rows_of = opened("table")
    c = context()
    c.__enter__()
    insert(rows_of(1, 0, PER_CALL))
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
    held = [f, h, c, context, insert]
    del f, h, c, context, insert
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        drop(held)
        assert sys.exc_info() == (None, None, None)
    assert [(type(e), str(e)) for e in seen] == [(UserWarning, unwritten(PER_CALL, "appending()", "CT", "mem://"))]
