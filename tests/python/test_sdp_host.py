"""The host side of sdp_forward: shape checks, dispatch, launchers and refusals."""

import subprocess
import sys

import pytest
import torch

import sarvenkit
import tarsio

XPU = "xpu"


def qkv(bsz=1, heads=2, kv_len=3, dtype=torch.half, q_len=1, head_dim=128):
    q = torch.zeros(bsz, heads, q_len, head_dim, dtype=dtype, device=XPU)
    k = torch.zeros(bsz, heads, kv_len, 128, dtype=dtype, device=XPU)
    v = torch.zeros(bsz, heads, kv_len, 128, dtype=dtype, device=XPU)
    return q, k, v


def allocations():
    """Blocks taken from the system so far, with the cache emptied first, so that any
    allocation from here on takes a new one."""
    sarvenkit.synchronize()
    sarvenkit.empty_cache()
    return sarvenkit.memory_stats()["system_allocations"]


def launch(*args):
    with sarvenkit.profile() as p:
        out = tarsio.sdp_forward(*args)
        sarvenkit.synchronize()
    return out, p.records


@pytest.mark.parametrize(
    "q_shape, message",
    [((1, 32, 3, 128), "q_len must be 1 for this kernel impl"),
     ((1, 32, 3, 64), "q_len must be 1 for this kernel impl"),
     ((1, 32, 1, 64), "hidden dim must be 128 for this kernel impl")],
    ids=["q_len", "q_len-before-head-size", "head-size"],
)
def test_shape_checks_in_order(q_shape, message):
    q = torch.zeros(*q_shape, dtype=torch.half, device=XPU)
    _, k, v = qkv(heads=32)
    before = allocations()
    with pytest.raises(RuntimeError, match=message):
        tarsio.sdp_forward(q, k, v)
    assert allocations() == before


@pytest.mark.parametrize(
    "q_shape, k_shape",
    [((1, 32, 128), (1, 32, 3, 128)), ((1, 32, 1, 128), (32, 128))],
    ids=["q-3d", "k-2d"],
)
def test_too_few_dimensions_fail_in_pytorchs_accessors(q_shape, k_shape):
    q = torch.zeros(*q_shape, dtype=torch.half, device=XPU)
    k = torch.zeros(*k_shape, dtype=torch.half, device=XPU)
    with pytest.raises(IndexError, match="Dimension out of range"):
        tarsio.sdp_forward(q, k, k)


@pytest.mark.parametrize(
    "kv_len, global_range, local_range, line",
    [(0, (0, 2), (0, 1), 516), (1, (32, 2), (1, 1), 516), (17, (32 * 17, 2), (17, 1), 516), (128, (32 * 128, 2), (128, 1), 516),
     (129, (32 * 64, 2), (64, 1), 530)],
)
def test_half_launch_by_kv_len(kv_len, global_range, local_range, line):
    out, (r,) = launch(*qkv(bsz=2, heads=32, kv_len=kv_len))
    assert out.shape == (2, 4096) and out.dtype == torch.half
    assert (r.global_range, r.local_range) == (global_range, local_range)
    assert (r.file, r.function, r.line, r.column) == ("sdp_xpu_kernel_fp16_vecra", "sdp_xpu_kernel_fp16", line, 13)
    assert r.kernel == ("sdpFp16SingleBlock" if kv_len <= 128 else "sdpFp16Chunked")
    assert r.params == [(3, 8, 0), (3, 8, 8), (3, 8, 16), (3, 8, 24), (1, 8, 32), (1, 8, 40), (1, 8, 48)]


@pytest.mark.parametrize("kv_len", [1, 200])
def test_float_launch_is_chunked_for_every_kv_len(kv_len):
    out, (r,) = launch(*qkv(bsz=2, heads=32, kv_len=kv_len, dtype=torch.float))
    assert out.shape == (2, 4096) and out.dtype == torch.float
    assert (r.global_range, r.local_range) == ((2048, 2), (64, 1))
    assert (r.kernel, r.file, r.function, r.line, r.column) == (
        "sdpFp32Chunked", "sdp_xpu_kernel_fp16_vecra", "sdp_xpu_kernel_fp32", 563, 11)
    assert r.params == [(3, 8, 0), (3, 8, 8), (3, 8, 16), (3, 8, 24), (1, 8, 32)]


