#!/usr/bin/python3
"""Decode tokens through one LLaMA-7B-shaped decoder layer on the XPU device.

The q, k, v and o projections and the MLP run through tarsio.forward, attention through
tarsio.sdp_forward; norms, rotary embeddings, the activation and the residual adds are
plain PyTorch on the device. The same layer is computed in float32 by plain PyTorch on
the CPU, and the example fails (exit status 1) when the two differ by more than the
tolerance of the element type.

What a user would run instead, the same layer in plain PyTorch in bfloat16 on the CPU
(same weights, same cache), decodes the same tokens too, at PyTorch's default thread count
and at one thread per core; the faster of the two is set beside the device's tokens per
second.
"""

import argparse
import math
import os
import sys
import time

import torch

import sarvenkit
import tarsio

# PyTorch's own thread count, before anything here changes it.
DEFAULT_TORCH_THREADS = torch.get_num_threads()

HIDDEN = 4096
HEADS = 32
HEAD_DIM = 128
MLP = 11008
# Largest difference from the float32 reference, relative to the reference's largest
# magnitude, that still counts as the same result.
TOLERANCE = {torch.half: 2e-2, torch.float: 1e-4}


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
    """The same layer by plain PyTorch on the CPU in `dtype`: float32 for the reference,
    bfloat16 for what a user would run without the device."""

    def __init__(self, layer, dtype=torch.float32):
        self.dtype = dtype
        self.wq, self.wk, self.wv, self.wo = (w.to(dtype) for w in (layer.wq, layer.wk, layer.wv, layer.wo))
        self.w_gate, self.w_up, self.w_down = (w.to(dtype) for w in (layer.w_gate, layer.w_up, layer.w_down))
        self.norm1, self.norm2 = layer.norm1.to(dtype), layer.norm2.to(dtype)
        self.k_cache = layer.k_cache.to(dtype, copy=True)
        self.v_cache = layer.v_cache.to(dtype, copy=True)

    def step(self, x, position):
        linear = torch.nn.functional.linear
        x = x.to(self.dtype)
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


def torch_thread_counts():
    """PyTorch's default thread count and one thread per core (one count when they agree)."""
    cores = os.cpu_count() or 1
    return [DEFAULT_TORCH_THREADS] if DEFAULT_TORCH_THREADS == cores else [DEFAULT_TORCH_THREADS, cores]


def sarvenkit_threads():
    """The device's worker count: SARVENKIT_NUM_THREADS, else one per core."""
    value = os.environ.get("SARVENKIT_NUM_THREADS", "")
    return int(value) if value.isdigit() and int(value) >= 1 else os.cpu_count() or 1


def decode_with_torch(layer, inputs, first_position, threads):
    """Seconds per step of decoding `inputs` from `first_position` by plain PyTorch in
    bfloat16 on the CPU with `threads` threads, after one warm-up step, and the outputs."""
    before = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        model = ReferenceLayer(layer, torch.bfloat16)
        model.step(inputs[0], first_position)  # warm-up, overwritten by the first step
        outputs = []
        elapsed = 0.0
        for i, x in enumerate(inputs):
            start = time.perf_counter()
            outputs.append(model.step(x, first_position + i))
            elapsed += time.perf_counter() - start
        return elapsed / len(inputs), outputs
    finally:
        torch.set_num_threads(before)


