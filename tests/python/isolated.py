"""Running test code in a child interpreter with a time limit, for the tests that could
hang (a deadlock, a forked child waiting for threads it does not have): a hang fails the
test instead of stopping the suite."""

import os
import subprocess
import sys
import textwrap

import pytest


def run_isolated(code, timeout=120, **env):
    """run_isolated() runs `code` in a fresh interpreter with the parent's environment
    plus `env`, and returns the completed process; the test fails if it is still running
    after `timeout` seconds."""
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                              env=dict(os.environ, **env), timeout=timeout)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode() if isinstance(e.stdout, bytes) else e.stdout
        pytest.fail(f"the child did not finish within {timeout} s (a hang); its output so far:\n{out}")
