"""Reads near the machine's limit, against astropy and funpack in one run.

Measured (all files in the page cache):
  - selections of uncompressed int16 images from a file already open,
    skyloom hdu[key] against astropy's memmap slice + copy
    (np.array(data[key])): a 512 x 512 cut-out of a 16384 x 16384 image, the
    same cut-out with an inner step of 2 (512 x 1024 pixels spanned), and of
    a 4096 x 4096 image every other column ([:, ::2]) and a nearly
    full-width band of columns ([:, 100:4000])
  - whole reads of a 4096 x 4096 int16 RICE_1 image (row tiles), a 4096 x 4096
    float32 image quantized by fpack, and a 16384 x 16384 int16 RICE_1 image
    with 256 x 256 tiles: skyloom read() (tile cache cleared before each
    run), astropy, and funpack of the whole file as a process.
Every figure is measured twice: on every core, then pinned to one core
(`taskset -c 0`, a child process of this script). With --baseline DIR the
skyloom figures of another build (DIR holds its `skyloom` package) are
taken in the same run too, for "no slower than before" comparisons.
Goals: the cut-out at least as fast as astropy's; whole compressed reads at
least 5x faster than astropy and 4x faster than funpack on 8 cores, and no
slower than the baseline on one core.

Run: PYTHONPATH=build/dev-NAME/pkg python3 bench/bench_read_throughput.py [--baseline DIR]
[--selections-only] (the last: the uncompressed selections alone, without the compressed files)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, HERE)
from conftest import header_bytes, pad_data  # noqa: E402
from timing import best_of  # noqa: E402

CUT = 512
CUT_AT = (8000, 9000)
R0, C0 = CUT_AT
# label -> (file: "big" 16384^2 or "plain" 4096^2, key, repeats)
SELECTIONS = {
    "cut-out 512^2 of int16 16384^2": ("big", np.s_[R0:R0 + CUT, C0:C0 + CUT], 50),
    "cut-out 512^2 step 2 of 16384^2": ("big", np.s_[R0:R0 + CUT, C0:C0 + 2 * CUT:2], 20),
    "[:, ::2] of int16 4096^2": ("plain", np.s_[:, ::2], 3),
    "[:, 100:4000] of int16 4096^2": ("plain", np.s_[:, 100:4000], 10),
}


def write_plain(path, array):
    bitpix = {np.dtype("int16"): 16, np.dtype("float32"): -32}[array.dtype]
    cards = ["SIMPLE  =                    T", f"BITPIX  = {bitpix:>20}", "NAXIS   =                    2",
             f"NAXIS1  = {array.shape[1]:>20}", f"NAXIS2  = {array.shape[0]:>20}"]
    with open(path, "wb") as fh:
        fh.write(header_bytes(cards))
        fh.write(pad_data(array.astype(array.dtype.newbyteorder(">")).tobytes()))


def make_files(tmp, with_compressed=True):
    rng = np.random.default_rng(1)
    noise = rng.normal(1000, 30, size=(4096, 4096))
    files = {}
    i16, f32 = os.path.join(tmp, "i16.fits"), os.path.join(tmp, "f32.fits")
    write_plain(i16, noise.astype(np.int16))
    write_plain(f32, noise.astype(np.float32))
    files["plain"] = i16
    big = os.path.join(tmp, "big.fits")
    write_plain(big, rng.normal(1000, 30, size=(16384, 16384)).astype(np.int16))
    files["big"] = big
    if not with_compressed:
        return files
    files["int16 4096^2 RICE_1"] = os.path.join(tmp, "i16.fits.fz")
    files["float32 4096^2 quantized"] = os.path.join(tmp, "f32.fits.fz")
    subprocess.run(["fpack", "-r", "-O", files["int16 4096^2 RICE_1"], i16], check=True)
    subprocess.run(["fpack", "-r", "-O", files["float32 4096^2 quantized"], f32], check=True)
    files["int16 16384^2 RICE_1 256^2 tiles"] = os.path.join(tmp, "big.fits.fz")
    subprocess.run(["fpack", "-r", "-t", "256,256", "-O", files["int16 16384^2 RICE_1 256^2 tiles"], big],
                   check=True)
    return files


def compressed(files):
    return {k: v for k, v in files.items() if k not in ("big", "plain")}


def repeats(label):
    return 3 if "16384" in label else 7


def measure_skyloom(files):
    """Seconds per operation, with whatever skyloom is importable."""
    import skyloom
    out = {}
    for label, (which, key, repeat) in SELECTIONS.items():
        with skyloom.FITS(files[which]) as f:
            hdu = f[0]
            out[label] = best_of(lambda: hdu[key], repeat=repeat)
    for label, path in compressed(files).items():
        with skyloom.FITS(path) as f:
            hdu = f[1]

            def run():
                hdu.clear_tile_cache()
                return hdu.read()
            out[label] = best_of(run, repeat=repeats(label))
    return out


def measure_peers(files, tmp):
    out = {}
    try:
        from astropy.io import fits as peer
    except ImportError:
        peer = None
    if peer:
        for label, (which, key, repeat) in SELECTIONS.items():
            with peer.open(files[which], memmap=True) as hl:
                data = hl[0].data
                out[("astropy", label)] = best_of(lambda: np.array(data[key]), repeat=repeat)
    unpacked = os.path.join(tmp, "funpacked.fits")
    for label, path in compressed(files).items():
        if peer:
            def whole():
                with peer.open(path) as hl:
                    return hl[1].data
            out[("astropy", label)] = best_of(whole, repeat=min(3, repeats(label)))

        def unpack():
            if os.path.exists(unpacked):
                os.remove(unpacked)
            subprocess.run(["funpack", "-O", unpacked, path], check=True)
        out[("funpack", label)] = best_of(unpack, repeat=min(3, repeats(label)))
    if os.path.exists(unpacked):
        os.remove(unpacked)
    return out


def skyloom_in_child(files, pythonpath, one_core):
    """measure_skyloom in a child process with `pythonpath` first on the path."""
    cmd = [sys.executable, os.path.abspath(__file__), "--measure", json.dumps(files)]
    if one_core:
        cmd = ["taskset", "-c", "0"] + cmd
    env = dict(os.environ, PYTHONPATH=pythonpath)
    res = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True)
    return json.loads(res.stdout)


def peers_in_child(files, tmp):
    cmd = ["taskset", "-c", "0", sys.executable, os.path.abspath(__file__), "--measure-peers",
           json.dumps(files), tmp]
    res = subprocess.run(cmd, check=True, capture_output=True, text=True)
    return {tuple(k.split("|", 1)): v for k, v in json.loads(res.stdout).items()}


def report(title, ours, peers, baseline):
    print(f"\n== {title}")
    print(f"{'work':34} {'skyloom':>9} {'astropy':>9} {'funpack':>9}  ratios (astropy/skyloom, funpack/skyloom)"
          + ("  [baseline skyloom, baseline/skyloom]" if baseline else ""))
    for label, t in ours.items():
        a = peers.get(("astropy", label), float("nan"))
        fu = peers.get(("funpack", label), float("nan"))
        line = (f"{label:34} {t * 1e3:7.2f}ms {a * 1e3:7.2f}ms {fu * 1e3:7.2f}ms  "
                f"{a / t:5.2f}x, {fu / t:5.2f}x")
        if baseline:
            b = baseline[label]
            line += f"  [{b * 1e3:.2f}ms, {b / t:.2f}x]"
        print(line)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--measure":
        print(json.dumps(measure_skyloom(json.loads(sys.argv[2]))))
        return
    if len(sys.argv) >= 2 and sys.argv[1] == "--measure-peers":
        got = measure_peers(json.loads(sys.argv[2]), sys.argv[3])
        print(json.dumps({"|".join(k): v for k, v in got.items()}))
        return
    args = sys.argv[1:]
    selections_only = "--selections-only" in args
    if selections_only:
        args.remove("--selections-only")
    baseline_dir = None
    if len(args) >= 2 and args[0] == "--baseline":
        baseline_dir = args[1]
    if not (shutil.which("fpack") and shutil.which("funpack")):
        print("fpack/funpack not found; cannot make the files")
        return
    ours_path = os.pathsep.join(p for p in sys.path if os.path.isdir(os.path.join(p, "skyloom")))
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores (other work shares the machine)")
    with tempfile.TemporaryDirectory() as tmp:
        files = make_files(tmp, with_compressed=not selections_only)
        # Check once that every reader agrees before timing anything.
        import skyloom
        try:
            from astropy.io import fits as peer
        except ImportError:
            peer = None
        if peer:
            for path in compressed(files).values():
                with skyloom.FITS(path) as f, peer.open(path) as hl:
                    assert np.array_equal(f[1].read(), hl[1].data, equal_nan=True), path
            for which, key, _ in SELECTIONS.values():
                with skyloom.FITS(files[which]) as f, peer.open(files[which], memmap=True) as hl:
                    assert np.array_equal(f[0][key], hl[0].data[key]), key
        for one_core in (False, True):
            ours = skyloom_in_child(files, ours_path, one_core)
            peers = peers_in_child(files, tmp) if one_core else measure_peers(files, tmp)
            base = skyloom_in_child(files, baseline_dir, one_core) if baseline_dir else None
            report("one core (taskset -c 0)" if one_core else "every core", ours, peers, base)


if __name__ == "__main__":
    main()
