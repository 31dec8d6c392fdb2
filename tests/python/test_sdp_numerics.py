"""sdp_forward's results against a float64 softmax(q k^T / sqrt(128)) v: the single-block
and chunked half kernels and the single-precision kernel, under checked execution."""

import math

import pytest
import torch

import sarvenkit
import tarsio

XPU = "xpu"
# The half kernels score q . k in float and round the output to half; the single-precision
# kernel is float throughout.
TOLERANCE = {torch.half: dict(atol=3e-3, rtol=4e-3), torch.float: dict(atol=2e-6, rtol=2e-5)}


def reference_sdp(q, k, v):
    """softmax(q k^T / sqrt(128)) v in float64, as [bsz, heads * 128]."""
    scores = q.double() @ k.double().transpose(-1, -2) / math.sqrt(128)
    out = torch.softmax(scores, dim=-1) @ v.double()
    return out.reshape(q.shape[0], -1)


def uniform(shape, scale, dtype, generator):
    return ((torch.rand(shape, generator=generator, dtype=torch.double) * 2 - 1) * scale).to(dtype)


def run(q, k, v):
    with sarvenkit.checked():
        out = tarsio.sdp_forward(q.to(XPU), k.to(XPU), v.to(XPU))
        sarvenkit.synchronize()
    assert out.shape == (q.shape[0], q.shape[1] * 128) and out.dtype == q.dtype and out.device.type == XPU
    return out.cpu().double()


# (dtype, bsz, heads, kv_len): half kv_len <= 128 runs the single-block kernel, above it
# the chunked one; float always runs the chunked single-precision kernel.
CASES = [(torch.half, 1, 2, n) for n in (1, 9, 121, 128, 129, 193, 1000)] + [
    (torch.float, 1, 2, n) for n in (1, 9, 128, 129, 193, 1000)
] + [(dtype, 1, 40, n) for dtype in (torch.half, torch.float) for n in (9, 129)] + [
    (dtype, 2, 32, n) for dtype in (torch.half, torch.float) for n in (17, 193)
]


def case_id(case):
    dtype, bsz, heads, kv_len = case
    return f"{'half' if dtype == torch.half else 'float'}-b{bsz}-h{heads}-kv{kv_len}"


@pytest.mark.parametrize("case", CASES, ids=[case_id(c) for c in CASES])
def test_sdp_matches_reference(case):
    dtype, bsz, heads, kv_len = case
    g = torch.Generator().manual_seed(kv_len + heads)
    q = uniform((bsz, heads, 1, 128), 4.0, dtype, g)
    k = uniform((bsz, heads, kv_len, 128), 1.0, dtype, g)
    v = uniform((bsz, heads, kv_len, 128), 1.0, dtype, g)
    torch.testing.assert_close(run(q, k, v), reference_sdp(q, k, v), **TOLERANCE[dtype])


@pytest.mark.parametrize("bsz, heads, kv_len, capacity", [(2, 32, 17, 100), (1, 3, 200, 513), (2, 32, 150, 300)])
def test_half_cache_views_are_read_correctly(bsz, heads, kv_len, capacity):
    # Keys and values as the first kv_len rows of a longer preallocated cache.
    g = torch.Generator().manual_seed(capacity)
    q = uniform((bsz, heads, 1, 128), 4.0, torch.half, g)
    k_cache = uniform((bsz, heads, capacity, 128), 1.0, torch.half, g).to(XPU)
    v_cache = uniform((bsz, heads, capacity, 128), 1.0, torch.half, g).to(XPU)
    k, v = k_cache[:, :, :kv_len], v_cache[:, :, :kv_len]
    assert k.stride(1) == capacity * 128
    torch.testing.assert_close(run(q, k, v), reference_sdp(q, k.cpu(), v.cpu()), **TOLERANCE[torch.half])


