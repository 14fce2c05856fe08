"""The fuzzer's harness (fuzz/fuzz_readers.py): a run that proved nothing fails.

The fuzzer's children run its file with the parent's environment, so they
find skyloom on PYTHONPATH first: a stub package there stands for a broken
build, whatever is installed.
"""
import os
import pathlib
import re
import sys

import pytest

from conftest import run_process

FUZZER = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "fuzz_readers.py"
MODES = pytest.mark.parametrize("mode", [[], ["--mutating"]], ids=["read", "editing"])


def fuzz(cwd, *args, env=None):
    return run_process([sys.executable, str(FUZZER), "--seed", "1", "--case-timeout", "120", *args],
                       capture_output=True, text=True, env=env, cwd=cwd, timeout=900)


def stub_env(tmp_path, body):
    """The environment with PYTHONPATH on a skyloom package whose import runs `body`."""
    pkg = tmp_path / "stub" / "skyloom"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text(body)
    return dict(os.environ, PYTHONPATH=str(pkg.parent))


def reason(run):
    lines = run.stderr.strip().splitlines()
    return lines[-1] if lines else ""


@MODES
def test_a_run_whose_children_cannot_import_skyloom_fails_and_says_so_once(tmp_path, mode):
    env = stub_env(tmp_path, 'raise ImportError("built without its engine")\n')
    run = fuzz(tmp_path, "--iterations", "6", "--workers", "3", "--seconds", "600", *mode, env=env)
    assert run.returncode == 2, run.stdout + run.stderr
    assert reason(run) == "fuzz_readers.py: the children cannot import skyloom (ImportError: built without its engine)"
    assert "ran 0 cases" in run.stdout  # the summary line stays
    assert (run.stdout + run.stderr).count("built without its engine") == 1  # not once per child


@pytest.mark.parametrize("args, why", [
    (["--seconds", "0"], "no case ran within --seconds 0"),
    (["--iterations", "0"], "no case ran: --iterations asks for none"),
])
def test_a_run_that_ran_no_case_fails(tmp_path, args, why):
    run = fuzz(tmp_path, "--iterations", "4", "--seconds", "600", *args)
    assert run.returncode == 2, run.stdout + run.stderr
    assert reason(run) == f"fuzz_readers.py: {why}"


@pytest.mark.parametrize("workers", ["0", "-1"])
def test_fewer_than_one_worker_is_refused(tmp_path, workers):
    run = fuzz(tmp_path, "--iterations", "4", "--seconds", "600", "--workers", workers)
    assert run.returncode == 2, run.stdout + run.stderr
    assert reason(run) == f"fuzz_readers.py: error: argument --workers: must be at least 1, not {workers}"
    assert run.stdout == ""


def test_a_run_whose_every_child_dies_before_its_first_case_fails(tmp_path):
    env = stub_env(tmp_path, 'raise RuntimeError("engine failed to load")\n')
    run = fuzz(tmp_path, "--iterations", "4", "--workers", "2", "--seconds", "600", env=env)
    assert run.returncode == 2, run.stdout + run.stderr
    assert reason(run).startswith("fuzz_readers.py: no case ran: every child stopped before its first case (rc=1: ")
    assert reason(run).endswith("RuntimeError: engine failed to load)")


@MODES
def test_a_small_run_runs_its_cases_and_passes(tmp_path, mode):
    run = fuzz(tmp_path, "--iterations", "2", "--workers", "1", "--seconds", "600", *mode)
    assert run.returncode == 0, run.stdout + run.stderr
    assert re.search(r"^seed 1: ran 2 cases in \d+s, 2 clean, 0 findings in 0 groups$", run.stdout, re.M), run.stdout
    assert "fuzz_readers.py:" not in run.stderr
