#!/usr/bin/python3
"""Float products on the XPU device (the device's own kernel) against PyTorch on the CPU
in bfloat16 and in float, at a decoder's projection shapes and its attention products.

    bench_linear_float.py [--csv PATH] [--repeats N] [--quick]

Each CPU baseline is the faster of PyTorch at its default thread count and at one thread
per core. Every figure is the best call of several rounds, each of which runs the device
and every baseline in turn (a warm-up call, then a few timed calls), each after a pause
that lets the threads of the one before go idle. Goal: float F.linear on
the device at [8, 4096] x [4096, 4096]^T within 2x of bfloat16 F.linear on the CPU (ratio
>= 0.5, where ratio = CPU time / XPU time)."""

import argparse
import os
import sys

import torch

import sarvenkit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from benchlib import append_csv, interleaved_best_seconds, torch_thread_counts  # noqa: E402

# (M, K, N) of F.linear, [M, K] x [N, K]^T, and the goal against bfloat16 on the CPU
LINEAR = [(1, 4096, 4096, ""), (8, 4096, 4096, "ratio>=0.5"), (64, 4096, 4096, ""), (512, 4096, 4096, ""),
          (1, 4096, 11008, ""), (8, 4096, 11008, ""), (64, 4096, 11008, ""), (512, 4096, 11008, ""),
          (1, 11008, 4096, ""), (8, 11008, 4096, "")]
QUICK_LINEAR = [(1, 4096, 4096, ""), (8, 4096, 4096, "ratio>=0.5"), (64, 4096, 4096, ""), (8, 11008, 4096, "")]
# (queries per head, kv_len) of one decode step's attention over 32 heads of 128
ATTENTION = [(1, 1000), (8, 1000), (1, 4096)]
QUICK_ATTENTION = [(1, 1000)]
HEADS, HEAD_DIM = 32, 128
# Each turn sleeps this long first: the CPU BLAS's threads spin for up to about 0.1 s
# after a call, and would slow whatever runs next.
SETTLE = 0.15


def measure(case, fn, cpu_args, repeats, goal=""):
    """Rows (case, xpu ms, baseline, baseline ms, goal) of fn on the device in float
    against fn on the CPU in bfloat16 and in float, each at its best thread count, all
    measured in turn round by round."""
    xpu_args = [t.to("xpu") for t in cpu_args]
    bf16_args = [t.bfloat16() for t in cpu_args]

    def device():
        fn(*xpu_args)
        sarvenkit.synchronize()

    fns = {("xpu", None): (device, None)}
    for threads in torch_thread_counts():
        fns[("cpu bfloat16", threads)] = (lambda: fn(*bf16_args), threads)
        fns[("cpu float", threads)] = (lambda: fn(*cpu_args), threads)
    ms = {name: seconds * 1e3 for name, seconds in interleaved_best_seconds(fns, repeats, SETTLE).items()}
    rows = []
    for baseline, row_goal in (("cpu bfloat16", goal), ("cpu float", "")):
        threads, best = min(((t, v) for (b, t), v in ms.items() if b == baseline), key=lambda item: item[1])
        rows.append((case, ms[("xpu", None)], f"{baseline} ({threads} threads)", best, row_goal))
    return rows


def linear(x, w):
    return torch.nn.functional.linear(x, w)


def scores(q, k):
    return torch.bmm(q, k.transpose(1, 2))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--csv", help="append one row per figure to this file")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="fewer shapes and repeats")
    args = parser.parse_args()
    repeats = 3 if args.quick else args.repeats

    g = torch.Generator().manual_seed(0)
    rows = []
    for m, k, n, goal in QUICK_LINEAR if args.quick else LINEAR:
        x = torch.rand(m, k, generator=g) - 0.5
        w = (torch.rand(n, k, generator=g) - 0.5) / 32
        rows += measure(f"F.linear float [{m}x{k}]x[{n}x{k}]^T", linear, [x, w], repeats, goal)
    for queries, kv_len in QUICK_ATTENTION if args.quick else ATTENTION:
        q = torch.rand(HEADS, queries, HEAD_DIM, generator=g) - 0.5
        k = torch.rand(HEADS, kv_len, HEAD_DIM, generator=g) - 0.5
        p = torch.softmax(torch.rand(HEADS, queries, kv_len, generator=g), dim=-1)
        rows += measure(f"bmm float q@k^T {HEADS}x[{queries}x{HEAD_DIM}] kv {kv_len}", scores, [q, k], repeats)
        rows += measure(f"bmm float p@v {HEADS}x[{queries}x{kv_len}] kv {kv_len}", torch.bmm, [p, k], repeats)

    print(f"{'case':48} {'xpu ms':>9} {'cpu ms':>9} {'ratio':>7}  baseline / goal")
    for case, value, baseline, baseline_value, goal in rows:
        print(f"{case:48} {value:9.3f} {baseline_value:9.3f} {baseline_value / value:7.2f}  {baseline} {goal}")
    append_csv(args.csv, [["sarvenkit", case, "time", f"{value:.4f}", "ms", baseline, f"{baseline_value:.4f}",
                           f"{baseline_value / value:.3f}", goal] for case, value, baseline, baseline_value, goal in rows])


if __name__ == "__main__":
    main()
