#!/usr/bin/python3
"""F.linear on the XPU device (its own matrix product) against bfloat16 F.linear on the CPU.

    bench_linear.py [--csv PATH] [--repeats N] [--quick]

Cases: half at a decoder's projection shape ([M, 4096] x [11008, 4096]^T, M = 1 and 33),
and float at [8, 4096] x [4096, 4096]^T. The CPU baseline is the faster of PyTorch at its
default thread count and at one thread per core, measured in the same run. Goals: the
device within 2x of it for half at M = 1 and for float at M = 8 (ratio >= 0.5, where
ratio = CPU time / XPU time)."""

import argparse
import os
import sys

import torch

import sarvenkit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from benchlib import append_rows, best_time, make_row, median_seconds, per_thread_count, print_rows  # noqa: E402

# (element type on the device, M, K, N, goal)
CASES = [
    (torch.half, 1, 4096, 11008, "ratio>=0.5"),
    (torch.half, 33, 4096, 11008, ""),
    (torch.float, 8, 4096, 4096, "ratio>=0.5"),
]


def best_cpu_ms(fn, repeats):
    """(milliseconds, threads) of fn on the CPU: the faster of PyTorch's default thread
    count and one thread per core."""
    threads, seconds = best_time(per_thread_count(lambda: median_seconds(fn, repeats, settle=0.2)))
    return seconds * 1e3, threads


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--csv", help="append one row per figure to this file")
    parser.add_argument("--repeats", type=int, default=21)
    parser.add_argument("--quick", action="store_true", help="7 repeats")
    args = parser.parse_args()
    repeats = 7 if args.quick else args.repeats

    g = torch.Generator().manual_seed(0)
    rows = []
    for dtype, m, k, n, goal in CASES:
        w = (torch.rand(n, k, generator=g) - 0.5) / 32
        x = torch.rand(m, k, generator=g) - 0.5
        w_xpu, x_xpu = w.to(dtype).to("xpu"), x.to(dtype).to("xpu")
        w_bf16, x_bf16 = w.bfloat16(), x.bfloat16()

        def device():
            torch.nn.functional.linear(x_xpu, w_xpu)
            sarvenkit.synchronize()

        xpu = median_seconds(device, repeats, settle=0.2) * 1e3
        cpu, threads = best_cpu_ms(lambda: torch.nn.functional.linear(x_bf16, w_bf16), repeats)
        name = "half" if dtype == torch.half else "float"
        rows.append(make_row("sarvenkit", f"F.linear {name} [{m}x{k}]x[{n}x{k}]^T", "time", xpu, "ms",
                             f"cpu bfloat16 F.linear ({threads} threads)", cpu, goal))
    print_rows(rows)
    append_rows(args.csv, rows)


if __name__ == "__main__":
    main()
