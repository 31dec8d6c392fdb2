#!/usr/bin/python3
"""bench_forward_vs_linear: tarsio.forward against the device's own F.linear, one row in half.

At each decode shape, tarsio.forward (the reshaped weight for K = 4096, row-major for
K = 11008) and torch.nn.functional.linear on the XPU device (row-major weight: the
device's half matrix product, which accumulates in float) run on the same weights,
interleaved in one loop, each call timed to sarvenkit.synchronize(); the best of the
repeats of each is compared. That is done on the machine as it is (quiet) and on a busy
one: with k processes each keeping a core busy at normal priority, for k = half the cores
and all of them, started by this program and stopped when it ends, however it ends.
Goal: forward at least 1.5x as fast as F.linear at every shape, quiet and busy.

    bench_forward_vs_linear.py [--csv PATH] [--quick]
"""

import argparse
import os
import sys
import time

import torch

import sarvenkit
import tarsio

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from benchlib import append_rows, cpu_hogs, make_row, print_rows  # noqa: E402
from bench_forward import CACHE_BYTES, SHAPES, reshaped  # noqa: E402

GOAL = "ratio>=1.5"


def busy_modes():
    """(name, number of busy processes): the machine as it is, then half the cores and all
    of them kept busy."""
    cores = os.cpu_count() or 1
    return [("quiet", 0), (f"busy {max(1, cores // 2)} hogs", max(1, cores // 2)), (f"busy {cores} hogs", cores)]


class Case:
    """One shape's weights on the device, in both layouts, a few copies of each."""

    def __init__(self, k, n):
        self.k, self.n = k, n
        copies = CACHE_BYTES // (n * k * 2) + 1
        g = torch.Generator().manual_seed(k + n)
        weights = [torch.rand(n, k, generator=g).sub_(0.5).div_(16).half() for _ in range(copies)]
        self.x = torch.rand(1, k, generator=g).sub_(0.5).half().to("xpu")
        self.row_major = [w.to("xpu") for w in weights]
        self.forward_weights = [reshaped(w).to("xpu") if k == 4096 else self.row_major[i]
                                for i, w in enumerate(weights)]

    def check(self):
        """Both calls compute the same product (half rounding apart), so that the timings
        compare like with like."""
        a = tarsio.forward(self.x, self.forward_weights[0]).float().cpu()
        b = torch.nn.functional.linear(self.x, self.row_major[0]).float().cpu()
        scale = max(1.0, b.abs().max().item())
        if (a - b).abs().max().item() > 2e-2 * scale:
            raise SystemExit(f"forward and F.linear disagree at K={self.k} N={self.n}")

    def times(self, repeats):
        """(forward, F.linear) best seconds of `repeats` calls each, interleaved: call i of
        one and call i of the other run back to back on the same weight copy, their order
        alternating, so that both meet the same machine."""

        def timed(fn, w):
            start = time.perf_counter()
            fn(self.x, w)
            sarvenkit.synchronize()
            return time.perf_counter() - start

        calls = [(tarsio.forward, self.forward_weights), (torch.nn.functional.linear, self.row_major)]
        for fn, ws in calls:  # warm-up, one call per copy
            for w in ws:
                fn(self.x, w)
        sarvenkit.synchronize()
        best = [float("inf"), float("inf")]
        for r in range(repeats):
            order = (0, 1) if r % 2 == 0 else (1, 0)
            for j in order:
                fn, ws = calls[j]
                best[j] = min(best[j], timed(fn, ws[r % len(ws)]))
        return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--csv", help="append the figures to this file (bench/README.md)")
    parser.add_argument("--quick", action="store_true", help="fewer repeats")
    args = parser.parse_args()

    repeats = 10 if args.quick else 30
    rows = []
    for k, n in SHAPES:
        case = Case(k, n)
        case.check()
        for mode, hogs in busy_modes():
            with cpu_hogs(hogs):
                forward, linear = case.times(repeats)
            rows.append(make_row("gemv", f"forward K={k} N={n} M=1 half {mode}", "time", forward * 1e6, "us",
                                 "device half F.linear", linear * 1e6, GOAL))
        del case
    print(f"{os.cpu_count()} cores; best of {repeats} interleaved calls each")
    print_rows(rows)
    append_rows(args.csv, rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
