"""The main job: the decode-layer example checks itself against a float32 reference."""

import math
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE = os.path.join(ROOT, "examples", "decode_layer.py")


def run_example(*args):
    return subprocess.run([sys.executable, EXAMPLE, *args], capture_output=True, text=True, timeout=600)


def test_short_decode_matches_the_reference_and_is_set_beside_plain_pytorch():
    result = run_example("--tokens", "2", "--cache", "130")
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    assert "largest difference" in out and "ok" in out
    device = float(re.search(r"^tokens per second: ([0-9.]+)", out, re.M).group(1))
    # PyTorch decodes at its default thread count and at one per core (once when equal).
    rates = [float(r) for r in re.findall(r"([0-9.]+) tokens per second with \d+ threads", out)]
    assert 1 <= len(rates) <= 2
    best = float(re.search(r"; best ([0-9.]+) \(", out).group(1))
    assert best == max(rates)
    ratio = float(re.search(r"^tarsio / plain PyTorch bfloat16: ([0-9.]+)x", out, re.M).group(1))
    assert math.isclose(ratio, device / best, rel_tol=0.02, abs_tol=0.01)
    # The bfloat16 layer is the same computation: it stays near the float32 reference,
    # within twice the tolerance of half (bfloat16 keeps 3 fewer significand bits).
    tolerance = float(re.search(r"\(tolerance ([0-9.e+-]+)\)", out).group(1))
    difference = float(re.search(r"plain PyTorch bfloat16: ([0-9.e+-]+)$", out, re.M).group(1))
    assert difference <= 2 * tolerance


def test_difference_out_of_tolerance_fails(monkeypatch):
    sys.path.insert(0, os.path.dirname(EXAMPLE))
    try:
        import decode_layer
    finally:
        sys.path.pop(0)
    monkeypatch.setitem(decode_layer.TOLERANCE, decode_layer.torch.float, 0.0)
    assert decode_layer.main(["--tokens", "1", "--cache", "3", "--dtype", "float"]) == 1


def test_bad_options_are_refused():
    result = run_example("--batch", "9")
    assert result.returncode == 2
    assert "--batch must be 1 to 8" in result.stderr
