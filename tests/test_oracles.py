"""The test oracles of conftest (needs, oracle): a test whose oracle is
missing is skipped, whether it is marked or asks inline where its
cross-check begins, and fails instead when SKYLOOM_REQUIRE_ORACLES=1, as CI
sets it, so that no cross-check is dropped there unseen."""
import os
import pathlib
import sys

import pytest

from conftest import run_process

TESTS = pathlib.Path(__file__).resolve().parent

SUITE = """
import shutil
from conftest import needs, oracle

@needs("skyloom-no-such-oracle")
def test_marked():
    pass

def test_asks_inline():
    oracle("skyloom-no-such-oracle")
    raise AssertionError("went on past a missing oracle")

def test_asks_inline_for_one_found():
    assert oracle("sh") == shutil.which("sh")
"""


@pytest.mark.parametrize("require, outcomes, told", [
    (None, ["1 passed", "2 skipped"], "skyloom-no-such-oracle not installed"),
    ("0", ["1 passed", "2 skipped"], "skyloom-no-such-oracle not installed"),
    ("1", ["1 failed", "1 passed", "1 error"], "skyloom-no-such-oracle not found, and SKYLOOM_REQUIRE_ORACLES=1"),
])
def test_a_missing_oracle_skips_unless_every_oracle_is_required(tmp_path, require, outcomes, told):
    (tmp_path / "test_suite.py").write_text(SUITE)
    env = {k: v for k, v in os.environ.items() if k != "SKYLOOM_REQUIRE_ORACLES"}
    if require is not None:
        env["SKYLOOM_REQUIRE_ORACLES"] = require
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(TESTS), env.get("PYTHONPATH")]))
    run = run_process([sys.executable, "-m", "pytest", "-q", "-rA", "-p", "no:cacheprovider", "-p", "conftest",
                       "test_suite.py"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    summary = run.stdout.strip().splitlines()[-1]
    assert all(o in summary for o in outcomes), run.stdout + run.stderr
    assert "went on past a missing oracle" not in run.stdout, run.stdout
    # A failure tells it for each test (under CI again in the summary, which
    # pytest otherwise cuts to the terminal's width); skips from one place
    # are folded into one line.
    assert run.stdout.count(told) >= (2 if require == "1" else 1), run.stdout
