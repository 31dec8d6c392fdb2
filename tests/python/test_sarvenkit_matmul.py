"""Matrix products on the XPU device (mm, addmm, bmm and what torch.nn.functional.linear
makes of them) in Half, Float and Double against float64 references."""

import pytest
import torch

import sarvenkit

# Half products accumulate in float and round once, so they stay within about one unit
# in the last place of half; float and double within a few of their own.
TOLERANCE = {torch.half: (2e-3, 2e-3), torch.float32: (1e-5, 1e-5), torch.float64: (1e-12, 1e-12)}
DTYPES = list(TOLERANCE)


def data(shape, dtype, seed):
    g = torch.Generator().manual_seed(seed)
    # multiples of 1/64 in [-1, 1]: exact in every dtype, so all see the same inputs
    return (torch.randint(-64, 65, shape, generator=g).double() / 64).to(dtype)


def reference_linear(x, w, b=None):
    out = x.double() @ w.double().t()
    return out if b is None else out + b.double()


def reference_addmm(s, a, b, beta, alpha):
    return beta * s.double() + alpha * (a.double() @ b.double())


def check(got, expected, dtype):
    assert got.is_xpu and got.dtype == dtype
    rtol, atol = TOLERANCE[dtype]
    torch.testing.assert_close(got.cpu().double(), expected, rtol=rtol, atol=atol * expected.abs().max().item())


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("m, k, n", [(9, 16, 8), (33, 256, 40), (128, 4096, 16)])
@pytest.mark.parametrize("bias", [False, True])
def test_linear_with_more_than_eight_rows(m, k, n, dtype, bias):
    x, w = data((m, k), dtype, 1), data((n, k), dtype, 2)
    b = data((n,), dtype, 3) if bias else None
    got = torch.nn.functional.linear(x.to("xpu"), w.to("xpu"), None if b is None else b.to("xpu"))
    check(got, reference_linear(x, w, b), dtype)


@pytest.mark.parametrize("dtype", DTYPES)
def test_linear_of_a_three_dimensional_input(dtype):
    x, w, b = data((2, 9, 32), dtype, 4), data((24, 32), dtype, 5), data((24,), dtype, 6)
    got = torch.nn.functional.linear(x.to("xpu"), w.to("xpu"), b.to("xpu"))
    check(got, reference_linear(x, w, b), dtype)


def test_half_products_are_rounded_once():
    # 2048 + 1 + 1 + ...: a half accumulator would stay at 2048, a float one reaches 2112
    k = 65
    a = torch.ones(1, k, dtype=torch.half)
    a[0, 0] = 2048
    got = torch.mm(a.to("xpu"), torch.ones(k, 1, dtype=torch.half, device="xpu"))
    assert got.item() == 2112


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("transpose_a, transpose_b", [(False, False), (True, False), (False, True)])
def test_mm_of_strided_operands(dtype, transpose_a, transpose_b):
    a = data((12, 7), dtype, 7)
    b = data((7, 5), dtype, 8)
    xa = a.t().contiguous().to("xpu").t() if transpose_a else a.to("xpu")
    xb = b.t().contiguous().to("xpu").t() if transpose_b else b.to("xpu")
    check(torch.mm(xa, xb), a.double() @ b.double(), dtype)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("beta, alpha, bias_shape", [(1, 1, (5,)), (0.5, 2, (6, 5)), (0, -1, (1, 5))])
def test_addmm(dtype, beta, alpha, bias_shape):
    s, a, b = data(bias_shape, dtype, 9), data((6, 11), dtype, 10), data((11, 5), dtype, 11)
    got = torch.addmm(s.to("xpu"), a.to("xpu"), b.to("xpu"), beta=beta, alpha=alpha)
    check(got, reference_addmm(s.expand(6, 5), a, b, beta, alpha), dtype)


@pytest.mark.parametrize("dtype", DTYPES)
def test_bmm(dtype):
    a, b = data((3, 10, 6), dtype, 12), data((3, 6, 4), dtype, 13)
    check(torch.bmm(a.to("xpu"), b.to("xpu")), a.double() @ b.double(), dtype)


def test_products_run_in_order_with_the_stream():
    a = data((16, 16), torch.float32, 14)
    x = a.to("xpu")
    s = sarvenkit.Stream()
    with sarvenkit.stream(s):
        for _ in range(4):
            x = torch.mm(x, x) / 16
    expected = a.double()
    for _ in range(4):
        expected = expected @ expected / 16
    check(x, expected, torch.float32)


def test_integer_products_go_through_the_cpu_kernels():
    a = torch.arange(12).reshape(3, 4)
    got = torch.mm(a.to("xpu"), a.t().to("xpu"))
    assert got.is_xpu and torch.equal(got.cpu(), a @ a.t())


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: torch.mm(torch.ones(2, 3, device="xpu"), torch.ones(4, 5, device="xpu")),
         r"shapes cannot be multiplied \(2x3 and 4x5\)"),
        (lambda: torch.mm(torch.ones(2, 3, device="xpu"), torch.ones(3, 5, device="xpu", dtype=torch.double)),
         "same dtype"),
        (lambda: torch.bmm(torch.ones(2, 2, 3, device="xpu"), torch.ones(3, 3, 1, device="xpu")), "batch sizes"),
        (lambda: torch.addmm(torch.ones(3, device="xpu"), torch.ones(2, 2, device="xpu"),
                             torch.ones(2, 5, device="xpu")), "cannot be broadcast"),
        (lambda: torch.mm(torch.ones(2, 3, device="xpu"), torch.ones(3, 5)), "expected|device"),
    ],
    ids=["shapes", "dtypes", "batches", "bias", "devices"],
)
def test_bad_operands_are_refused(call, message):
    with pytest.raises(RuntimeError, match=message):
        call()
