#!/usr/bin/python3
"""Half F.linear on the XPU device against bfloat16 F.linear on the CPU, at a decoder's
projection shape ([M, 4096] x [11008, 4096]^T).

    bench_linear_half.py [--csv PATH] [--repeats N]

The CPU baseline is the faster of PyTorch at its default thread count and at one thread
per core, measured in the same run. Goal: the device within 2x of it for M = 1 (ratio >=
0.5, where ratio = CPU time / XPU time)."""

import argparse
import os
import sys

import torch

import sarvenkit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from benchlib import append_csv, best_time, median_seconds, per_thread_count  # noqa: E402

K, N = 4096, 11008
ROWS = [(1, "ratio>=0.5"), (33, "")]


def best_cpu_ms(fn, repeats):
    """(milliseconds, threads) of fn on the CPU: the faster of PyTorch's default thread
    count and one thread per core."""
    threads, seconds = best_time(per_thread_count(lambda: median_seconds(fn, repeats, settle=0.2)))
    return seconds * 1e3, threads


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--csv", help="append one row per figure to this file")
    parser.add_argument("--repeats", type=int, default=21)
    args = parser.parse_args()

    g = torch.Generator().manual_seed(0)
    w = (torch.rand(N, K, generator=g) - 0.5) / 32
    w_xpu = w.half().to("xpu")
    w_bf16 = w.bfloat16()

    rows = []
    for m, goal in ROWS:
        x = torch.rand(m, K, generator=g) - 0.5
        x_xpu, x_bf16 = x.half().to("xpu"), x.bfloat16()

        def device():
            torch.nn.functional.linear(x_xpu, w_xpu)
            sarvenkit.synchronize()

        xpu = median_seconds(device, args.repeats, settle=0.2) * 1e3
        cpu, threads = best_cpu_ms(lambda: torch.nn.functional.linear(x_bf16, w_bf16), args.repeats)
        baseline = f"cpu bfloat16 F.linear ({threads} threads)"
        rows.append((f"F.linear half [{m}x{K}]x[{N}x{K}]^T", xpu, baseline, cpu, goal))

    print(f"{'case':44} {'xpu ms':>9} {'cpu ms':>9} {'ratio':>7}  baseline / goal")
    for case, value, baseline, baseline_value, goal in rows:
        print(f"{case:44} {value:9.2f} {baseline_value:9.2f} {baseline_value / value:7.2f}  {baseline} {goal}")
    append_csv(args.csv, [["sarvenkit", case, "time", f"{value:.3f}", "ms", baseline, f"{baseline_value:.3f}",
                           f"{baseline_value / value:.3f}", goal] for case, value, baseline, baseline_value, goal in rows])


if __name__ == "__main__":
    main()
