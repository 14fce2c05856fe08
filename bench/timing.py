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


def baseline_arguments(doc):
    """The options of a script that times itself beside another build of
    skyloom: --baseline DIR (a package folder) and the hidden --child ARG
    under which the script reruns itself in that build."""
    import argparse
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--baseline", help="package folder of another skyloom build to time beside this one")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    return ap.parse_args()


def in_baseline(script, baseline, child_arg):
    """What `script --child child_arg` prints (JSON) when run in a child
    interpreter that imports skyloom from the package folder `baseline`."""
    import json
    import os
    import subprocess
    import sys
    env = dict(os.environ, PYTHONPATH=os.path.abspath(baseline))
    out = subprocess.run([sys.executable, os.path.abspath(script), "--child", child_arg], env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)
