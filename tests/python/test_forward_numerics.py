"""forward's results against a float64 reference: both kernels for up to 8 rows, at::linear
for 9, in half, float and double, under checked execution."""

import pytest
import torch

import sarvenkit
import tarsio

XPU = "xpu"
DTYPES = [torch.half, torch.float, torch.double]
# Error allowed against sum over k of |x w|: a few unit roundoffs of the element type for
# the kernels, more for at::linear, whose float and double sums run along all of K.
KERNEL_TOLERANCE = {torch.half: 2.0 ** -10, torch.float: 2.0 ** -22, torch.double: 2.0 ** -48}
LINEAR_TOLERANCE = {torch.half: 2.0 ** -10, torch.float: 2.0 ** -18, torch.double: 2.0 ** -44}

# K = 4096 reads the reshaped layout, given as [N / 16, 4096, 16] or flattened to
# [N, 4096]; K = 11008 reads a row-major [N, 11008].
SHAPES = [(4096, n) for n in (16, 32, 4096, 11008)] + [(11008, n) for n in (4, 8, 4096)]


def rows_for(n):
    """Every row count from 0 to 9 for small weights; the edges for large ones."""
    return range(10) if n <= 32 else (1, 8, 9)


def reshaped(w):
    """The [N / 16, K, 16] layout the K = 4096 kernel reads, of a row-major [N, K] weight."""
    n, k = w.shape
    return w.reshape(n // 16, 16, k).transpose(1, 2).contiguous()


def reference_forward(x, w64, w64_abs):
    """x times the transposed row-major weight in float64, and sum over k of |x w|."""
    x64 = x.double()
    return x64 @ w64.t(), x64.abs() @ w64_abs.t()


def uniform(shape, dtype, generator):
    # Multiples of 1/1024 in [-1, 1]: exact in half, so every type sees the same values.
    return torch.randint(-1024, 1025, shape, generator=generator, dtype=torch.int16).to(dtype).div_(1024)


@pytest.mark.parametrize("dtype", DTYPES, ids=["half", "float", "double"])
@pytest.mark.parametrize("k, n", SHAPES, ids=[f"K{k}-N{n}" for k, n in SHAPES])
def test_forward_matches_reference(dtype, k, n):
    g = torch.Generator().manual_seed(k + n)
    w = uniform((n, k), dtype, g)
    if k == 4096:
        w3 = reshaped(w).to(XPU)
        kernel_weights = {"[N/16, 4096, 16]": w3, "[N, 4096]": w3.view(n, k)}
    else:
        kernel_weights = {"[N, 11008]": w.to(XPU)}
    linear_weight = w.to(XPU)  # more than 8 rows go through at::linear, which reads [N, K] row-major
    w64 = w.double()
    w64_abs = w64.abs()
    for m in rows_for(n):
        x = uniform((m, k), dtype, g)
        expected, scale = reference_forward(x, w64, w64_abs)
        weights = kernel_weights if m <= 8 else {"row-major [N, K]": linear_weight}
        tolerance = (KERNEL_TOLERANCE if m <= 8 else LINEAR_TOLERANCE)[dtype]
        for layout, weight in weights.items():
            with sarvenkit.checked():
                out = tarsio.forward(x.to(XPU), weight)
                sarvenkit.synchronize()
            assert out.shape == (m, n) and out.dtype == dtype and out.device.type == XPU
            error = (out.cpu().double() - expected).abs()
            worst = (error - tolerance * scale).max().item() if m > 0 else 0.0
            assert worst <= 0.0, f"M = {m}, weight {layout}: error beyond tolerance by {worst}"


@pytest.mark.parametrize("dtype", DTYPES, ids=["half", "float", "double"])
@pytest.mark.parametrize("k, n", [(4096, 32), (11008, 8)], ids=["K4096", "K11008"])
def test_all_ones_give_exactly_k(dtype, k, n):
    w = torch.ones(n, k, dtype=dtype)
    weight = (reshaped(w) if k == 4096 else w).to(XPU)
    with sarvenkit.checked():
        out = tarsio.forward(torch.ones(8, k, dtype=dtype, device=XPU), weight)
        sarvenkit.synchronize()
    assert torch.equal(out.cpu().double(), torch.full((8, n), float(k), dtype=torch.double))
