#!/usr/bin/python3
"""Cost of the operations of a decode step that run as plain PyTorch on the device (RMS
norm, rotary embedding, the cache writes, the activation, a residual add), each sequence
on CPU tensors against the same on XPU tensors, with and without a queued kernel before
it. Median of `--calls` calls, each followed by sarvenkit.synchronize() (the CPU's too,
so both pay the same call); after a kernel, from the kernel's end to the sequence's.

Goal: each sequence on the device within 1.5x of the CPU's time (ratio >= 0.67, where
ratio = CPU time / device time)."""

import argparse
import os
import statistics
import sys
import time

import torch

import sarvenkit
import tarsio

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "common"))
sys.path.insert(0, os.path.join(ROOT, "examples"))
from benchlib import append_rows, make_row, print_rows  # noqa: E402
from decode_layer import HEADS, HEAD_DIM, HIDDEN, MLP, reshape_weight, rms_norm, rotary  # noqa: E402


def sequences(device, dtype):
    """{name: fn}: the step's sequences on `device`."""
    g = torch.Generator().manual_seed(0)

    def t(*shape):
        return torch.randn(*shape, generator=g).to(dtype).to(device)

    x, gain = t(1, HIDDEN), t(HIDDEN)
    q = t(1, HEADS, 1, HEAD_DIM)
    k_cache, v_cache = t(1, HEADS, 1032, HEAD_DIM), t(1, HEADS, 1032, HEAD_DIM)
    gate, up = t(1, MLP), t(1, MLP)
    return {
        "rms_norm": lambda: rms_norm(x, gain),
        "rotary": lambda: rotary(q, 1010),
        "cache writes": lambda: (k_cache[:, :, 1010:1011].copy_(q), v_cache[:, :, 1010:1011].copy_(q)),
        "activation": lambda: (torch.nn.functional.silu(gate.float()) * up.float()).to(dtype).contiguous(),
        "residual add": lambda: x + x,
    }


def median_us(fn, calls):
    for _ in range(3):
        fn()
        sarvenkit.synchronize()
    samples = []
    for _ in range(calls):
        start = time.perf_counter()
        fn()
        sarvenkit.synchronize()
        samples.append(time.perf_counter() - start)
    return 1e6 * statistics.median(samples)


def median_after_kernel_us(kernel, fn, calls):
    """Median time from the end of `kernel`'s launch, queued just before `fn`, to the end
    of fn and a synchronize(): what the sequence adds to a step after a kernel."""
    kernel()
    fn()
    sarvenkit.synchronize()
    samples = []
    with sarvenkit.profile() as prof:
        for _ in range(calls):
            kernel()
            fn()
            sarvenkit.synchronize()
            samples.append(time.monotonic_ns())
    ends = [r.end_ns for r in prof.records]
    assert len(ends) == len(samples)
    return statistics.median(done - end for done, end in zip(samples, ends)) / 1e3


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--csv", help="append one row per figure to this file")
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--dtype", choices=["half", "float"], default="half")
    args = parser.parse_args()
    dtype = torch.half if args.dtype == "half" else torch.float

    cpu, xpu = sequences("cpu", dtype), sequences("xpu", dtype)
    # A kernel of a few hundred microseconds queued before the sequence, as in a step.
    h = torch.randn(1, HIDDEN).to(dtype).to("xpu")
    w = reshape_weight(torch.randn(HIDDEN, HIDDEN) / 64).to(dtype).to("xpu")

    def kernel_before():
        tarsio.forward(h, w)

    rows = []
    for name in cpu:
        cpu_us = median_us(cpu[name], args.calls)
        xpu_us = median_us(xpu[name], args.calls)
        behind_us = median_after_kernel_us(kernel_before, xpu[name], args.calls)
        rows.append(make_row("layer", f"{name} {args.dtype}", "time", xpu_us, "us", "cpu", cpu_us, "ratio>=0.67"))
        rows.append(make_row("layer", f"{name} {args.dtype} after a kernel", "time", behind_us, "us",
                             "cpu", cpu_us, ""))
    print_rows(rows, case_width=34)
    append_rows(args.csv, rows)


if __name__ == "__main__":
    main()
