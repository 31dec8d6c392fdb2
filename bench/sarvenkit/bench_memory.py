#!/usr/bin/python3
"""Host cost per call of XPU allocations and CPU->XPU copies, beside the same on the CPU.

    bench_memory.py [--csv PATH] [--repeats N]

Goal: an XPU allocation of a cached size within 2x of a CPU allocation (ratio >= 0.5,
where ratio = CPU time / XPU time)."""

import argparse
import os
import sys

import torch

import sarvenkit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from benchlib import append_rows, make_row, per_call_us, print_rows  # noqa: E402

ALLOC_SIZES = [(256, "1 KiB"), (256 * 1024, "1 MiB"), (16 * 1024 * 1024, "64 MiB")]
COPY_FLOATS = 256 * 1024  # 1 MiB of float32


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--csv", help="append one row per figure to this file")
    parser.add_argument("--repeats", type=int, default=15)
    args = parser.parse_args()

    rows = []
    for numel, label in ALLOC_SIZES:
        cpu = per_call_us(lambda: torch.empty(numel, device="cpu"), 2000, args.repeats)
        xpu = per_call_us(lambda: torch.empty(numel, device="xpu"), 2000, args.repeats)
        rows.append((f"torch.empty {label} float32 (cached size)", xpu, "cpu torch.empty", cpu, "ratio>=0.5"))

    src = torch.rand(COPY_FLOATS)
    dst_cpu = torch.empty(COPY_FLOATS)
    dst_xpu = torch.empty(COPY_FLOATS, device="xpu")
    cpu = per_call_us(lambda: dst_cpu.copy_(src), 200, args.repeats)
    xpu = per_call_us(lambda: dst_xpu.copy_(src), 200, args.repeats)
    rows.append(("copy_ CPU->XPU 1 MiB float32", xpu, "copy_ CPU->CPU", cpu, ""))
    cpu = per_call_us(lambda: src.clone(), 200, args.repeats)
    xpu = per_call_us(lambda: src.to("xpu"), 200, args.repeats)
    rows.append((".to('xpu') 1 MiB float32 (allocate + copy)", xpu, "clone on the CPU", cpu, ""))
    sarvenkit.synchronize()

    rows = [make_row("sarvenkit", case, "time", value, "us", baseline, baseline_value, goal)
            for case, value, baseline, baseline_value, goal in rows]
    print_rows(rows, case_width=44)
    append_rows(args.csv, rows)


if __name__ == "__main__":
    main()
