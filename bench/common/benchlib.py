"""Timing, the read-bandwidth baseline and CSV output shared by the Python benchmarks.

A benchmark puts bench/common on its path first:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
"""

import csv
import os
import statistics
import time

import torch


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
    """GB/s of summing a buffer far larger than the caches, on every core."""
    threads = torch.get_num_threads()
    torch.set_num_threads(os.cpu_count() or 1)
    try:
        x = torch.ones((64 if quick else 256) << 20, dtype=torch.float32)
        return x.numel() * 4 / median_seconds(x.sum, 3 if quick else 7) / 1e9
    finally:
        torch.set_num_threads(threads)


def append_csv(path, rows):
    """Appends rows (suite, case, metric, value, unit, baseline, baseline_value, ratio,
    goal) to the CSV file at path; a missing path writes nothing."""
    if not path:
        return
    with open(path, "a", newline="") as f:
        csv.writer(f).writerows(rows)
