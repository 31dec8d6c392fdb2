#!/usr/bin/python3
"""Decode tokens through one LLaMA-7B-shaped decoder layer on the XPU device.

The q, k, v and o projections and the MLP run through tarsio.forward, attention through
tarsio.sdp_forward; norms, rotary embeddings, the activation and the residual adds are
plain PyTorch on the device. The same layer is computed in float32 by plain PyTorch on
the CPU, and the example fails (exit status 1) when a result differs from it by more than
the tolerance of its element type.

Beside it decode, in turns of a few tokens on the same weights and the same cache, the two
things a user would run instead: the layer in plain PyTorch bfloat16 on the CPU (at
PyTorch's default thread count and at one thread per core; the faster is the baseline),
and the layer in plain PyTorch on the device (F.linear with the row-major weights,
attention as q.K^T scaled, softmax, .V in ATen operations). Each is checked against the
float32 reference too. It prints where a step's time goes, each operation's bandwidth
beside the machine's read bandwidth measured in the same run, and the ratios to both
alternatives with their goals.
"""

import argparse
import math
import os
import statistics
import sys
import time

import torch

import sarvenkit
import tarsio

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench", "common"))
from benchlib import measure_read_bandwidth, READ_BANDWIDTH_VARIABLE, torch_thread_counts, torch_threads  # noqa: E402
from goals import make_row, verdict  # noqa: E402

HIDDEN = 4096
HEADS = 32
HEAD_DIM = 128
MLP = 11008
# Largest difference from the float32 reference, relative to the reference's largest
# magnitude, that still counts as the same result. bfloat16 keeps 3 fewer significand
# bits than half: twice half's tolerance.
TOLERANCE = {torch.half: 2e-2, torch.float: 1e-4, torch.bfloat16: 4e-2}
# What tarsio's step is set against: the faster plain PyTorch bfloat16 on the CPU, and
# plain PyTorch on the device.
GOAL_CPU = "ratio>=2"
GOAL_DEVICE = "ratio>1"
# The decoders take turns in runs of this many tokens, each run preceded by an untimed
# step at its first position: a decoder's steps then follow one another as in a real
# decode loop, with its threads awake and the previous decoder's gone quiet. Turns of
# single tokens, or pauses between steps, would time every step from idle cores and
# sleeping threads (measured: a 9 ms step takes 15 ms after a 20 ms pause).
RUN_TOKENS = 8


