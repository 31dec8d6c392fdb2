"""Timing, the read-bandwidth baseline, PyTorch's thread counts, a busy machine, and the
printout and CSV output of figures judged against their goals (goals.py), shared by the
Python benchmarks.

A benchmark puts bench/common on its path first:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
"""

import contextlib
import csv
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

import torch

from goals import csv_fields, divided_by_read, make_row, verdict  # noqa: F401  (the benchmarks take some)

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


def best_read_bandwidth(first, quick=False):
    """The read bandwidth to judge a program's figures by once they are measured: for a
    program run alone, the better of `first` (read_bandwidth() at its start) and a new
    measurement now, so that a start on a busy machine does not lower the baseline; under
    bench/run, `first` (bench/run divides by the best of its whole run itself)."""
    if os.environ.get(READ_BANDWIDTH_VARIABLE):
        return first
    return max(first, measure_read_bandwidth(quick))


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


def append_rows(path, rows):
    """Appends rows made by goals.make_row() to the CSV file at path; a missing path writes
    nothing."""
    append_csv(path, [csv_fields(r) for r in rows])


def print_rows(rows, case_width=40):
    """Prints rows made by goals.make_row() as a table, each goal with its verdict."""
    print(f"{'case':<{case_width}} {'metric':<9} {'value':>10} {'unit':<5} {'baseline':<36} {'base':>10} "
          f"{'ratio':>7}  goal")
    for r in rows:
        base = f"{float(r['baseline_value']):>10.2f}" if r["baseline_value"] else f"{'-':>10}"
        ratio = f"{float(r['ratio']):>7.2f}" if r["ratio"] else f"{'-':>7}"
        goal = f"{r['goal']} {verdict(r)}" if r["goal"] else ""
        print(f"{r['case'][:case_width]:<{case_width}} {r['metric'][:9]:<9} {float(r['value']):>10.2f} "
              f"{r['unit']:<5} {r['baseline'][:36]:<36} {base} {ratio}  {goal}")


# A busy loop at normal priority that ends by itself once the process that started it is
# gone (its parent changes), so that even a benchmark killed outright leaves none running.
# It ignores SIGINT: Ctrl-C reaches the whole process group, and the benchmark, not the
# hogs, decides when they stop.
_HOG = """
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_IGN)
parent = int(sys.argv[1])
while os.getppid() == parent:
    for _ in range(100000):
        pass
"""


@contextlib.contextmanager
def cpu_hogs(count, settle=0.3):
    """Inside the block, `count` processes each keep a core busy (a busy machine, as other
    users make it); it yields their process ids. They are stopped and reaped when the block
    ends, however it ends: normally, by an exception, by Ctrl-C, or by SIGTERM, which
    raises SystemExit inside the block (when the block runs in the main thread; a SIGTERM
    during the clean-up waits for its end). `settle` seconds pass after they start, so
    that they run before the block does."""
    main_thread = threading.current_thread() is threading.main_thread()
    previous = signal.getsignal(signal.SIGTERM) if main_thread else None
    pending = []

    def terminated(signum, frame):
        raise SystemExit(128 + signum)

    hogs = []
    try:
        if main_thread:
            signal.signal(signal.SIGTERM, terminated)
        for _ in range(count):
            hogs.append(subprocess.Popen([sys.executable, "-c", _HOG, str(os.getpid())], stdin=subprocess.DEVNULL))
        time.sleep(settle)
        yield [h.pid for h in hogs]
    finally:
        if main_thread:
            signal.signal(signal.SIGTERM, lambda signum, frame: pending.append(signum))
        for h in hogs:
            h.kill()
        for h in hogs:
            h.wait()
        if main_thread:
            signal.signal(signal.SIGTERM, signal.SIG_DFL if previous is None else previous)
            if pending:
                raise SystemExit(128 + pending[0])
