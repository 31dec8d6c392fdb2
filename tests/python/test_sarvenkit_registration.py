"""The XPU device exists only once the library is loaded: PyTorch alone refuses it, and
importing sarvenkit, or tarsio alone, registers it."""

import importlib.util
import os
import subprocess
import sys

import pytest

NOT_LINKED = "PyTorch is not linked with support for xpu devices"


def run(code, **env):
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            env=dict(os.environ, **env), timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines(), result.stderr


PROBE = """
import sys, torch
def probe():
    try:
        return str(torch.zeros(2).to("xpu").device)
    except RuntimeError as e:
        return str(e).splitlines()[0]
print(probe())
import {module}
print(probe())
print("sarvenkit" in sys.modules)
"""


@pytest.mark.parametrize("module", ["sarvenkit", "tarsio"])
def test_the_guard_answers_for_xpu_only_after_the_library_is_loaded(module):
    if importlib.util.find_spec(module) is None:
        pytest.skip(f"{module} is not built")
    (before, after, sarvenkit_imported), _ = run(PROBE.format(module=module))
    assert before == NOT_LINKED
    assert after == "xpu:0"
    assert sarvenkit_imported == str(module == "sarvenkit")


@pytest.mark.parametrize("value, count, warning", [("3", 3, False), ("many", 1, True), ("0", 1, True)])
def test_device_count_is_read_from_the_environment(value, count, warning):
    code = ("import sarvenkit, torch; n = sarvenkit.device_count(); print(n); "
            "print(torch.ones(1, device=f'xpu:{n - 1}').device)")
    out, err = run(code, SARVENKIT_DEVICE_COUNT=value)
    assert out == [str(count), f"xpu:{count - 1}"]
    assert (f"SARVENKIT_DEVICE_COUNT={value} is not a whole number" in err) == warning
