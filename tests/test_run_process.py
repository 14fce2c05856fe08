"""The suite's way to run a child with a time limit (conftest.run_process)
ends every process the child started, so that a hung grandchild never
outlives the test that made it."""
import os
import subprocess
import time

import pytest

from conftest import run_process


def ended(pid, wait=10.0):
    """True once process `pid` has ended. A zombie has: where the process
    that inherits orphans reaps nothing, it stays one for good."""
    deadline = time.monotonic() + wait
    while True:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            return True
        if state in ("Z", "X"):
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)


@pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="needs /proc")
@pytest.mark.parametrize("script, limit_passes", [
    # The child waits for its grandchild: the time limit ends both.
    ("sleep 600 & echo $! > grandchild; wait", True),
    # The child ends at once and leaves its grandchild running (holding none
    # of the child's pipes, so nothing waits for it).
    ("sleep 600 >/dev/null 2>&1 & echo $! > grandchild", False),
], ids=["past the time limit", "after the child ended"])
def test_no_grandchild_outlives_the_run(tmp_path, script, limit_passes):
    def run():
        return run_process(["sh", "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=3)

    if limit_passes:
        with pytest.raises(subprocess.TimeoutExpired):
            run()
    else:
        assert run().returncode == 0
    assert ended(int((tmp_path / "grandchild").read_text()))
