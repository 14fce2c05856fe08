"""appending() and extending() contexts shared by threads: a context belongs
to the thread that entered it. Calls of other threads on the HDU (their own
contexts included) and their FITS.close() wait for its exit; the owner keeps
every refusal inside it; a context whose thread ended blocks no one."""
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import skyloom
from skyloom import Rice1
from conftest import fitsverify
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
    inside, again, name = ((INSIDE_APPENDING, AGAIN_APPENDING, "appending") if kind == "table"
                           else (INSIDE_EXTENDING, AGAIN_EXTENDING, "extending"))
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
    assert not waiter.is_alive() and waited == [inside]

    # No one waits for it now; the rows stay buffered and every call says so.
    for call in (h.read, lambda: insert(rows_of(2, 0, PER_CALL)), lambda: h[0]):
        assert refused(f, call) == inside
    assert refused(f, lambda: context().__enter__()) == again
    assert refused(f, f.close) == f"cannot close FITS while HDU at index 1 is inside {name}() context; exit the context first"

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
    r = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == INSIDE_APPENDING
