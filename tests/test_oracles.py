"""The test oracles of conftest (needs, oracle): a test whose oracle is
missing is skipped, and fails instead when SKYLOOM_REQUIRE_ORACLES=1, as CI
sets it, so that no cross-check is dropped there unseen."""
import os
import pathlib
import subprocess
import sys

import pytest

TESTS = pathlib.Path(__file__).resolve().parent

SUITE = """
from conftest import needs, oracle

@needs("skyloom-no-such-oracle")
def test_marked():
    pass

def test_asks_inline():
    assert oracle("skyloom-no-such-oracle") is None
"""


@pytest.mark.parametrize("require, outcomes", [
    (None, ["1 passed", "1 skipped"]),
    ("0", ["1 passed", "1 skipped"]),
    ("1", ["1 failed", "1 error"]),
])
def test_a_missing_oracle_skips_unless_every_oracle_is_required(tmp_path, require, outcomes):
    (tmp_path / "test_suite.py").write_text(SUITE)
    env = {k: v for k, v in os.environ.items() if k != "SKYLOOM_REQUIRE_ORACLES"}
    if require is not None:
        env["SKYLOOM_REQUIRE_ORACLES"] = require
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(TESTS), env.get("PYTHONPATH")]))
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-rA", "-p", "no:cacheprovider", "-p", "conftest",
                          "test_suite.py"], cwd=tmp_path, env=env, capture_output=True, text=True)
    summary = run.stdout.strip().splitlines()[-1]
    assert all(o in summary for o in outcomes), run.stdout + run.stderr
    if require == "1":
        # Told in the failure of each test (and again in the summary, which
        # pytest cuts to the terminal's width except under CI).
        assert run.stdout.count("skyloom-no-such-oracle not found, and SKYLOOM_REQUIRE_ORACLES=1") >= 2, run.stdout
