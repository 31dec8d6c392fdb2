"""Timing, the read-bandwidth baseline, PyTorch's thread counts and CSV output shared by
the Python benchmarks.

A benchmark puts bench/common on its path first:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
"""

import contextlib
import csv
import os
import statistics
import subprocess
import time

import torch

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The environment variable through which bench/run hands every benchmark the read
# bandwidth it measured at its start (bench/common/bench_support.hpp reads it too).
READ_BANDWIDTH_VARIABLE = "TARSIO_BENCH_READ_GBS"
READ_BANDWIDTH_PROGRAM = os.path.join(ROOT, "build", "bench", "common", "read_bandwidth")
# PyTorch's own choice, before any benchmark changes it.
DEFAULT_TORCH_THREADS = torch.get_num_threads()


def median_seconds(fn, repeats, settle=0.0):
    """Median time of one call of fn over `repeats` calls, after one warm-up call. With
    `settle`, first sleep that long, so that threads still spinning from earlier work
    (PyTorch's or the device's) have gone idle."""
    if settle:
        time.sleep(settle)
    fn()
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def interleaved_best_seconds(fns, repeats, settle=0.0, burst=5):
    """{name: seconds}: the best time of one call of each fn in fns ({name: (fn, threads)},
    threads None for the device), over `repeats` rounds that run each in turn (on
    PyTorch's `threads` threads), so that every figure sees the same moments of a busy
    machine. A fn's turn is one call to warm up, then `burst` timed calls. With `settle`,
    a turn first sleeps that long, so that threads still spinning from the turn before
    (PyTorch's, the BLAS's or the device's) have gone idle."""
    best = {}
    for _ in range(repeats):
        for name, (fn, threads) in fns.items():
            with torch_threads(threads or torch.get_num_threads()):
                if settle:
                    time.sleep(settle)
                fn()
                for _ in range(burst):
                    start = time.perf_counter()
                    fn()
                    seconds = time.perf_counter() - start
                    best[name] = min(best.get(name, seconds), seconds)
    return best


def per_call_us(fn, calls, repeats, before_each=None):
    """Median over `repeats` runs of the mean time in µs of one call in a run of `calls`;
    `before_each` (say, draining the device) runs before every run, outside the timing."""
    fn()
    runs = []
    for _ in range(repeats):
        if before_each:
            before_each()
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        runs.append((time.perf_counter() - start) / calls * 1e6)
    return statistics.median(runs)


def read_bandwidth(quick=False):
    """The machine's read bandwidth in GB/s: the figure bench/run measured for this run, or
    else a measurement now by bench/common/read_bandwidth (wide vector loads on one thread
    per core, of a buffer far larger than the caches, best of several passes)."""
    shared = os.environ.get(READ_BANDWIDTH_VARIABLE)
    if shared and float(shared) > 0:
        return float(shared)
    return measure_read_bandwidth(quick)


def measure_read_bandwidth(quick=False):
    """A new measurement of the read bandwidth by bench/common/read_bandwidth, in GB/s."""
    if not os.access(READ_BANDWIDTH_PROGRAM, os.X_OK):
        raise SystemExit(f"{READ_BANDWIDTH_PROGRAM} is missing: build the project first (scripts/build)")
    out = subprocess.run([READ_BANDWIDTH_PROGRAM] + (["--quick"] if quick else []), check=True,
                         capture_output=True, text=True).stdout
    return float(out.split()[-1])


def torch_thread_counts():
    """The thread counts PyTorch is measured at: its default and one thread per core (one
    count when they agree). Its default is often below the core count, which makes it
    slower than what a user who sets the thread count gets."""
    cores = os.cpu_count() or 1
    return [DEFAULT_TORCH_THREADS] if DEFAULT_TORCH_THREADS == cores else [DEFAULT_TORCH_THREADS, cores]


@contextlib.contextmanager
def torch_threads(n):
    """PyTorch runs on n threads inside the block."""
    before = torch.get_num_threads()
    torch.set_num_threads(n)
    try:
        yield
    finally:
        torch.set_num_threads(before)


def per_thread_count(measure):
    """{threads: measure()} with PyTorch on each of torch_thread_counts()."""
    result = {}
    for n in torch_thread_counts():
        with torch_threads(n):
            result[n] = measure()
    return result


def best_time(times):
    """(threads, seconds) of the fastest entry of {threads: seconds}."""
    return min(times.items(), key=lambda item: item[1])


def append_csv(path, rows):
    """Appends rows (suite, case, metric, value, unit, baseline, baseline_value, ratio,
    goal) to the CSV file at path; a missing path writes nothing."""
    if not path:
        return
    with open(path, "a", newline="") as f:
        csv.writer(f).writerows(rows)