def progress(done, total, width=40):
    filled = width * done // total
    sys.stderr.write(f"\rdecoding [{'#' * filled}{'.' * (width - filled)}] {done}/{total} tokens")
    if done == total:
        sys.stderr.write("\n")
    sys.stderr.flush()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tokens", type=int, default=32, help="tokens to decode (default 32)")
    parser.add_argument("--cache", type=int, default=1000, help="keys in the cache before the first token (default 1000)")
    parser.add_argument("--batch", type=int, default=1, help="sequences decoded together, 1 to 8 (default 1)")
    parser.add_argument("--dtype", choices=["half", "float"], default="half", help="element type on the device")
    parser.add_argument("--profile", action="store_true", help="print sarvenkit's kernel records")
    args = parser.parse_args(argv)
    if not 1 <= args.batch <= 8 or args.tokens < 1 or args.cache < 0:
        parser.error("--batch must be 1 to 8, --tokens at least 1 and --cache at least 0")
    dtype = torch.half if args.dtype == "half" else torch.float

    torch.manual_seed(0)
    capacity = args.cache + args.tokens
    layer = Layer(args.batch, args.cache, capacity)
    device_layer = DeviceLayer(layer, dtype)
    reference = ReferenceLayer(layer)
    inputs = [torch.randn(args.batch, HIDDEN) for _ in range(args.tokens)]

    # One warm-up token, undone afterwards, so that timings exclude first-call costs.
    device_layer.step(inputs[0].to(dtype).to("xpu"), args.cache)
    sarvenkit.synchronize()

    outputs = []
    elapsed = 0.0
    with sarvenkit.profile() as prof:
        for i, x in enumerate(inputs):
            x_dev = x.to(dtype).to("xpu")
            start = time.perf_counter()
            y = device_layer.step(x_dev, args.cache + i)
            sarvenkit.synchronize()
            elapsed += time.perf_counter() - start
            outputs.append(y.cpu())
            progress(i + 1, args.tokens)

    records = [r for r in prof.records if r.label == "ovrin_kernel"]
    per_op = {op: [] for op in DeviceLayer.OPS}
    for i, r in enumerate(records):
        per_op[DeviceLayer.OPS[i % len(DeviceLayer.OPS)]].append(r.duration_us)
    el = torch.tensor([], dtype=dtype).element_size()

    print(f"\nLLaMA-7B layer, batch {args.batch}, {args.dtype}, cache {args.cache} -> {capacity} keys")
    print(f"{'operation':<10} {'us/call':>10} {'GB/s':>8}")
    for op in DeviceLayer.OPS:
        us = sum(per_op[op]) / max(1, len(per_op[op]))
        if op == "attention":
            keys = args.cache + (args.tokens + 1) / 2
            moved = 2 * args.batch * HEADS * keys * HEAD_DIM * el
        else:
            moved = device_layer.bytes[op]
        print(f"{op:<10} {us:>10.1f} {moved / us / 1e3 if us else 0:>8.2f}")
    tokens_per_second = args.tokens * args.batch / elapsed
    print(f"tokens per second: {tokens_per_second:.2f} ({1e3 * elapsed / args.tokens:.1f} ms per step)")

    # What a user would run instead: the same layer in bfloat16 by plain PyTorch on the CPU.
    torch_steps = {}
    for threads in torch_thread_counts():
        torch_steps[threads], torch_outputs = decode_with_torch(layer, inputs, args.cache, threads)
    best_threads = min(torch_steps, key=torch_steps.get)
    torch_rate = args.batch / torch_steps[best_threads]
    print("plain PyTorch bfloat16 on the CPU: "
          + ", ".join(f"{args.batch / step:.2f} tokens per second with {threads} threads"
                      for threads, step in torch_steps.items())
          + f"; best {torch_rate:.2f} ({1e3 * torch_steps[best_threads]:.1f} ms per step, {best_threads} threads)")
    print(f"tarsio / plain PyTorch bfloat16: {tokens_per_second / torch_rate:.2f}x "
          f"(device on {sarvenkit_threads()} workers, PyTorch on {best_threads} threads)")

    if args.profile:
        print(f"\n{'kernel':<40} {'label':<14} {'us':>10}")
        for r in records:
            print(f"{r.kernel:<40} {r.label:<14} {r.duration_us:>10.1f}")

    worst = 0.0
    worst_torch = 0.0
    scale = 0.0
    for i, x in enumerate(inputs):
        ref = reference.step(x, args.cache + i)
        worst = max(worst, (outputs[i].float() - ref).abs().max().item())
        worst_torch = max(worst_torch, (torch_outputs[i].float() - ref).abs().max().item())
        scale = max(scale, ref.abs().max().item())
    limit = TOLERANCE[dtype] * max(1.0, scale)
    ok = worst <= limit
    print(f"largest difference from float32 PyTorch on the CPU: {worst:.3e} (tolerance {limit:.3e}) "
          f"{'ok' if ok else 'OUT OF TOLERANCE'}; plain PyTorch bfloat16: {worst_torch:.3e}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
