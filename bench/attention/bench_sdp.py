#!/usr/bin/python3
"""tarsio.sdp_forward on 32 heads of 128 (bsz 1) for kv_len 128, 1024 and 4096, in half and
float: time per call (to sarvenkit.synchronize()) and key+value bandwidth, beside PyTorch's
CPU reference (matmul, softmax, matmul) in bfloat16 and float32 on the same data (at its
default thread count and at one thread per core; the faster is the baseline) and the
machine's read bandwidth. Goals, in half: faster than the bfloat16 baseline at every
kv_len, and at least 0.5 of the read bandwidth for kv_len 1024 and 4096. When
bench_sdp_kernels ran earlier in the same bench/run, its kernel times are set beside the
same bfloat16 baseline too.

    bench_sdp.py [--csv PATH] [--quick]
"""

import argparse
import csv
import math
import os
import sys

import torch

import sarvenkit
import tarsio

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from benchlib import (append_rows, best_read_bandwidth, best_time, divided_by_read, make_row,  # noqa: E402
                      median_seconds, per_thread_count, print_rows, read_bandwidth)

HEADS = 32
KV_LENS = (128, 1024, 4096)
GOAL_BF16 = "ratio>1"
# Over a long cache, decode attention reads keys and values once and does little else.
GOAL_READ = {("half", 1024): "ratio>=0.5", ("half", 4096): "ratio>=0.5"}


def reference_sdp(q, k, v):
    return torch.softmax((q @ k.transpose(-1, -2)) / math.sqrt(128), dim=-1) @ v


def kernel_times(path):
    """{case: seconds} of the kernel launches that bench_sdp_kernels appended to the CSV
    file at `path` in this run (cases as "32x128 kv=1024 half"), or {}."""
    if not path or not os.path.exists(path):
        return {}
    with open(path, newline="") as f:
        return {row[1]: float(row[3]) * 1e-6 for row in csv.reader(f)
                if len(row) > 4 and row[0] == "attention" and row[2] == "time" and row[4] == "us"
                and not row[5]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--csv", help="append the figures to this CSV file")
    parser.add_argument("--quick", action="store_true", help="fewer repeats, smaller read buffer")
    args = parser.parse_args()

    read_gbps = read_bandwidth(args.quick)
    kernels = kernel_times(args.csv)
    rows = []
    g = torch.Generator().manual_seed(0)
    for kv_len in KV_LENS:
        q = torch.rand(1, HEADS, 1, 128, generator=g) * 2 - 1
        k = torch.rand(1, HEADS, kv_len, 128, generator=g) * 2 - 1
        v = torch.rand(1, HEADS, kv_len, 128, generator=g) * 2 - 1
        repeats = 5 if args.quick else (20 if kv_len >= 4096 else 50)
        bf16 = [t.bfloat16() for t in (q, k, v)]
        f32 = [t.float() for t in (q, k, v)]
        base = {"bf16": per_thread_count(lambda: median_seconds(lambda: reference_sdp(*bf16), repeats, settle=0.3)),
                "f32": per_thread_count(lambda: median_seconds(lambda: reference_sdp(*f32), repeats, settle=0.3))}
        for dtype, name in ((torch.half, "half"), (torch.float, "float")):
            dq, dk, dv = (t.to(dtype).to("xpu") for t in (q, k, v))

            def call():
                tarsio.sdp_forward(dq, dk, dv)
                sarvenkit.synchronize()

            seconds = median_seconds(call, repeats, settle=0.3)
            gbps = 2 * k.numel() * dk.element_size() / seconds / 1e9
            case = f"32x128 kv={kv_len} {name}"
            for label, key in (("torch bf16 CPU", "bf16"), ("torch f32 CPU", "f32")):
                threads, best = best_time(base[key])
                rows.append(make_row("attention", case, "time", seconds * 1e6, "us",
                                     f"{label} best ({threads} threads)", best * 1e6,
                                     GOAL_BF16 if key == "bf16" and name == "half" else ""))
                for threads, other in sorted(base[key].items()) if key == "bf16" else ():
                    rows.append(make_row("attention", case, "time", seconds * 1e6, "us",
                                         f"{label} {threads} threads", other * 1e6))
            rows.append(make_row("attention", case, "bandwidth", gbps, "GB/s", "read bandwidth", read_gbps,
                                 GOAL_READ.get((name, kv_len), "")))
            if case in kernels:
                threads, best = best_time(base["bf16"])
                rows.append(make_row("attention", f"{case} kernel", "time", kernels[case] * 1e6, "us",
                                     f"torch bf16 CPU best ({threads} threads)", best * 1e6,
                                     GOAL_BF16 if name == "half" else ""))

    read_gbps = best_read_bandwidth(read_gbps, args.quick)
    rows = [divided_by_read(r, read_gbps) for r in rows]
    print(f"read bandwidth: {read_gbps:.2f} GB/s; {os.cpu_count()} cores")
    print_rows(rows, case_width=22)
    append_rows(args.csv, rows)


if __name__ == "__main__":
    main()
