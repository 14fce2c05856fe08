"""Binary-table column edits in place: a float64 column inserted into the
middle of a 2,000,000-row table of mixed columns (int32, float64, 16A,
int16, float32, so that every row is laid out anew) that is followed by an
image HDU, and deleted again, each run opening the file for update, editing
and closing, against astropy doing the same edit and writing the file (read
the table, build the new column set, write the HDU list) in the same run.

astropy runs in a child process, without this run's PYTHONPATH (install it
only in a throwaway environment such as the .venv-bench of scripts/bench;
never as a project dependency): --peer-python PATH, default
$SKYLOOM_BENCH_PEER_PYTHON or this interpreter; where the peer cannot import
astropy its column is skipped.

Peak memory growth of one edit is measured in a fresh child process per
measurement, at two table sizes, for the insert and for the delete apart:
the file is built by another child first, the measuring child builds the
column's data, restarts its peak (VmHWM) and takes its resident size, edits,
and reports the peak above that size.

After every timed or measured edit the file is read back: the column is
present (or absent) where expected, spot rows of every column hold their
values, the image after the table is intact, so no figure is a no-op.

Goals: at least 2x faster than astropy; peak memory growth at most the new
column's data plus 16 MiB, whatever the table size.

Run with a built skyloom on sys.path:
    PYTHONPATH=build/dev-NAME/pkg python3 bench/bench_table_edit.py [--peer-python PATH]
"""
import gc
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

ROWS = 2_000_000
MEMORY_ROWS = (500_000, 2_000_000)
POSITION = 2  # the new column goes between "flux" and "name"
NAMES = ["id", "flux", "name", "flag", "mag"]
DTYPE = np.dtype([("id", "i4"), ("flux", "f8"), ("name", "S16"), ("flag", "i2"), ("mag", "f4")])
NEW = "new"
MIB = 1 << 20


def table(n):
    """Rows whose every value follows from the row number (see expected_row)."""
    a = np.empty(n, DTYPE)
    r = np.arange(n)
    a["id"] = r
    a["flux"] = r * 1.5
    text = np.full((n, 16), ord(" "), np.uint8)
    text[:, :3] = np.frombuffer(b"row", np.uint8)
    for k in range(12):
        text[:, 14 - k] = ord("0") + (r // 10 ** k) % 10
    a["name"] = text.view("S16").reshape(n)
    a["flag"] = r % 30000 - 15000
    a["mag"] = r * 0.25
    return a


def new_column(n):
    return np.arange(n) * 0.5 + 0.25


def expected_row(r):
    return {"id": r, "flux": r * 1.5, "name": f"row{r:012d}", "flag": r % 30000 - 15000,
            "mag": float(np.float32(r * 0.25)), NEW: r * 0.5 + 0.25}


def image():
    return np.arange(256 * 256, dtype="i4").reshape(256, 256)


def spot_rows(n):
    return [0, 1, n // 2 + 1, n - 1]


def names_after(present):
    return NAMES[:POSITION] + [NEW] + NAMES[POSITION:] if present else list(NAMES)


# --- skyloom side -----------------------------------------------------------

def make_file(path, n, with_new):
    import skyloom
    with skyloom.FITS(path, "w+") as f:
        f.write_table(table(n))
        f.write_image(image())
        if with_new:
            f[1].insert_column(NEW, new_column(n), position=POSITION)


def check_file(path, n, present):
    """The edit happened: the column where expected (or gone), spot values of
    every column, the image after the table unchanged."""
    import skyloom
    with skyloom.FITS(path) as f:
        t = f[1]
        assert [c.lower() for c in t.colnames] == names_after(present), (path, t.colnames)
        assert len(t) == n
        for r in spot_rows(n):
            got = t.read(rows=slice(r, r + 1))
            want = expected_row(r)
            for name in t.colnames:
                v = got[name][0]
                v = v.decode() if isinstance(v, bytes) else v
                v = v.rstrip() if isinstance(v, str) else v
                assert v == want[name.lower()], (path, r, name, v, want[name.lower()])
        assert np.array_equal(f[2].read(), image())


def edit(path, op, col=None):
    import skyloom
    with skyloom.FITS(path, "r+") as f:
        if op == "insert":
            f[1].insert_column(NEW, col, position=POSITION)
        else:
            f[1].delete_column(NEW)


def time_ours(path, n, repeat):
    """Best insert and best delete of `repeat` rounds, each round inserting
    into the file without the column and deleting from the file with it."""
    col = new_column(n)
    best = {"insert": float("inf"), "delete": float("inf")}
    for _ in range(repeat):
        for op in ("insert", "delete"):
            gc.collect()
            t = time.perf_counter()
            edit(path, op, col)
            best[op] = min(best[op], time.perf_counter() - t)
            check_file(path, n, present=op == "insert")
    return best


# --- memory, one fresh child per measurement ---------------------------------

def status_mib(key):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(key):
                return int(line.split()[1]) / 1024
    raise RuntimeError(f"{key} not in /proc/self/status")


def measure_peak(op, path, n):
    """In a fresh process: the peak resident growth of one edit, in MiB."""
    import skyloom
    col = new_column(n) if op == "insert" else None
    with skyloom.FITS(path) as f:  # first use of the module's paths outside the measured span
        f[1].colnames
    gc.collect()
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")  # restart the peak (VmHWM) from the current size
    before = status_mib("VmRSS:")
    edit(path, op, col)
    grown = status_mib("VmHWM:") - before
    check_file(path, n, present=op == "insert")
    return grown


def child(args, env=None):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), *map(str, args)], capture_output=True,
                         text=True, env=env)
    if out.returncode != 0:
        raise RuntimeError(f"child {args} failed:\n{out.stderr}")
    return out.stdout


