"""The main job: the decode-layer example checks itself against a float32 reference."""

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE = os.path.join(ROOT, "examples", "decode_layer.py")


def run_example(*args):
    return subprocess.run([sys.executable, EXAMPLE, *args], capture_output=True, text=True, timeout=600)


def test_short_decode_matches_the_reference():
    result = run_example("--tokens", "2", "--cache", "130")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "tokens per second" in result.stdout
    assert "largest difference" in result.stdout and "ok" in result.stdout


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
