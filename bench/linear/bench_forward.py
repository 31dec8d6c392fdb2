#!/usr/bin/python3
"""bench_forward: tarsio.forward in half at the LLaMA-7B shapes, for 1, 4 and 8 rows.

Per case: the time of one call (forward, then sarvenkit.synchronize()) and the weight
bandwidth it reaches, beside PyTorch's CPU linear on the same data in bfloat16 and in
float32 (each at PyTorch's default thread count and at one thread per core; the faster is
the baseline), the machine's read bandwidth and, when bench_gemv ran earlier in the same
bench/run, the exact-half limit it measured. Goals, for one row at every shape: faster
than the bfloat16 linear, and at least 0.7 of the read bandwidth.

    bench_forward.py [--csv PATH] [--quick]
"""

import argparse
import csv
import os
import statistics
import sys
import time

import torch

import sarvenkit
import tarsio

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from benchlib import (append_rows, best_read_bandwidth, best_time, divided_by_read, make_row,  # noqa: E402
                      per_thread_count, read_bandwidth, torch_thread_counts)
from goals import verdict  # noqa: E402

SHAPES = [(4096, 4096), (4096, 11008), (11008, 4096)]  # (K, N)
ROWS = [1, 4, 8]
CACHE_BYTES = 256 << 20  # weight copies rotate through more than this, so no call hits a cache
# Goals for one row: faster than PyTorch's bfloat16 linear, and most of the machine's read
# bandwidth (a one-row product reads each weight once and does little else).
GOAL_BF16 = {1: "ratio>1"}
GOAL_READ = {1: "ratio>=0.7"}