def reshape_weight(w):
    """The layout tarsio.forward reads for K = 4096: a row-major [N, 4096] weight as
    [N / 16, 4096, 16], where element (n, k) stands at index ((n // 16) * 4096 + k) * 16 +
    n % 16. N must be a multiple of 16."""
    n, k = w.shape
    assert n % 16 == 0 and k == HIDDEN
    return w.reshape(n // 16, 16, k).transpose(1, 2).contiguous()


def rms_norm(x, gain, eps=1e-6):
    xf = x.float()
    return (xf * torch.rsqrt(xf.pow(2).mean(-1, keepdim=True) + eps) * gain.float()).to(x.dtype)


def rotary(x, position):
    """Rotary position embedding of [batch, heads, 1, 128] at one position."""
    half = HEAD_DIM // 2
    freqs = 1.0 / (10000.0 ** (torch.arange(half, dtype=torch.float64) / half))
    angle = position * freqs
    cos = torch.cos(angle).float().to(x.device)
    sin = torch.sin(angle).float().to(x.device)
    xf = x.float()
    a, b = xf[..., :half], xf[..., half:]
    return torch.cat([a * cos - b * sin, a * sin + b * cos], dim=-1).to(x.dtype)


class Layer:
    """Weights (row-major [out, in], float32 on the CPU) and a KV cache of `capacity` keys."""

    def __init__(self, batch, cache, capacity, seed=0):
        g = torch.Generator().manual_seed(seed)

        def w(n, k):
            return torch.randn(n, k, generator=g) / math.sqrt(k)

        self.wq, self.wk, self.wv, self.wo = (w(HIDDEN, HIDDEN) for _ in range(4))
        self.w_gate, self.w_up = w(MLP, HIDDEN), w(MLP, HIDDEN)
        self.w_down = w(HIDDEN, MLP)
        self.norm1 = 1 + 0.1 * torch.randn(HIDDEN, generator=g)
        self.norm2 = 1 + 0.1 * torch.randn(HIDDEN, generator=g)
        self.k_cache = torch.zeros(batch, HEADS, capacity, HEAD_DIM)
        self.v_cache = torch.zeros(batch, HEADS, capacity, HEAD_DIM)
        self.k_cache[:, :, :cache] = torch.randn(batch, HEADS, cache, HEAD_DIM, generator=g)
        self.v_cache[:, :, :cache] = torch.randn(batch, HEADS, cache, HEAD_DIM, generator=g)


class DeviceLayer:
    """The layer on the XPU device in `dtype`, K = 4096 weights in the reshaped layout."""

    OPS = ["q", "k", "v", "attention", "o", "gate", "up", "down"]

    def __init__(self, layer, dtype, device="xpu"):
        def dev(t):
            return t.to(dtype).to(device)

        self.wq, self.wk, self.wv, self.wo = (dev(reshape_weight(x)) for x in (layer.wq, layer.wk, layer.wv, layer.wo))
        self.w_gate, self.w_up = dev(reshape_weight(layer.w_gate)), dev(reshape_weight(layer.w_up))
        self.w_down = dev(layer.w_down)  # K = 11008: row-major
        self.norm1, self.norm2 = dev(layer.norm1), dev(layer.norm2)
        self.k_cache, self.v_cache = dev(layer.k_cache), dev(layer.v_cache)
        # What one call of each operation reads: the weight, or the keys and values.
        el = torch.tensor([], dtype=dtype).element_size()
        self.bytes = {op: HIDDEN * HIDDEN * el for op in ("q", "k", "v", "o")}
        self.bytes.update(gate=MLP * HIDDEN * el, up=MLP * HIDDEN * el, down=MLP * HIDDEN * el)

    def step(self, x, position):
        batch = x.shape[0]
        h = rms_norm(x, self.norm1)
        q = tarsio.forward(h, self.wq).view(batch, HEADS, 1, HEAD_DIM)
        k = tarsio.forward(h, self.wk).view(batch, HEADS, 1, HEAD_DIM)
        v = tarsio.forward(h, self.wv).view(batch, HEADS, 1, HEAD_DIM)
        q, k = rotary(q, position), rotary(k, position)
        self.k_cache[:, :, position : position + 1] = k
        self.v_cache[:, :, position : position + 1] = v
        keys = self.k_cache[:, :, : position + 1]
        values = self.v_cache[:, :, : position + 1]
        attn = tarsio.sdp_forward(q.contiguous(), keys, values)
        x = x + tarsio.forward(attn, self.wo)
        h = rms_norm(x, self.norm2)
        gate = tarsio.forward(h, self.w_gate)
        up = tarsio.forward(h, self.w_up)
        act = (torch.nn.functional.silu(gate.float()) * up.float()).to(x.dtype)
        return x + tarsio.forward(act.contiguous(), self.w_down)


class ReferenceLayer:
    """The same layer by plain PyTorch in `dtype` on `device`, row-major weights: float32
    on the CPU for the reference, and what a user would run instead of tarsio, bfloat16 on
    the CPU or the device's element type on the device."""

    def __init__(self, layer, dtype=torch.float32, device="cpu"):
        self.dtype, self.device = dtype, device

        def dev(t):
            return t.to(dtype).to(device)

        self.wq, self.wk, self.wv, self.wo = (dev(w) for w in (layer.wq, layer.wk, layer.wv, layer.wo))
        self.w_gate, self.w_up, self.w_down = (dev(w) for w in (layer.w_gate, layer.w_up, layer.w_down))
        self.norm1, self.norm2 = dev(layer.norm1), dev(layer.norm2)
        self.k_cache = layer.k_cache.to(dtype, copy=True).to(device)
        self.v_cache = layer.v_cache.to(dtype, copy=True).to(device)

    def with_own_cache(self, layer):
        """A decoder that shares this one's weights and has a cache of its own, as `layer`
        starts it."""
        other = ReferenceLayer.__new__(ReferenceLayer)
        other.__dict__.update(self.__dict__)
        other.k_cache = layer.k_cache.to(self.dtype, copy=True).to(self.device)
        other.v_cache = layer.v_cache.to(self.dtype, copy=True).to(self.device)
        return other

    def step(self, x, position):
        linear = torch.nn.functional.linear
        x = x.to(self.dtype).to(self.device)
        batch = x.shape[0]
        h = rms_norm(x, self.norm1)
        q = linear(h, self.wq).view(batch, HEADS, 1, HEAD_DIM)
        k = linear(h, self.wk).view(batch, HEADS, 1, HEAD_DIM)
        v = linear(h, self.wv).view(batch, HEADS, 1, HEAD_DIM)
        q, k = rotary(q, position), rotary(k, position)
        self.k_cache[:, :, position : position + 1] = k
        self.v_cache[:, :, position : position + 1] = v
        keys = self.k_cache[:, :, : position + 1]
        values = self.v_cache[:, :, : position + 1]
        scores = (q @ keys.transpose(-1, -2)) / math.sqrt(HEAD_DIM)
        attn = (torch.softmax(scores, dim=-1) @ values).reshape(batch, HIDDEN)
        x = x + linear(attn, self.wo)
        h = rms_norm(x, self.norm2)
        act = torch.nn.functional.silu(linear(h, self.w_gate)) * linear(h, self.w_up)
        return x + linear(act, self.w_down)


def sarvenkit_threads():
    """The device's worker count: SARVENKIT_NUM_THREADS, else one per core."""
    value = os.environ.get("SARVENKIT_NUM_THREADS", "")
    return int(value) if value.isdigit() and int(value) >= 1 else os.cpu_count() or 1


def read_bandwidths():
    """[GB/s]: the machine's read bandwidth measured now (wide vector loads on every core,
    build/bench/common/read_bandwidth), or [] when that program is not built."""
    try:
        return [measure_read_bandwidth()]
    except SystemExit as missing:
        print(f"read bandwidth not measured: {missing}", file=sys.stderr)
        return []


class Decoder:
    """One way of decoding the layer: a name, a step function (x on the CPU, position) that
    returns the output once it is computed, and the seconds and outputs of its steps."""

    def __init__(self, name, step, threads=None):
        self.name, self.threads = name, threads
        self._step = step
        self.seconds, self.outputs = [], []

    def threads_set(self):
        """A block in which PyTorch runs on the decoder's thread count. Setting it is kept
        out of the timed steps: PyTorch's set_num_threads() slows the step after it by
        milliseconds, even when the count stays the same."""
        return torch_threads(self.threads or torch.get_num_threads())

    def step(self, x, position, record=True):
        start = time.perf_counter()
        y = self._step(x, position)
        seconds = time.perf_counter() - start
        if record:
            self.seconds.append(seconds)
            self.outputs.append(y.float().cpu())

    def median_step(self):
        return statistics.median(self.seconds)


def progress(done, total, width=40):
    filled = width * done // total
    sys.stderr.write(f"\rdecoding [{'#' * filled}{'.' * (width - filled)}] {done}/{total} tokens")
    if done == total:
        sys.stderr.write("\n")
    sys.stderr.flush()


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tokens", type=int, default=32, help="tokens to decode (default 32)")
    parser.add_argument("--cache", type=int, default=1000, help="keys in the cache before the first token (default 1000)")
    parser.add_argument("--batch", type=int, default=1, help="sequences decoded together, 1 to 8 (default 1)")
    parser.add_argument("--dtype", choices=["half", "float"], default="half", help="element type on the device")
    parser.add_argument("--profile", action="store_true", help="print sarvenkit's kernel records")
    args = parser.parse_args(argv)
    if not 1 <= args.batch <= 8 or args.tokens < 1 or args.cache < 0:
        parser.error("--batch must be 1 to 8, --tokens at least 1 and --cache at least 0")
    return args


def run(args):
    """Decodes args.tokens tokens with tarsio and with each alternative, taking turns in runs
    of RUN_TOKENS tokens, then checks every output against the float32 reference. Returns what report()
    and rows() print."""
    dtype = torch.half if args.dtype == "half" else torch.float
    torch.manual_seed(0)
    capacity = args.cache + args.tokens
    layer = Layer(args.batch, args.cache, capacity)
    inputs = [torch.randn(args.batch, HIDDEN) for _ in range(args.tokens)]

    device_layer = DeviceLayer(layer, dtype)

    def tarsio_step(x, position):
        y = device_layer.step(x.to(dtype).to("xpu"), position)
        sarvenkit.synchronize()
        return y

    device_torch = ReferenceLayer(layer, dtype, "xpu")

    def device_torch_step(x, position):
        y = device_torch.step(x, position)
        sarvenkit.synchronize()
        return y

    bf16 = ReferenceLayer(layer, torch.bfloat16)
    decoders = [Decoder("tarsio", tarsio_step)]
    decoders += [Decoder(f"plain PyTorch bfloat16 on the CPU, {threads} threads", bf16.with_own_cache(layer).step,
                         threads) for threads in torch_thread_counts()]
    decoders.append(Decoder(f"plain PyTorch {args.dtype} on the device", device_torch_step))

    reads = read_bandwidths()
    # Only tarsio's operations make kernel records: "ovrin_kernel", 8 a step in order.
    records = []
    for n, first in enumerate(range(0, args.tokens, RUN_TOKENS)):
        run_inputs = list(enumerate(inputs))[first:first + RUN_TOKENS]
        # The decoders take turns, each in a different place in the order at each run, so
        # that all meet the same machine.
        for j in range(len(decoders)):
            d = decoders[(n + j) % len(decoders)]
            with d.threads_set():
                d.step(inputs[first], args.cache + first, record=False)  # overwritten by the run's first step
                # Only tarsio's operations make kernel records: "ovrin_kernel", 8 a step in order.
                with sarvenkit.profile() as prof:
                    for i, x in run_inputs:
                        d.step(x, args.cache + i)
            records += [r for r in prof.records if r.label == "ovrin_kernel"]
        progress(min(first + RUN_TOKENS, args.tokens), args.tokens)
    if len(records) != len(DeviceLayer.OPS) * args.tokens:
        raise RuntimeError(f"expected {len(DeviceLayer.OPS)} kernel records a step, got {len(records)} for "
                           f"{args.tokens} steps")
    reads += read_bandwidths()
    shared = os.environ.get(READ_BANDWIDTH_VARIABLE)  # bench/run's best so far
    if shared and float(shared) > 0:
        reads.append(float(shared))

    reference = ReferenceLayer(layer)
    worst = {d.name: 0.0 for d in decoders}
    scale = 0.0
    for i, x in enumerate(inputs):
        ref = reference.step(x, args.cache + i)
        scale = max(scale, ref.abs().max().item())
        for d in decoders:
            worst[d.name] = max(worst[d.name], (d.outputs[i] - ref).abs().max().item())
    tolerance = {d.name: TOLERANCE[torch.bfloat16 if d.threads else dtype] * max(1.0, scale) for d in decoders}

    per_op = {op: [] for op in DeviceLayer.OPS}
    for i, r in enumerate(records):
        per_op[DeviceLayer.OPS[i % len(DeviceLayer.OPS)]].append(r.duration_us)
    el = torch.tensor([], dtype=dtype).element_size()
    moved = dict(device_layer.bytes)
    moved["attention"] = 2 * args.batch * HEADS * (args.cache + (args.tokens + 1) / 2) * HEAD_DIM * el
    return dict(args=args, decoders=decoders, records=records, per_op=per_op, moved=moved,
                read_gbs=max(reads) if reads else None, read_count=len(reads), worst=worst, tolerance=tolerance)


def rows(result):
    """The figures of a run as CSV rows (bench/README.md): tarsio's tokens per second beside
    each alternative (goals on the faster bfloat16 one and on the device one), and each
    operation's bandwidth beside the read bandwidth."""
    args, decoders = result["args"], result["decoders"]
    case = f"LLaMA-7B layer batch {args.batch} {args.dtype} cache {args.cache} tokens {args.tokens}"

    def rate(d):
        return args.batch / d.median_step()

    tarsio_decoder, *cpu, device = decoders
    best_cpu = max(cpu, key=rate)
    out = [make_row("layer", case, "tokens/s", rate(tarsio_decoder), "tokens/s", f"{best_cpu.name} (best)",
                    rate(best_cpu), GOAL_CPU),
           make_row("layer", case, "tokens/s", rate(tarsio_decoder), "tokens/s", device.name, rate(device),
                    GOAL_DEVICE)]
    out += [make_row("layer", case, "tokens/s", rate(tarsio_decoder), "tokens/s", d.name, rate(d)) for d in cpu]
    if result["read_gbs"]:
        for op in DeviceLayer.OPS:
            us = statistics.mean(result["per_op"][op]) if result["per_op"][op] else 0
            if us:
                out.append(make_row("layer", f"{case} {op}", "bandwidth", result["moved"][op] / us / 1e3, "GB/s",
                                    "read bandwidth", result["read_gbs"]))
    return out


def report(result):
    """Prints the run: where tarsio's step goes, each decoder's tokens per second, the
    ratios with their goals, and each result's difference from the reference."""
    args, decoders = result["args"], result["decoders"]
    tarsio_decoder = decoders[0]
    read = result["read_gbs"]
    print(f"\nLLaMA-7B layer, batch {args.batch}, {args.dtype}, cache {args.cache} -> {args.cache + args.tokens} keys; "
          f"device on {sarvenkit_threads()} workers; read bandwidth "
          + (f"{read:.1f} GB/s (best of {result['read_count']} in this run)" if read else "not measured"))

    step_us = statistics.mean(tarsio_decoder.seconds) * 1e6
    print(f"\nwhere a tarsio step goes (mean of {len(tarsio_decoder.seconds)} steps, {step_us / 1e3:.2f} ms):")
    print(f"{'operation':<10} {'us/call':>10} {'share':>7} {'GB/s':>8} {'of read':>8}")
    kernels = 0.0
    for op in DeviceLayer.OPS:
        calls = result["per_op"][op]
        us = statistics.mean(calls) if calls else 0.0
        kernels += us
        gbs = result["moved"][op] / us / 1e3 if us else 0.0
        print(f"{op:<10} {us:>10.1f} {100 * us / step_us:>6.1f}% {gbs:>8.2f} "
              + (f"{gbs / read:>8.2f}" if read else f"{'-':>8}"))
    print(f"{'rest':<10} {step_us - kernels:>10.1f} {100 * (step_us - kernels) / step_us:>6.1f}%   "
          "(norms, rotary embeddings, cache writes, activation, residual adds, host)")

    print("\ntokens per second (median step):")
    for d in decoders:
        print(f"  {d.name:<46} {args.batch / d.median_step():>9.2f} ({1e3 * d.median_step():.1f} ms per step)")
    print("tarsio against what a user would run instead:")
    for r in rows(result):
        if r["goal"]:
            print(f"  tarsio / {r['baseline']}: {float(r['ratio']):.2f}x  goal {r['goal']} {verdict(r)}")

    print("\nlargest difference from float32 PyTorch on the CPU:")
    for d in decoders:
        ok = result["worst"][d.name] <= result["tolerance"][d.name]
        print(f"  {d.name:<46} {result['worst'][d.name]:.3e} (tolerance {result['tolerance'][d.name]:.3e}) "
              f"{'ok' if ok else 'OUT OF TOLERANCE'}")

    if args.profile:
        print(f"\n{'kernel':<40} {'label':<14} {'us':>10}")
        for r in result["records"]:
            print(f"{r.kernel:<40} {r.label:<14} {r.duration_us:>10.1f}")


def within_tolerance(result):
    return all(result["worst"][name] <= result["tolerance"][name] for name in result["worst"])


def main(argv=None):
    result = run(parse_args(argv))
    report(result)
    return 0 if within_tolerance(result) else 1


if __name__ == "__main__":
    sys.exit(main())
