"""Header reads and edits at growing header sizes, against a peer.

Cases, each measured for skyloom and for astropy in the same run:
  - one lookup (header[key]) over 100 keys, 50 passes, on headers of 100,
    1000 and 4000 cards (time per lookup);
  - open a file, read 1000 keys, close;
  - open a file whose only HDU has a 16x16 data unit and nothing after it,
    set 1000 new keys one by one, close (the peer writes on close);
  - the same 1000 keys through one `with header.edit():` block.

Run with a built skyloom on sys.path and astropy importable (install it
only in a throwaway benchmark environment), e.g.
    PYTHONPATH=build/dev-NAME/pkg python3 bench/bench_header.py
BENCH_DIR chooses where the temporary files live.
Goals: a lookup under 2 us at every size and at least 10x faster than the
peer's on 4000 cards, flat from 100 to 4000 cards; edit() of 1000 keys at
least 5x faster than the peer's set-and-close; one-by-one sets within 2x of
the peer's set-and-close.
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from conftest import header_bytes, pad_data  # noqa: E402

import skyloom  # noqa: E402
from timing import best_of  # noqa: E402

PRIMARY = ["SIMPLE  =                    T", "BITPIX  =                    8",
           "NAXIS   =                    2", "NAXIS1  =                   16",
           "NAXIS2  =                   16", "EXTEND  =                    T"]


ROUNDS = 50  # passes over the 100 lookup keys per timed call


def write_file(path, ncards):
    """A primary HDU of `ncards` header cards (END included) and a 16x16
    byte image."""
    extra = [f"KEY{i:05d}= {i:>20} / card {i}" for i in range(ncards - len(PRIMARY) - 1)]
    with open(path, "wb") as fh:
        fh.write(header_bytes(PRIMARY + extra) + pad_data(bytes(range(256))))
    return [f"KEY{i:05d}" for i in range(len(extra))]


def lookup_keys(keys, n=100):
    step = max(1, len(keys) // n)
    return (keys[::step] * n)[:n]


def report(name, ours, theirs, unit=1e3, suffix="ms", goal=""):
    ratio = theirs / ours if ours else float("inf")
    print(f"{name:<44} skyloom {ours * unit:9.3f} {suffix}  astropy {theirs * unit:9.3f} {suffix}  "
          f"skyloom {ratio:6.1f}x faster {goal}")


def main():
    from astropy.io import fits as peer

    base = os.environ.get("BENCH_DIR") or None
    with tempfile.TemporaryDirectory(dir=base) as tmp:
        for ncards in (100, 1000, 4000):
            path = os.path.join(tmp, f"h{ncards}.fits")
            keys = lookup_keys(write_file(path, ncards))
            ours_h = skyloom.FITS(path)[0].header
            theirs_h = peer.open(path)[0].header

            def ours():
                for _ in range(ROUNDS):
                    for k in keys:
                        ours_h[k]

            def theirs():
                for _ in range(ROUNDS):
                    for k in keys:
                        theirs_h[k]
            per = ROUNDS * len(keys)
            report(f"lookup, {ncards} cards (per lookup)", best_of(ours) / per,
                   best_of(theirs) / per, unit=1e6, suffix="us",
                   goal="(goal: < 2 us; >= 10x at 4000)" if ncards == 4000 else "(goal: < 2 us)")

        path = os.path.join(tmp, "get.fits")
        keys = write_file(path, 1001)[:1000]

        def ours_get():
            f = skyloom.FITS(path)
            h = f[0].header
            for k in keys:
                h[k]
            f.close()

        def theirs_get():
            with peer.open(path) as hl:
                h = hl[0].header
                for k in keys:
                    h[k]
        report("open, get 1000 keys, close", best_of(ours_get), best_of(theirs_get))

        new_keys = [f"NEW{i:05d}" for i in range(1000)]
        small = os.path.join(tmp, "small.fits")
        write_file(small, len(PRIMARY) + 1)
        with open(small, "rb") as fh:
            pristine = fh.read()

        def fresh():
            with open(small, "wb") as fh:
                fh.write(pristine)

        def ours_set():
            f = skyloom.FITS(small, "r+")
            h = f[0].header
            for i, k in enumerate(new_keys):
                h[k] = i
            f.close()

        def ours_edit():
            f = skyloom.FITS(small, "r+")
            with f[0].header.edit() as e:
                for i, k in enumerate(new_keys):
                    e[k] = i
            f.close()

        def theirs_set():
            with peer.open(small, mode="update") as hl:
                h = hl[0].header
                for i, k in enumerate(new_keys):
                    h[k] = i

        def timed(fn):
            def run():
                fresh()
                fn()
            return best_of(run, repeat=3)
        peer_set = timed(theirs_set)
        report("open, set 1000 new keys one by one, close", timed(ours_set), peer_set, goal="(goal: >= 0.5x)")
        report("open, edit() of 1000 new keys, close", timed(ours_edit), peer_set,
               goal="(goal: >= 5x against the peer's sets)")


if __name__ == "__main__":
    main()
