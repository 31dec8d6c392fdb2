#!/usr/bin/python3
"""bench_forward: tarsio.forward in half at the LLaMA-7B shapes, for 1, 4 and 8 rows.

Per case: the time of one call (forward, then sarvenkit.synchronize()) and the weight
bandwidth it reaches, beside PyTorch's CPU linear on the same data in bfloat16 and in
float32, and the machine's read bandwidth measured in the same run. Goal: one row faster
than the bfloat16 linear at every shape.

    bench_forward.py [--csv PATH] [--quick]
"""

import argparse
import os
import statistics
import sys
import time

import torch

import sarvenkit
import tarsio

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from benchlib import append_csv, read_bandwidth  # noqa: E402

SHAPES = [(4096, 4096), (4096, 11008), (11008, 4096)]  # (K, N)
ROWS = [1, 4, 8]
CACHE_BYTES = 256 << 20  # weight copies rotate through more than this, so no call hits a cache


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


def bench_case(k, n, m, reps):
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

    t_forward = median_time(forward, kernel_weights, reps)
    del kernel_weights

    results = {"forward": t_forward}
    for name, dtype in (("bfloat16", torch.bfloat16), ("float32", torch.float32)):
        ws = [w.to(dtype) for w in weights]
        xd = x.to(dtype)
        results[name] = median_time(lambda w: torch.nn.functional.linear(xd, w), ws, reps)
        del ws
    return results, weight_bytes


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--csv", help="append the figures to this file (bench/README.md)")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()

    reps = 10 if args.quick else 40
    read_gbs = read_bandwidth(args.quick)
    print(f"{os.cpu_count()} cores, {torch.get_num_threads()} torch threads: read {read_gbs:.1f} GB/s")
    rows = [("machine", "bandwidth", read_gbs, "GB/s", "plain read (torch sum)", "", "", "")]
    header = f"{'case':34} {'forward us':>11} {'GB/s':>7} {'read':>6} {'bf16 us':>9} {'fp32 us':>9} {'vs bf16':>8}"
    print(header)
    for k, n in SHAPES:
        for m in ROWS:
            t, weight_bytes = bench_case(k, n, m, reps)
            case = f"forward K={k} N={n} M={m} half"
            gbs = weight_bytes / t["forward"] / 1e9
            speedup = t["bfloat16"] / t["forward"]
            print(f"{case:34} {t['forward'] * 1e6:11.1f} {gbs:7.2f} {gbs / read_gbs:6.2f} "
                  f"{t['bfloat16'] * 1e6:9.1f} {t['float32'] * 1e6:9.1f} {speedup:8.2f}"
                  + ("  goal: faster than bf16 " + ("met" if speedup > 1 else "missed") if m == 1 else ""))
            goal = "ratio>1" if m == 1 else ""
            rows.append((case, "time", t["forward"] * 1e6, "us", "bfloat16 linear", t["bfloat16"] * 1e6, speedup, goal))
            rows.append((case, "time", t["forward"] * 1e6, "us", "float32 linear", t["float32"] * 1e6,
                         t["float32"] / t["forward"], ""))
            rows.append((case, "bandwidth", gbs, "GB/s", "read bandwidth", read_gbs, gbs / read_gbs, ""))

    fmt = lambda v: "" if v == "" else f"{v:.4f}"  # noqa: E731
    append_csv(args.csv, [["gemv", case, metric, f"{value:.4f}", unit, baseline, fmt(base_value), fmt(ratio), goal]
                          for case, metric, value, unit, baseline, base_value, ratio, goal in rows])
    return 0


if __name__ == "__main__":
    sys.exit(main())