def peak_growth(tmp, op, n):
    path = os.path.join(tmp, f"mem-{op}-{n}.fits")
    child(["--make", path, n, int(op == "delete")])
    grown = float(child(["--peak", op, path, n]))
    os.remove(path)
    return grown


# --- astropy, in a child process of its own environment ----------------------

def peer_edit(fits, src, dst, op, col):
    with fits.open(src) as hl:
        cols = list(hl[1].columns)
        if op == "insert":
            cols.insert(POSITION, fits.Column(name=NEW, format="D", array=col))
        else:
            cols = [c for c in cols if c.name != NEW]
        tab = fits.BinTableHDU.from_columns(fits.ColDefs(cols))
        fits.HDUList([hl[0], tab, hl[2]]).writeto(dst, overwrite=True)


def peer_check(fits, path, n, present):
    with fits.open(path) as hl:
        d = hl[1].data
        assert [c.lower() for c in d.names] == names_after(present), d.names
        for r in spot_rows(n):
            want = expected_row(r)
            for name in d.names:
                v = d[name][r]
                v = v.decode() if isinstance(v, bytes) else v
                v = v.rstrip() if isinstance(v, str) else v
                assert v == want[name.lower()], (path, r, name, v)


def time_peer(plain, tmp, n, repeat):
    """astropy: the table without the column read and written with it, then
    that file read and written without it."""
    from astropy.io import fits
    col = new_column(n)
    with_new, without = os.path.join(tmp, "peer-with.fits"), os.path.join(tmp, "peer-without.fits")
    best = {"insert": float("inf"), "delete": float("inf")}
    for _ in range(repeat):
        for op, src, dst in (("insert", plain, with_new), ("delete", with_new, without)):
            gc.collect()
            t = time.perf_counter()
            peer_edit(fits, src, dst, op, col)
            best[op] = min(best[op], time.perf_counter() - t)
            peer_check(fits, dst, n, present=op == "insert")
    return {"best": best, "files": {"insert": with_new, "delete": without}}


def peer_python(argv):
    if "--peer-python" in argv:
        return argv[argv.index("--peer-python") + 1]
    return os.environ.get("SKYLOOM_BENCH_PEER_PYTHON", sys.executable)


def run_peer(python, plain, tmp, n, repeat):
    if not os.path.exists(python):
        return None, f"{python} not found"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}  # astropy's own environment, no skyloom
    out = subprocess.run([python, os.path.abspath(__file__), "--time-peer", plain, tmp, str(n), str(repeat)],
                         capture_output=True, text=True, env=env)
    if out.returncode != 0:
        return None, out.stderr.strip().splitlines()[-1] if out.stderr.strip() else "peer failed"
    return json.loads(out.stdout), None


def main():
    argv = sys.argv[1:]
    if argv and argv[0] == "--make":
        make_file(argv[1], int(argv[2]), argv[3] == "1")
        return
    if argv and argv[0] == "--peak":
        print(measure_peak(argv[1], argv[2], int(argv[3])))
        return
    if argv and argv[0] == "--time-peer":
        print(json.dumps(time_peer(argv[1], argv[2], int(argv[3]), int(argv[4]))))
        return

    print(f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())} on {os.cpu_count()} cores "
          "(other work shares the machine)")
    with tempfile.TemporaryDirectory() as tmp:
        path, plain = os.path.join(tmp, "t.fits"), os.path.join(tmp, "plain.fits")
        make_file(path, ROWS, with_new=False)
        make_file(plain, ROWS, with_new=False)
        check_file(path, ROWS, present=False)
        print(f"table: {ROWS} rows x {DTYPE.itemsize} bytes ({', '.join(NAMES)}), then a 256x256 int32 image; "
              f"new float64 column at position {POSITION}")
        ours = time_ours(path, ROWS, repeat=5)
        peer, why = run_peer(peer_python(argv), plain, tmp, ROWS, repeat=3)
        if peer is not None:
            for op, written in peer["files"].items():  # what astropy wrote, read by skyloom too
                check_file(written, ROWS, present=op == "insert")
        for op in ("insert", "delete"):
            line = f"  skyloom {op}_column (open r+, edit, close): {ours[op] * 1e3:.1f} ms"
            if peer is not None:
                theirs = peer["best"][op]
                line += (f"; astropy (open, from_columns, writeto): {theirs * 1e3:.1f} ms; skyloom is "
                         f"{theirs / ours[op]:.1f}x faster (goal >= 2x)")
            print(line)
        if peer is None:
            print(f"  peer: astropy not run ({why}); column skipped")

        for n in MEMORY_ROWS:
            budget = n * 8 / MIB + 16
            for op in ("insert", "delete"):
                grown = peak_growth(tmp, op, n)
                print(f"  peak memory growth, {op} at {n} rows: {grown:.1f} MiB (goal <= column {n * 8 / MIB:.1f} "
                      f"MiB + 16 = {budget:.1f} MiB){'' if grown <= budget else '  MISSED'}")
    print(f"load average at the end {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
