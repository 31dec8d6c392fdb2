#!/usr/bin/python3
"""bench_decode_layer: the main job (examples/decode_layer.py) as a benchmark.

It decodes through the LLaMA-7B-shaped layer with tarsio and with what a user would run
instead, token by token in turn, and writes tarsio's tokens per second beside each
alternative and each operation's bandwidth beside the read bandwidth. Goals: at least
twice the faster plain PyTorch bfloat16 on the CPU, and faster than plain PyTorch half
on the device. It fails when a result is out of tolerance.

    bench_decode_layer.py [--csv PATH] [--quick]
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import decode_layer  # noqa: E402
from benchlib import append_rows  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--csv", help="append the figures to this file (bench/README.md)")
    parser.add_argument("--quick", action="store_true", help="8 tokens instead of 32")
    args = parser.parse_args()

    result = decode_layer.run(decode_layer.parse_args(["--tokens", "8"] if args.quick else []))
    decode_layer.report(result)
    append_rows(args.csv, decode_layer.rows(result))
    return 0 if decode_layer.within_tolerance(result) else 1


if __name__ == "__main__":
    sys.exit(main())
