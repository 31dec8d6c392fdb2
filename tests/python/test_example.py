"""The main job: the decode-layer example checks itself, and what a user would run instead,
against a float32 reference, and sets tarsio beside both alternatives."""

import math
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE = os.path.join(ROOT, "examples", "decode_layer.py")
CPU = r"plain PyTorch bfloat16 on the CPU, (\d+) threads"
DEVICE = "plain PyTorch half on the device"


def run_example(*args):
    return subprocess.run([sys.executable, EXAMPLE, *args], capture_output=True, text=True, timeout=600)


def number(pattern, text):
    return float(re.search(pattern, text, re.M).group(1))


@pytest.fixture(scope="module")
def short_decode():
    result = run_example("--tokens", "2", "--cache", "130")
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_every_result_matches_the_reference(short_decode):
    lines = re.findall(r"^  (.+?)\s+([0-9.e+-]+) \(tolerance ([0-9.e+-]+)\) (ok|OUT OF TOLERANCE)$", short_decode, re.M)
    names = [name for name, *_ in lines]
    assert names[0] == "tarsio" and names[-1] == DEVICE
    assert 1 <= sum(1 for n in names if re.fullmatch(CPU, n)) <= 2
    for name, difference, tolerance, verdict in lines:
        assert verdict == "ok" and float(difference) <= float(tolerance), name
    # bfloat16 keeps 3 fewer significand bits than half: twice half's tolerance.
    tolerance = {name: float(t) for name, _, t, _ in lines}
    assert all(math.isclose(t, 2 * tolerance["tarsio"], rel_tol=1e-3) for n, t in tolerance.items()
               if re.fullmatch(CPU, n))
    assert tolerance[DEVICE] == tolerance["tarsio"]


def test_tarsio_is_set_beside_both_alternatives(short_decode):
    out = short_decode
    rate = {m.group(1): float(m.group(2))
            for m in re.finditer(r"^  (tarsio|plain PyTorch .+?)\s+([0-9.]+) \([0-9.]+ ms per step\)$", out, re.M)}
    cpu = {n: r for n, r in rate.items() if re.fullmatch(CPU, n)}
    # PyTorch decodes at its default thread count and at one per core (once when equal).
    assert 1 <= len(cpu) <= 2 and {"tarsio", DEVICE} <= set(rate)
    best = max(cpu, key=cpu.get)
    ratios = re.findall(r"^  tarsio / (.+?): ([0-9.]+)x  goal ratio(>=|>)([0-9.]+) (met|MISSED)$", out, re.M)
    assert [name for name, *_ in ratios] == [f"{best} (best)", DEVICE]
    for (name, ratio, op, bound, verdict), baseline in zip(ratios, (cpu[best], rate[DEVICE])):
        assert math.isclose(float(ratio), rate["tarsio"] / baseline, rel_tol=0.02, abs_tol=0.01)
        met = float(ratio) >= float(bound) if op == ">=" else float(ratio) > float(bound)
        assert verdict == ("met" if met else "MISSED"), name
    assert [(op, bound) for _, _, op, bound, _ in ratios] == [(">=", "2"), (">", "1")]


def test_where_the_time_goes(short_decode):
    out = short_decode
    read = number(r"read bandwidth ([0-9.]+) GB/s \(best of \d+ in this run\)", out)
    ops = re.findall(r"^(q|k|v|attention|o|gate|up|down)\s+([0-9.]+)\s+([0-9.]+)%\s+([0-9.]+)\s+([0-9.]+)$", out,
                     re.M)
    assert [op for op, *_ in ops] == ["q", "k", "v", "attention", "o", "gate", "up", "down"]
    for op, us, share, gbs, of_read in ops:
        assert float(us) > 0
        assert math.isclose(float(of_read), float(gbs) / read, abs_tol=0.011), op
    # q, k, v and o each read a [4096, 4096] half weight once.
    us_q, gbs_q = float(ops[0][1]), float(ops[0][3])
    assert math.isclose(gbs_q, 4096 * 4096 * 2 / us_q / 1e3, rel_tol=0.01, abs_tol=0.01)
    rest = number(r"^rest\s+[-0-9.]+\s+([-0-9.]+)%", out)
    assert math.isclose(sum(float(share) for _, _, share, _, _ in ops) + rest, 100.0, abs_tol=0.5)


def decode_layer_module():
    sys.path.insert(0, os.path.dirname(EXAMPLE))
    try:
        import decode_layer
    finally:
        sys.path.pop(0)
    return decode_layer


@pytest.mark.parametrize("dtype_out_of_tolerance", ["float", "bfloat16"])
def test_difference_out_of_tolerance_fails(monkeypatch, dtype_out_of_tolerance):
    # float: tarsio's result (and the device alternative's); bfloat16: an alternative's
    # alone, which makes the comparison meaningless too.
    decode_layer = decode_layer_module()
    monkeypatch.setitem(decode_layer.TOLERANCE, getattr(decode_layer.torch, dtype_out_of_tolerance), 0.0)
    monkeypatch.setattr(decode_layer, "read_bandwidths", lambda: [])  # not what is tested here
    assert decode_layer.main(["--tokens", "1", "--cache", "3", "--dtype", "float"]) == 1


def test_bad_options_are_refused():
    result = run_example("--batch", "9")
    assert result.returncode == 2
    assert "--batch must be 1 to 8" in result.stderr
