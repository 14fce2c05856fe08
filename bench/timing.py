"""Timing shared by the benchmarks."""
import gc
import time


def best_of(fn, repeat=5):
    """Shortest wall time of `repeat` calls of fn, in seconds. Garbage is
    collected before each call and the call's result is dropped outside the
    timed span, so neither lands in another call's time."""
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
        del out
    return best


def beside_baseline(doc, script, build, ours, report):
    """The main program of a script that times itself beside another build
    of skyloom. `build(path)` makes the file the timings run on and
    `ours(path)` times this build on it (a dict that JSON holds); with
    --baseline DIR (a package folder) the script reruns itself, under the
    hidden --child PATH, in a child interpreter importing skyloom from DIR,
    which builds and times a file of its own. `report(path, mine, base)`
    then prints them (base None without --baseline), with `path` made anew
    for a peer to read."""
    import argparse
    import json
    import os
    import subprocess
    import sys
    import tempfile
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--baseline", help="package folder of another skyloom build to time beside this one")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        build(args.child)
        print(json.dumps(ours(args.child)))
        return
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.fits")
        build(path)
        mine = ours(path)
        base = None
        if args.baseline:
            env = dict(os.environ, PYTHONPATH=os.path.abspath(args.baseline))
            out = subprocess.run([sys.executable, os.path.abspath(script), "--child", os.path.join(tmp, "base.fits")],
                                 env=env, capture_output=True, text=True, check=True)
            base = json.loads(out.stdout)
        build(path)
        report(path, mine, base)
