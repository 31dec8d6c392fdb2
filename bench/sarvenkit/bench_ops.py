#!/usr/bin/python3
"""Cost per call of operators that run through the XPU device's CPU fallback: a Half
operator the CPU has no Half kernel for (run in float and rounded) against the same
operator in float on the device, and the float operator on the CPU for scale.

    bench_ops.py [--csv PATH] [--repeats N] [--calls N]

Goal: a widened Half operator within 2x of the float operator on the device (ratio >= 0.5,
where ratio = float time / Half time)."""

import argparse
import os
import sys

import torch
import torch.nn.functional as F

import sarvenkit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from benchlib import append_rows, make_row, per_call_us, print_rows  # noqa: E402

CASES = [
    ("silu [1, 11008]", F.silu, (1, 11008)),
    ("exp [1, 4096]", torch.exp, (1, 4096)),
    ("cos [1, 4096]", torch.cos, (1, 4096)),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--csv", help="append one row per figure to this file")
    parser.add_argument("--repeats", type=int, default=31)
    parser.add_argument("--calls", type=int, default=20)
    args = parser.parse_args()

    rows = []
    for case, op, shape in CASES:
        x = torch.rand(shape) - 0.5
        x_float, x_half = x.to("xpu"), x.half().to("xpu")
        cpu = per_call_us(lambda: op(x), args.calls, args.repeats)
        xpu_float = per_call_us(lambda: op(x_float), args.calls, args.repeats, before_each=sarvenkit.synchronize)
        xpu_half = per_call_us(lambda: op(x_half), args.calls, args.repeats, before_each=sarvenkit.synchronize)
        rows.append((f"{case} float", xpu_float, "cpu float", cpu, ""))
        rows.append((f"{case} half (widened)", xpu_half, "xpu float", xpu_float, "ratio>=0.5"))
    sarvenkit.synchronize()

    rows = [make_row("sarvenkit", case, "time", value, "us", baseline, baseline_value, goal)
            for case, value, baseline, baseline_value, goal in rows]
    print_rows(rows)
    append_rows(args.csv, rows)


if __name__ == "__main__":
    main()
