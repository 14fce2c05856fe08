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