@pytest.mark.parametrize("dtype", [torch.half, torch.float], ids=["half", "float"])
@pytest.mark.parametrize("kv_len", [9, 300])
@pytest.mark.parametrize("sign", [1, -1, 0], ids=["plus", "minus", "mixed"])
def test_scores_of_2000_give_finite_results(dtype, kv_len, sign):
    # One non-zero query column makes every score exact in half: key r scores
    # sign * (2000 - 10 * (r % 8)), or +-2000 alternately (sign 0).
    g = torch.Generator().manual_seed(5)
    q = torch.zeros(1, 2, 1, 128, dtype=dtype)
    q[..., 0] = 40
    k = torch.zeros(1, 2, kv_len, 128, dtype=dtype)
    r = torch.arange(kv_len)
    if sign:
        k[..., 0] = (sign * (50 - 0.25 * (r % 8))).to(dtype)
    else:
        k[..., 0] = torch.where(r % 2 == 0, 50.0, -50.0).to(dtype)
    v = uniform((1, 2, kv_len, 128), 1.0, dtype, g)
    out = run(q, k, v)
    assert torch.isfinite(out).all()
    torch.testing.assert_close(out, reference_sdp(q, k, v), **TOLERANCE[dtype])


@pytest.mark.parametrize("dtype, kv_len", [(torch.half, 121), (torch.half, 1000), (torch.float, 1000)],
                         ids=["half-single-block", "half-chunked", "float"])
def test_zero_query_gives_mean_of_values(dtype, kv_len):
    g = torch.Generator().manual_seed(11)
    q = torch.zeros(1, 2, 1, 128, dtype=dtype)
    k = uniform((1, 2, kv_len, 128), 1.0, dtype, g)
    v = uniform((1, 2, kv_len, 128), 1.0, dtype, g)
    mean = v.double().mean(dim=2).reshape(1, -1)
    torch.testing.assert_close(run(q, k, v), mean, **TOLERANCE[dtype])


def overflowing_keys(kv_len, pattern):
    """q = 32 in every column over keys in [-1, 1] but for key 0 (and key 1): scores that
    overflow a half sum. "alternating": key 0 is +32 in even columns and -32 in odd ones
    (true score 0, where a half sum reaches +inf and -inf); "two-large": keys 0 and 1 are
    32 and 31 in every column (scores 131072 and 126976, both past 65504)."""
    g = torch.Generator().manual_seed(kv_len)
    q = torch.full((1, 2, 1, 128), 32.0, dtype=torch.half)
    k = uniform((1, 2, kv_len, 128), 1.0, torch.half, g)
    if pattern == "alternating":
        k[:, :, 0, 0::2], k[:, :, 0, 1::2] = 32, -32
    else:
        k[:, :, 0], k[:, :, 1] = 32, 31
    v = uniform((1, 2, kv_len, 128), 1.0, torch.half, g)
    return q, k, v


def large_scores(kv_len, pattern):
    """q and k entries of 8 N(0, 1): scores of a few hundred after scaling, as outlier
    heads produce them. With 32 heads some row's two best keys lie within a few units of
    each other, where the rounding of a half score shows."""
    g = torch.Generator().manual_seed(kv_len)
    q = (8 * torch.randn(1, 32, 1, 128, generator=g)).half()
    k = (8 * torch.randn(1, 32, kv_len, 128, generator=g)).half()
    v = uniform((1, 32, kv_len, 128), 1.0, torch.half, g)
    return q, k, v


# (inputs, pattern, kv_len, tolerance): the single-block kernel at kv_len 9 and 100, the
# chunked one at 129 and 1000.
SCORE_PRECISION = [(overflowing_keys, p, n, TOLERANCE[torch.half]) for p in ("alternating", "two-large")
                   for n in (9, 129)] + [(large_scores, "normal", n, dict(atol=4e-3, rtol=0)) for n in (100, 1000)]


@pytest.mark.parametrize("make, pattern, kv_len, tolerance", SCORE_PRECISION,
                         ids=[f"{c[0].__name__}-{c[1]}-kv{c[2]}" for c in SCORE_PRECISION])
def test_half_scores_beyond_half_range_stay_accurate(make, pattern, kv_len, tolerance):
    q, k, v = make(kv_len, pattern)
    out = run(q, k, v)
    assert torch.isfinite(out).all()
    torch.testing.assert_close(out, reference_sdp(q, k, v), **tolerance)