def reshaped(w):
    """The [N / 16, K, 16] layout the K = 4096 kernel reads, of a row-major [N, K] weight."""
    n, k = w.shape
    return w.reshape(n // 16, 16, k).transpose(1, 2).contiguous()


def median_time(fn, args, reps):
    for a in args:  # warm-up, one call per copy
        fn(a)
    times = []
    for r in range(reps):
        a = args[r % len(args)]
        t0 = time.perf_counter()
        fn(a)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def exact_half_times(path):
    """{(K, N, M): seconds} of the exact-half GEMV that bench_gemv appended to the CSV file
    at `path` in this run, or {}."""
    if not path or not os.path.exists(path):
        return {}
    times = {}
    with open(path, newline="") as f:
        for row in csv.reader(f):
            if len(row) > 4 and row[0] == "gemv" and row[1].startswith("exact-half GEMV") and row[2] == "bandwidth":
                shape = dict(part.split("=") for part in row[1].split()[2:])
                k, n, m = int(shape["K"]), int(shape["N"]), int(shape["M"])
                times[(k, n, m)] = n * k * 2 / (float(row[3]) * 1e9)
    return times


def bench_case(k, n, m, reps):
    """{"forward": seconds, "bfloat16": {threads: seconds}, "float32": {...}}, weight bytes."""
    weight_bytes = n * k * 2
    copies = CACHE_BYTES // weight_bytes + 1
    g = torch.Generator().manual_seed(k + n)
    weights = [torch.rand(n, k, generator=g).sub_(0.5).div_(16).half() for _ in range(copies)]
    x = torch.rand(m, k, generator=g).sub_(0.5).half()

    kernel_weights = [(reshaped(w) if k == 4096 else w).to("xpu") for w in weights]
    x_xpu = x.to("xpu")

    def forward(w):
        tarsio.forward(x_xpu, w)
        sarvenkit.synchronize()

    results = {"forward": median_time(forward, kernel_weights, reps)}
    del kernel_weights

    def torch_linear(dtype, reps):
        ws = [w.to(dtype) for w in weights]
        xd = x.to(dtype)
        return per_thread_count(lambda: median_time(lambda w: torch.nn.functional.linear(xd, w), ws, reps))

    results["bfloat16"] = torch_linear(torch.bfloat16, reps)
    # float32 is a side figure, and slow for several rows: fewer repeats.
    results["float32"] = torch_linear(torch.float32, max(3, reps // 8))
    return results, weight_bytes


def case_rows(k, n, m, t, weight_bytes, read_gbs, limit):
    """The CSV rows (goals.make_row) of one case from its timings `t` (bench_case()), the
    read bandwidth and the exact-half limit in seconds (or None)."""
    case = f"forward K={k} N={n} M={m} half"
    forward = t["forward"]

    def beside(baseline, seconds, goal=""):
        return make_row("gemv", case, "time", forward * 1e6, "us", baseline, seconds * 1e6, goal)

    bf16_threads, bf16 = best_time(t["bfloat16"])
    fp32_threads, fp32 = best_time(t["float32"])
    rows = [beside(f"bfloat16 linear best ({bf16_threads} threads)", bf16, GOAL_BF16.get(m, ""))]
    rows += [beside(f"bfloat16 linear {threads} threads", seconds) for threads, seconds in t["bfloat16"].items()]
    rows.append(beside(f"float32 linear best ({fp32_threads} threads)", fp32))
    if limit:
        rows.append(beside("exact-half GEMV", limit))
    rows.append(make_row("gemv", case, "bandwidth", weight_bytes / forward / 1e9, "GB/s", "read bandwidth", read_gbs,
                         GOAL_READ.get(m, "")))
    return rows


def case_line(rows, counts):
    """One line of the printed table for a case's rows, each goal with its verdict."""
    forward, bandwidth = rows[0], rows[-1]
    by_baseline = {r["baseline"]: r for r in rows}
    exact = by_baseline.get("exact-half GEMV")
    fp32 = next(r for r in rows if r["baseline"].startswith("float32"))
    goals = [f"{name} {r['goal']} {verdict(r)}" for name, r in (("vs bf16", forward), ("vs read", bandwidth))
             if r["goal"]]
    return (f"{forward['case']:30} {float(forward['value']):10.1f} {float(bandwidth['value']):7.2f} "
            f"{float(bandwidth['ratio']):5.2f} " + (f"{float(exact['ratio']):6.2f} " if exact else "     - ")
            + " ".join(f"{float(by_baseline[f'bfloat16 linear {c} threads']['baseline_value']):9.1f}" for c in counts)
            + f" {float(fp32['baseline_value']):9.1f} {float(forward['ratio']):7.2f}"
            + ("  goals: " + "; ".join(goals) if goals else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--csv", help="append the figures to this file (bench/README.md)")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()

    reps = 10 if args.quick else 40
    read_gbs = read_bandwidth(args.quick)
    limits = exact_half_times(args.csv)
    counts = torch_thread_counts()
    cases = []
    for k, n in SHAPES:
        for m in ROWS:
            print(f"forward K={k} N={n} M={m} ...", file=sys.stderr, flush=True)
            t, weight_bytes = bench_case(k, n, m, reps)
            cases.append(case_rows(k, n, m, t, weight_bytes, read_gbs, limits.get((k, n, m))))
    read_gbs = best_read_bandwidth(read_gbs, args.quick)
    cases = [[divided_by_read(r, read_gbs) for r in case] for case in cases]

    print(f"{os.cpu_count()} cores; read bandwidth {read_gbs:.1f} GB/s; PyTorch on "
          + " and ".join(f"{c} threads" for c in counts)
          + ("" if limits else "; no exact-half limit (bench_gemv has not run in this bench/run)"))
    print(f"{'case':30} {'forward us':>10} {'GB/s':>7} {'read':>5} {'exact':>6} "
          + " ".join(f"{'bf16 ' + str(c) + 't':>9}" for c in counts)
          + f" {'fp32 best':>9} {'vs bf16':>7}")
    for case in cases:
        print(case_line(case, counts))
    rows = [r for case in cases for r in case]
    append_rows(args.csv, rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
