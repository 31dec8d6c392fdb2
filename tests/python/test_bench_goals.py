"""How the benchmarks judge their goals (bench/common/goals.py): a figure worse than its
goal is never reported as met, whether it is a time (less is better) or a rate or
bandwidth (more is better); the programs' printouts and bench/run's summary judge alike;
and the processes that make a machine busy end with the block that started them."""

import csv
import importlib.machinery
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "common"))
sys.path.insert(0, os.path.join(ROOT, "bench", "linear"))

import benchlib  # noqa: E402
import goals  # noqa: E402


def bench_run_module():
    loader = importlib.machinery.SourceFileLoader("bench_run", os.path.join(ROOT, "bench", "run"))
    module = type(sys)("bench_run")
    module.__file__ = loader.path
    loader.exec_module(module)
    return module


# (value, unit, baseline value or None, goal, verdict)
JUDGED = [
    # Times: the ratio is baseline / value, so a slower figure has a ratio below 1.
    (120.0, "us", 100.0, "ratio>1", "MISSED"),     # slower than the baseline
    (80.0, "us", 100.0, "ratio>1", "met"),
    (100.0, "us", 100.0, "ratio>1", "MISSED"),     # as fast is not faster
    (100.0, "us", 150.0, "ratio>=1.5", "met"),     # exactly 1.5x as fast
    (101.0, "us", 150.0, "ratio>=1.5", "MISSED"),
    (2.0, "ms", 1.0, "ratio>=0.5", "met"),         # within 2x
    (2.1, "ms", 1.0, "ratio>=0.5", "MISSED"),
    (0.5, "s", 0.2, "ratio>=0.5", "MISSED"),
    (49.0, "ns", None, "value<50", "met"),          # a bound on the figure itself
    (50.0, "ns", None, "value<50", "MISSED"),
    (20.0, "us", None, "value<=20", "met"),
    # Bandwidths and rates: the ratio is value / baseline.
    (70.0, "GB/s", 100.0, "ratio>=0.7", "met"),
    (69.9, "GB/s", 100.0, "ratio>=0.7", "MISSED"),
    (30.0, "tokens/s", 15.0, "ratio>=2", "met"),
    (29.0, "tokens/s", 15.0, "ratio>=2", "MISSED"),
    (16.0, "tokens/s", 15.0, "ratio>1", "met"),
    (14.0, "tokens/s", 15.0, "ratio>1", "MISSED"),
    # Goals that cannot be judged are never a success.
    (10.0, "GB/s", None, "ratio>=0.7", "?"),       # no baseline, so no ratio
    (10.0, "us", 20.0, "faster", "?"),
    (10.0, "us", 20.0, "", ""),
]


@pytest.mark.parametrize("value, unit, baseline, goal, expected", JUDGED)
def test_a_figure_is_judged_against_its_goal(value, unit, baseline, goal, expected):
    row = goals.make_row("suite", "case", "metric", value, unit, "baseline" if baseline else "", baseline, goal)
    assert goals.verdict(row) == expected
    assert goals.goal_met(row) is {"met": True, "MISSED": False}.get(expected)


@pytest.mark.parametrize("value, unit, baseline, goal, expected", JUDGED)
def test_the_csv_and_bench_run_summary_judge_as_the_program_printed(tmp_path, value, unit, baseline, goal,
                                                                    expected):
    row = goals.make_row("suite", "case", "metric", value, unit, "baseline" if baseline else "", baseline, goal)
    path = tmp_path / "bench.csv"
    path.write_text(",".join(goals.HEADER) + "\n")
    benchlib.append_rows(str(path), [row])
    with open(path, newline="") as f:
        (read_back,) = list(csv.DictReader(f))
    assert goals.verdict(read_back) == expected
    if goal:
        summary = bench_run_module().summary([read_back], [], [])
        assert summary.splitlines()[0] == f"goals: {1 if expected == 'met' else 0} of 1 met"
        assert summary.splitlines()[1].split()[0] == expected


