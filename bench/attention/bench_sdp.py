#!/usr/bin/python3
"""tarsio.sdp_forward on 32 heads of 128 (bsz 1) for kv_len 128, 1024 and 4096, in half and
float: time per call (to sarvenkit.synchronize()) and key+value bandwidth, beside PyTorch's
CPU reference (matmul, softmax, matmul) in bfloat16 and float32 on the same data (at its
default thread count and at one thread per core; the faster is the baseline) and the
machine's read bandwidth. When bench_sdp_kernels ran earlier in the same bench/run, its
kernel times are set beside the same bfloat16 baseline too."""

import argparse
import csv
import math
import os
import sys

import torch

import sarvenkit
import tarsio

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from benchlib import append_csv, best_time, median_seconds, per_thread_count, read_bandwidth  # noqa: E402

HEADS = 32
KV_LENS = (128, 1024, 4096)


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
                rows.append(["attention", case, "time", f"{seconds * 1e6:.3f}", "us", f"{label} best ({threads} threads)",
                             f"{best * 1e6:.3f}", f"{best / seconds:.3f}", "ratio>1" if key == "bf16" else ""])
                for threads, other in sorted(base[key].items()) if key == "bf16" else ():
                    rows.append(["attention", case, "time", f"{seconds * 1e6:.3f}", "us", f"{label} {threads} threads",
                                 f"{other * 1e6:.3f}", f"{other / seconds:.3f}", ""])
            goal = "ratio>=0.5" if name == "half" and kv_len >= 1024 else ""
            rows.append(["attention", case, "bandwidth", f"{gbps:.3f}", "GB/s", "read bandwidth", f"{read_gbps:.3f}",
                         f"{gbps / read_gbps:.3f}", goal])
            if case in kernels:
                threads, best = best_time(base["bf16"])
                kernel = kernels[case]
                rows.append(["attention", f"{case} kernel", "time", f"{kernel * 1e6:.3f}", "us",
                             f"torch bf16 CPU best ({threads} threads)", f"{best * 1e6:.3f}", f"{best / kernel:.3f}",
                             "ratio>1" if name == "half" else ""])

    print(f"read bandwidth: {read_gbps:.2f} GB/s; {os.cpu_count()} cores")
    print(f"{'case':<22} {'metric':<10} {'value':>10} {'unit':<5} {'baseline':<30} {'base':>10} {'ratio':>7}  goal")
    for r in rows:
        print(f"{r[1]:<22} {r[2]:<10} {float(r[3]):>10.1f} {r[4]:<5} {r[5]:<30} {float(r[6]):>10.1f} "
              f"{float(r[7]):>7.2f}  {r[8]}")
    append_csv(args.csv, rows)


if __name__ == "__main__":
    main()