@pytest.mark.parametrize("dtype", [torch.half, torch.float])
def test_no_keys_gives_zeros(dtype):
    q, k, v = qkv(heads=3, kv_len=0, dtype=dtype)
    q.fill_(1)
    out = tarsio.sdp_forward(q, k, v)
    sarvenkit.synchronize()
    assert torch.equal(out.cpu(), torch.zeros(1, 3 * 128, dtype=dtype))


@pytest.mark.parametrize("bsz, heads", [(0, 32), (1, 0), (2, 0)])
def test_empty_batch_or_heads_give_empty_outputs(bsz, heads):
    for dtype in (torch.half, torch.float):
        out = tarsio.sdp_forward(*qkv(bsz=bsz, heads=heads, kv_len=5, dtype=dtype))
        sarvenkit.synchronize()
        assert out.shape == (bsz, heads * 128)


def test_each_call_returns_a_new_tensor():
    q, k, v = qkv()
    out = tarsio.sdp_forward(q, k, v)
    assert all(out.data_ptr() != t.data_ptr() for t in (q, k, v))


def test_strided_float_cache_is_made_dense_on_the_device():
    torch.manual_seed(0)
    cache_k = torch.randn(1, 2, 10, 128)
    cache_v = torch.randn(1, 2, 10, 128)
    q = torch.randn(1, 2, 1, 128)
    k, v = cache_k[:, :, :6], cache_v[:, :, :6]
    out = tarsio.sdp_forward(q.to(XPU), cache_k.to(XPU)[:, :, :6], cache_v.to(XPU)[:, :, :6])
    scores = (q.double() @ k.double().transpose(-1, -2)) / 128 ** 0.5
    ref = (torch.softmax(scores, -1) @ v.double()).reshape(1, 256)
    torch.testing.assert_close(out.cpu().double(), ref, rtol=1e-4, atol=1e-4)


def half(*shape, device=XPU):
    return torch.zeros(*shape, dtype=torch.half, device=device)


def odd_head_stride():
    """k [1, 2, 3, 128] whose second head starts 385 elements in: an odd half offset."""
    return half(770).as_strided((1, 2, 3, 128), (770, 385, 128, 1))


def misaligned(*shape):
    n = 1
    for s in shape:
        n *= s
    return torch.zeros(n + 1, dtype=torch.half, device=XPU)[1:].view(*shape)


def expanded_cache(dtype, kv_len=300000):
    """k and v [1, 32, kv_len, 128] over one row of storage, every row the same."""
    row = torch.zeros(1, 1, 1, 128, dtype=dtype, device=XPU)
    return row.expand(1, 32, kv_len, 128), row.expand(1, 32, kv_len, 128)


REFUSALS = [
    ("bfloat16-q", lambda: tuple(t.to(torch.bfloat16) for t in qkv()), "Half or Float"),
    ("double-q", lambda: tuple(t.double() for t in qkv()), "Half or Float"),
    ("batch-without-32-heads", lambda: qkv(bsz=2, heads=8), "exactly 32 heads"),
    ("q-not-dense", lambda: (half(1, 2, 1, 256)[..., :128], half(1, 2, 3, 128), half(1, 2, 3, 128)), "dense"),
    ("k-other-type", lambda: (half(1, 2, 1, 128), half(1, 2, 3, 128).float(), half(1, 2, 3, 128)), "element type"),
    ("v-other-device", lambda: (half(1, 2, 1, 128), half(1, 2, 3, 128), half(1, 2, 3, 128, device="xpu:1")),
     "device"),
    ("k-fewer-heads", lambda: (half(1, 2, 1, 128), half(1, 1, 3, 128), half(1, 1, 3, 128)), "must be \\[1, 2, 3, 128\\]"),
    ("k-head-size", lambda: (half(1, 2, 1, 128), half(1, 2, 3, 64), half(1, 2, 3, 64)), "must be \\[1, 2, 3, 128\\]"),
    ("v-shorter", lambda: (half(1, 2, 1, 128), half(1, 2, 3, 128), half(1, 2, 2, 128)), "must be \\[1, 2, 3, 128\\]"),
    ("k-rows-not-contiguous", lambda: (half(1, 2, 1, 128), half(1, 2, 128, 3).transpose(2, 3),
                                       half(1, 2, 128, 3).transpose(2, 3)), "128 contiguous elements"),
    ("v-strides-differ", lambda: (half(1, 2, 1, 128), half(1, 2, 3, 128), half(1, 2, 5, 128)[:, :, :3]),
     "k's strides"),
    ("odd-head-stride", lambda: (half(1, 2, 1, 128), odd_head_stride(), odd_head_stride()), "multiple of 4 bytes"),
    ("misaligned-q", lambda: (misaligned(1, 2, 1, 128), half(1, 2, 3, 128), half(1, 2, 3, 128)),
     "multiple of 4 bytes"),
    # Keys and values read through dense copies that would exceed the kernels' 32-bit
    # offsets (4.6 GiB): a strided Float cache, and a half cache with a sign bit.
    ("float-strided-beyond-4-gib", lambda: (torch.zeros(1, 32, 1, 128, device=XPU), *expanded_cache(torch.float)),
     "4 GiB"),
    ("half-negative-beyond-4-gib", lambda: (half(1, 32, 1, 128), *(torch._neg_view(t) for t in expanded_cache(
        torch.half, 600000))), "4 GiB"),
]


