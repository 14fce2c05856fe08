"""Open a 256 MiB FITS file and a 64 MiB .gz from a loopback HTTP server,
against the curl command line in the same run (`curl -o /dev/null`, and
`curl | gunzip` for the .gz). Each open runs in a fresh interpreter, which
reports the time of `FITS(url)` and how far its peak resident memory rose
above where it stood before the call.

Goals: within 1.2x of curl's time; the peak rise at most the file's
(decompressed) size plus 10%.

Run with a built skyloom on sys.path (PYTHONPATH=build/dev-NAME/pkg).
"""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from conftest import header_bytes  # noqa: E402

MIB = 1 << 20
REPEAT = 3

SERVER = r"""
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=sys.argv[1]))
print(srv.server_address[1], flush=True)
srv.serve_forever()
"""

OPEN = r"""
import resource, sys, time
import skyloom

def rss():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * resource.getpagesize()

before = rss()
t = time.perf_counter()
f = skyloom.FITS(sys.argv[1])
elapsed = time.perf_counter() - t
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
assert len(f) == 1
print(elapsed, peak - before)
"""


def fits_file(data_bytes):
    """A primary image of `data_bytes` bytes (BITPIX 8, whole blocks)."""
    header = header_bytes(["SIMPLE  =                    T", "BITPIX  =                    8",
                           "NAXIS   =                    1", f"NAXIS1  = {data_bytes:20d}"])
    return header


def write_plain(path, size):
    data = size - 2880
    rng = np.random.default_rng(1)
    with open(path, "wb") as fh:
        fh.write(fits_file(data))
        for _ in range(data // (16 * MIB)):
            fh.write(rng.integers(0, 256, 16 * MIB, dtype=np.uint8).tobytes())


def write_gz(path, packed_target):
    """A .gz of about `packed_target` bytes: one block in three is random,
    the others a smooth ramp, so the file unpacks to about three times that."""
    data = 3 * packed_target - 2880
    data -= data % 2880
    rng = np.random.default_rng(2)
    ramp = (np.arange(MIB) // 4096 % 256).astype(np.uint8).tobytes()
    with gzip.open(path, "wb", compresslevel=6) as fh:
        fh.write(fits_file(data))
        written = 0
        i = 0
        while written < data:
            n = min(MIB, data - written)
            fh.write(rng.integers(0, 256, n, dtype=np.uint8).tobytes() if i % 3 == 0 else ramp[:n])
            written += n
            i += 1
    return data + 2880


def best_wall(cmd, shell=False):
    best = float("inf")
    for _ in range(REPEAT):
        t = time.perf_counter()
        subprocess.run(cmd, shell=shell, check=True, stdout=subprocess.DEVNULL)
        best = min(best, time.perf_counter() - t)
    return best


def ours(url):
    best, rise = float("inf"), 0
    for _ in range(REPEAT):
        out = subprocess.run([sys.executable, "-c", OPEN, url], check=True, capture_output=True, text=True).stdout
        elapsed, peak_rise = out.split()
        best = min(best, float(elapsed))
        rise = max(rise, int(peak_rise))
    return best, rise


def report(label, theirs, ours_time, rise, size):
    print(f"{label}: skyloom {ours_time * 1e3:.0f} ms, curl {theirs * 1e3:.0f} ms: "
          f"{ours_time / theirs:.2f}x curl's time (goal <= 1.2x); peak memory rise {rise / MIB:.0f} MiB for "
          f"{size / MIB:.0f} MiB = {rise / size:.2f}x the file (goal <= 1.10x)")


def main():
    if shutil.which("curl") is None:
        sys.exit("curl command not found")
    with tempfile.TemporaryDirectory() as tmp:
        write_plain(os.path.join(tmp, "big.fits"), 256 * MIB)
        unpacked = write_gz(os.path.join(tmp, "big.fits.gz"), 64 * MIB)
        packed = os.path.getsize(os.path.join(tmp, "big.fits.gz"))
        server = subprocess.Popen([sys.executable, "-c", SERVER, tmp], stdout=subprocess.PIPE, text=True)
        try:
            base = f"http://127.0.0.1:{server.stdout.readline().strip()}"
            url = f"{base}/big.fits"
            theirs = best_wall(["curl", "-sf", "-o", "/dev/null", url])
            t, rise = ours(url)
            report("256 MiB file", theirs, t, rise, 256 * MIB)

            url = f"{base}/big.fits.gz"
            theirs = best_wall(f"curl -sf '{url}' | gunzip > /dev/null", shell=True)
            t, rise = ours(url)
            report(f"{packed / MIB:.0f} MiB .gz", theirs, t, rise, unpacked)
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main()