def test_bench_run_reports_the_verdicts_its_best_read_bandwidth_changes(tmp_path):
    run = bench_run_module()
    path = tmp_path / "bench.csv"
    rows = [goals.make_row("gemv", "K=4096", "bandwidth", 70.0, "GB/s", "read bandwidth", 90.0, "ratio>=0.7"),
            goals.make_row("gemv", "K=11008", "bandwidth", 90.0, "GB/s", "read bandwidth", 90.0, "ratio>=0.7")]
    path.write_text(",".join(goals.HEADER) + "\n")
    benchlib.append_rows(str(path), rows)
    changed = run.settle_read_bandwidth(str(path), [(90.0, "read: 90"), (110.0, "read: 110")])
    with open(path, newline="") as f:
        settled = list(csv.DictReader(f))
    assert settled[0]["suite"] == "machine" and float(settled[0]["value"]) == 110.0
    assert [goals.verdict(r) for r in settled[1:]] == ["MISSED", "met"]
    assert [(r["case"], before) for r, before in changed] == [("K=4096", "met")]
    summary = run.summary(settled, changed, ["bench_x"])
    assert summary.splitlines()[0] == "goals: 1 of 2 met; 1 benchmark(s) FAILED"
    assert "met -> MISSED: gemv K=4096 bandwidth" in summary
    assert "FAILED bench_x" in summary


@pytest.mark.parametrize("forward_us, bf16_us, verdict", [(120.0, 100.0, "MISSED"), (80.0, 100.0, "met")])
def test_bench_forward_prints_the_verdict_of_its_rows(forward_us, bf16_us, verdict):
    import bench_forward

    timings = {"forward": forward_us * 1e-6, "bfloat16": {4: bf16_us * 1e-6, 8: 2 * bf16_us * 1e-6},
               "float32": {4: 3 * bf16_us * 1e-6, 8: 4 * bf16_us * 1e-6}}
    weight_bytes = 4096 * 4096 * 2
    rows = bench_forward.case_rows(4096, 4096, 1, timings, weight_bytes, 100.0, None)
    assert goals.verdict(rows[0]) == verdict
    assert f"vs bf16 ratio>1 {verdict}" in bench_forward.case_line(rows, [4, 8])
    read = 4096 * 4096 * 2 / (forward_us * 1e-6) / 1e9 / 100.0
    assert f"vs read ratio>=0.7 {'met' if read >= 0.7 else 'MISSED'}" in bench_forward.case_line(rows, [4, 8])


def alive(pid):
    """Whether `pid` runs (a zombie that nobody reaped has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_gone(pids, seconds=20.0):
    deadline = time.monotonic() + seconds
    while any(alive(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    return [p for p in pids if alive(p)]


def test_busy_processes_end_when_the_block_raises():
    with pytest.raises(RuntimeError):
        with benchlib.cpu_hogs(2, settle=0.0) as pids:
            assert len(pids) == 2 and all(alive(p) for p in pids)
            raise RuntimeError("a benchmark failed")
    assert [p for p in pids if alive(p)] == []


HOLDER = textwrap.dedent("""
    import sys, time
    sys.path.insert(0, sys.argv[1])
    import benchlib
    with benchlib.cpu_hogs(2, settle=0.0) as pids:
        print(" ".join(map(str, pids)), flush=True)
        time.sleep(120)
""")


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGKILL])
def test_busy_processes_end_when_the_benchmark_is_stopped(signum):
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, os.path.join(ROOT, "bench", "common")],
                              stdout=subprocess.PIPE, text=True)
    try:
        pids = [int(p) for p in holder.stdout.readline().split()]
        assert len(pids) == 2
        holder.send_signal(signum)
        assert holder.wait(timeout=60) != 0
        # After SIGKILL nobody stops them: they notice that their parent is gone.
        assert wait_gone(pids) == []
    finally:
        holder.kill()
        holder.wait()