@pytest.mark.parametrize("name, args, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_allocate_and_submit_nothing(name, args, message):
    q, k, v = args()
    before = allocations()
    with sarvenkit.profile() as p:
        with pytest.raises(RuntimeError, match=message):
            tarsio.sdp_forward(q, k, v)
    assert p.records == []
    assert allocations() == before
    assert sarvenkit.memory_stats()["peak_allocated_bytes"] < 2 ** 32


# Holds a second stream of the device, then asks for attention over no key in half on
# the current stream. The zeros are written in the current stream's order, so the call
# returns while the other stream is still held; a call that waited for the whole device
# would wait for the held stream, with the interpreter lock, for ever.
NO_KEYS_BESIDE_A_HELD_STREAM = """
import torch, sarvenkit, tarsio
from sarvenkit import _C
args = [torch.zeros(2, 32, n, 128, dtype=torch.half, device="xpu") for n in (1, 0, 0)]
busy = sarvenkit.Stream()
gate = _C._hold_stream(busy.device_index, busy.stream_id)
out = tarsio.sdp_forward(*args)
held = not busy.query()
gate.release()
sarvenkit.synchronize()
print(held, torch.equal(out.cpu(), torch.zeros(2, 4096, dtype=torch.half)))
"""


def test_no_keys_in_half_returns_while_another_stream_is_busy():
    try:
        result = subprocess.run([sys.executable, "-c", NO_KEYS_BESIDE_A_HELD_STREAM], capture_output=True, text=True,
                                timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("sdp_forward with no keys waited for another stream of the device")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True"]


@pytest.mark.parametrize("dtype", [torch.half, torch.float], ids=["half", "float"])
@pytest.mark.parametrize("negated", ["q", "k", "v"])
@pytest.mark.parametrize("capacity", [13, 20], ids=["dense", "cache-view"])
def test_negative_views_are_read_with_their_sign(dtype, negated, capacity):
    # k and v are the first 13 rows of a cache of `capacity` rows; the result must be
    # exactly that of the same call on the negated values.
    g = torch.Generator().manual_seed(4)
    q = torch.randn(2, 32, 1, 128, generator=g).to(dtype)
    k_cache, v_cache = (torch.randn(2, 32, capacity, 128, generator=g).to(dtype) for _ in range(2))
    values = {"q": q, "k": k_cache[:, :, :13], "v": v_cache[:, :, :13]}
    views = {"q": q.to(XPU), "k": k_cache.to(XPU)[:, :, :13], "v": v_cache.to(XPU)[:, :, :13]}
    values[negated] = -values[negated]
    views[negated] = torch._neg_view(views[negated])
    want = tarsio.sdp_forward(*(t.contiguous().to(XPU) for t in values.values()))
    out = tarsio.sdp_forward(*views.values())
    sarvenkit.synchronize()
    torch.testing.assert_close(out.cpu(), want.cpu(), rtol=0, atol=0)
