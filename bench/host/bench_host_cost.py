#!/usr/bin/python3
"""Host cost per call of tarsio.forward and tarsio.sdp_forward (Python to submitted
kernel, M = 1), beside torch.nn.functional.linear on tiny CPU tensors. Goal: within 3x of
it (ratio >= 0.33, where ratio = F.linear time / call time)."""

import argparse
import os
import sys

import torch

import sarvenkit
import tarsio

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from benchlib import append_rows, make_row, per_call_us, print_rows  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--csv", help="append the figures to this CSV file")
    parser.add_argument("--calls", type=int, default=200)
    args = parser.parse_args()

    # Shapes whose kernels are short, so the queue keeps up and only host work is timed.
    x = torch.zeros(1, 4096, dtype=torch.half, device="xpu")
    w = torch.zeros(1, 4096, 16, dtype=torch.half, device="xpu")
    q = torch.zeros(1, 1, 1, 128, dtype=torch.half, device="xpu")
    kv = torch.zeros(1, 1, 8, 128, dtype=torch.half, device="xpu")
    tiny_x, tiny_w = torch.zeros(1, 16), torch.zeros(16, 16)

    for fn in (lambda: tarsio.forward(x, w), lambda: tarsio.sdp_forward(q, kv, kv)):
        fn()
    sarvenkit.synchronize()

    baseline = per_call_us(lambda: torch.nn.functional.linear(tiny_x, tiny_w), args.calls, 7)
    rows = []
    for case, fn in (("forward M=1", lambda: tarsio.forward(x, w)),
                     ("sdp_forward kv_len=8", lambda: tarsio.sdp_forward(q, kv, kv))):
        us = per_call_us(fn, args.calls, 7, before_each=sarvenkit.synchronize)
        rows.append(make_row("host", case, "host cost", us, "us", "F.linear tiny CPU", baseline, "ratio>=0.33"))
    sarvenkit.synchronize()

    print_rows(rows, case_width=24)
    append_rows(args.csv, rows)


if __name__ == "__main__":
    main()
