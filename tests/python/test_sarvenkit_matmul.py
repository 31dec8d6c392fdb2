"""Matrix products on the XPU device (mm, addmm, bmm and what torch.nn.functional.linear
makes of them) in Half, Float and Double against float64 references."""

import itertools
import threading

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


# --- Half products at a decoder's shapes, against float accumulation rounded once ---
#
# The inputs are multiples of 1/64 in [-1, 1], so every product and partial sum is exact in
# float whatever the order of the sums: the device's result must then equal the float
# product rounded once to half, bit for bit. Rounding partial sums (or the products) to
# half anywhere on the way would differ.


def reference_half(a, b, bias=None, beta=1, alpha=1):
    out = alpha * (a.float() @ b.float())
    if bias is not None and beta != 0:
        out = out + beta * bias.float()
    return out.half()


def laid_out(t, layout):
    """t on xpu with its last two dimensions in `layout`: "rows" (contiguous), "columns" (a
    transposed view, as F.linear passes a weight), "strided" (neither dimension
    contiguous: every other element of a wider tensor), "broadcast" (one matrix expanded
    over the batch)."""
    if layout == "rows":
        return t.to("xpu")
    if layout == "columns":
        return t.transpose(-1, -2).contiguous().to("xpu").transpose(-1, -2)
    if layout == "strided":
        wide = torch.zeros(*t.shape[:-1], 2 * t.shape[-1], dtype=t.dtype)
        wide[..., ::2] = t
        return wide.to("xpu")[..., ::2]
    assert layout == "broadcast"
    return t[:1].to("xpu").expand(t.shape)


def check_half(got, expected):
    assert got.is_xpu and got.dtype == torch.half and got.shape == expected.shape
    assert torch.equal(got.cpu(), expected), (got.cpu() - expected).abs().max()


@pytest.mark.parametrize("m", [1, 8, 33])
@pytest.mark.parametrize("k", [4096, 11008])
@pytest.mark.parametrize("bias", [False, True])
def test_half_linear_at_decoder_shapes(m, k, bias):
    x, w = data((m, k), torch.half, 20), data((72, k), torch.half, 21)
    b = data((72,), torch.half, 22) if bias else None
    got = torch.nn.functional.linear(x.to("xpu"), w.to("xpu"), None if b is None else b.to("xpu"))
    check_half(got, reference_half(x, w.t(), b))


@pytest.mark.parametrize(
    "m, k, n, layout_a, layout_b",
    [
        (1, 4096, 301, "rows", "columns"),  # matrix-vector, a column tail
        (8, 4100, 67, "strided", "columns"),  # matrix-vector, a K tail, a strided a
        (3, 300, 20, "columns", "strided"),
        (1, 4100, 70, "rows", "rows"),  # one row against a row-major b
        (33, 4096, 136, "rows", "columns"),  # tiles over a transposed b, a panel tail
        (97, 300, 129, "columns", "strided"),  # tails of the row and column tiles
        (200, 520, 17, "rows", "rows"),
        (9, 1, 20, "rows", "columns"),
        (2, 300000, 8, "rows", "columns"),  # a's rows too long to convert whole
    ],
)
def test_half_mm_layouts(m, k, n, layout_a, layout_b):
    a, b = data((m, k), torch.half, 23), data((k, n), torch.half, 24)
    check_half(torch.mm(laid_out(a, layout_a), laid_out(b, layout_b)), reference_half(a, b))


@pytest.mark.parametrize(
    "batch, m, k, n, layout_b",
    [(4, 1, 128, 33, "columns"), (3, 33, 300, 17, "rows"), (2, 9, 64, 130, "strided"), (3, 8, 96, 40, "broadcast"),
     (3, 40, 96, 40, "broadcast")],
)
def test_half_bmm(batch, m, k, n, layout_b):
    a, b = data((batch, m, k), torch.half, 25), data((batch, k, n), torch.half, 26)
    xb = laid_out(b, layout_b)
    if layout_b == "broadcast":
        b = b[:1].expand(b.shape)
    check_half(torch.bmm(a.to("xpu"), xb), reference_half(a, b))


@pytest.mark.parametrize(
    "m, k, n, bias_shape, beta, alpha, layout_b",
    [
        (1, 4096, 300, (300,), 1, 1, "columns"),
        (33, 4096, 136, (1, 136), 0.5, 2, "columns"),
        (8, 256, 40, (8, 1), -1, 0.5, "rows"),
        (33, 256, 40, (33, 40), 2, -1, "strided"),
        (8, 64, 16, (), 1, 1, "columns"),
    ],
)
def test_half_addmm(m, k, n, bias_shape, beta, alpha, layout_b):
    s, a, b = data(bias_shape, torch.half, 27), data((m, k), torch.half, 28), data((k, n), torch.half, 29)
    got = torch.addmm(s.to("xpu"), a.to("xpu"), laid_out(b, layout_b), beta=beta, alpha=alpha)
    check_half(got, reference_half(a, b, s.expand(m, n), beta, alpha))


@pytest.mark.parametrize("m", [4, 40])
def test_half_addmm_with_beta_zero_ignores_the_bias(m):
    s = torch.full((m, 16), float("nan"), dtype=torch.half)
    a, b = data((m, 64), torch.half, 30), data((64, 16), torch.half, 31)
    got = torch.addmm(s.to("xpu"), a.to("xpu"), laid_out(b, "columns"), beta=0, alpha=2)
    check_half(got, reference_half(a, b, alpha=2))


@pytest.mark.parametrize(
    "call",
    [
        lambda d: torch.mm(torch.ones(0, 5, **d), torch.ones(5, 3, **d)),
        lambda d: torch.mm(torch.ones(4, 5, **d), torch.ones(5, 0, **d)),
        lambda d: torch.mm(torch.ones(4, 0, **d), torch.ones(0, 3, **d)),
        lambda d: torch.bmm(torch.ones(0, 4, 5, **d), torch.ones(0, 5, 3, **d)),
        lambda d: torch.bmm(torch.ones(2, 4, 0, **d), torch.ones(2, 0, 3, **d)),
        lambda d: torch.addmm(torch.full((3,), 2.0, **d), torch.ones(4, 0, **d), torch.ones(0, 3, **d), beta=0.5),
    ],
    ids=["no rows", "no columns", "no depth", "no batches", "bmm no depth", "addmm no depth"],
)
def test_half_products_of_empty_sizes(call):
    got = call({"dtype": torch.half, "device": "xpu"})
    expected = call({"dtype": torch.float32, "device": "cpu"}).half()
    check_half(got, expected)


def test_half_products_of_unrounded_data():
    # normal data: the sums' order may move a result by one unit in the last place of half
    g = torch.Generator().manual_seed(34)
    a, b = torch.randn(33, 4096, generator=g).half(), torch.randn(4096, 40, generator=g).half()
    got = torch.mm(a.to("xpu"), laid_out(b, "columns")).cpu().float()
    torch.testing.assert_close(got, reference_half(a, b).float(), rtol=2**-10, atol=2**-14)


@pytest.mark.parametrize("dtype", [torch.half, torch.float32])
def test_products_from_several_threads_on_their_own_streams(dtype):
    # each product spreads over the cores (Half from the queue worker that runs it, Float
    # over the device's workers); several at once must neither mix their tiles nor wait
    # for one another. The data is exact in float whatever the order of the sums.
    a = [data((m, 256), dtype, 40 + m) for m in (1, 8, 33, 40)]
    w = data((96, 256), dtype, 45)
    expected = [reference_half(x, w.t()) if dtype == torch.half else (x.double() @ w.double().t()).float() for x in a]
    results, errors = {}, []

    def run(i):
        try:
            with sarvenkit.stream(sarvenkit.Stream()):
                out = [torch.nn.functional.linear(a[i].to("xpu"), w.to("xpu")) for _ in range(5)]
                results[i] = [o.cpu() for o in out]
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(len(a))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors and len(results) == len(a)
    for i, outs in results.items():
        for out in outs:
            assert torch.equal(out, expected[i])


# --- alpha = 0: the product is skipped, so NaN and infinity in the factors stay out ---
#
# The CPU's float kernels (BLAS) skip the product when alpha is 0: the result is beta *
# input, and with beta = 0 the input is ignored as well. The device's Half path must give
# the same; 0 * inf and 0 * NaN would otherwise make NaN.


def poisoned(shape, seed):
    t = data(shape, torch.float32, seed)
    t.view(-1)[::3] = float("nan")
    t.view(-1)[1::3] = float("inf")
    return t


ALPHA_ZERO_CALLS = {
    "addmm": lambda s, a, b, beta: torch.addmm(s, a, b, beta=beta, alpha=0),
    "addmm_": lambda s, a, b, beta: s.clone().addmm_(a, b, beta=beta, alpha=0),
    "addmm out": lambda s, a, b, beta: torch.addmm(s, a, b, beta=beta, alpha=0,
                                                   out=torch.empty(s.shape, dtype=s.dtype, device=s.device)),
    "linear-shaped addmm": lambda s, a, b, beta: torch.addmm(s[0], a, b.t().contiguous().t(), beta=beta, alpha=0),
    "baddbmm": lambda s, a, b, beta: torch.baddbmm(s.expand(2, *s.shape), a.expand(2, *a.shape),
                                                   b.expand(2, *b.shape), beta=beta, alpha=0),
    "addbmm": lambda s, a, b, beta: torch.addbmm(s, a.expand(2, *a.shape), b.expand(2, *b.shape), beta=beta,
                                                 alpha=0),
}


@pytest.mark.parametrize("call", list(ALPHA_ZERO_CALLS.values()), ids=list(ALPHA_ZERO_CALLS))
@pytest.mark.parametrize("m", [1, 8, 40])
@pytest.mark.parametrize("beta", [0.5, 0])
def test_half_products_with_alpha_zero_skip_the_product(call, m, beta):
    s = data((m, 24), torch.float32, 50)
    if beta == 0:
        s[0, 0] = float("nan")  # ignored as well
    a, b = poisoned((m, 32), 51), poisoned((32, 24), 52)
    expected = call(s, a, b, beta).half()
    got = call(s.half().to("xpu"), a.half().to("xpu"), b.half().to("xpu"), beta)
    check_half(got, expected)


# --- Float products: the device's own kernel, accumulating in float ---
#
# The inputs are multiples of 1/16 in [-1, 1]: every product is a multiple of 2^-8, and
# with K <= 65536 every partial sum stays within 2^16, so each fits float's 24 bits
# whatever the order of the sums. The device's result must then equal the float64
# product bit for bit, on every routine of the kernel (dot products for a few rows
# against K-contiguous columns, packed tiles otherwise, b's panels read in place for a
# few rows against contiguous rows) and every tail of its blocks.


def exact_float(shape, seed):
    g = torch.Generator().manual_seed(seed)
    return torch.randint(-16, 17, shape, generator=g).float() / 16


def check_exact(got, expected):
    assert got.is_xpu and got.dtype == torch.float32 and got.shape == expected.shape
    assert torch.equal(got.cpu().double(), expected), (got.cpu().double() - expected).abs().max()


@pytest.mark.parametrize(
    "m, k, n, layout_a, layout_b",
    [
        (1, 4096, 301, "rows", "columns"),  # dot products, a column tail
        (8, 4100, 67, "strided", "columns"),  # dot products, a K tail, a's rows copied
        (5, 300, 20, "columns", "columns"),  # dot products, fewer rows than a block
        (2, 65536, 40, "rows", "columns"),  # one long row
        (3, 300, 20, "rows", "strided"),
        (1, 4100, 70, "rows", "rows"),  # panels in place, a packed panel tail
        (8, 1000, 128, "rows", "rows"),
        (33, 4096, 136, "rows", "columns"),  # transposed panels, a panel tail
        (97, 300, 129, "columns", "strided"),  # tails of the row and column tiles and of K
        (200, 520, 300, "rows", "columns"),  # two row tiles, a depth tail below one block
        (130, 513, 300, "columns", "rows"),
        (9, 1, 20, "rows", "columns"),
        (64, 128, 4096, "rows", "columns"),  # narrowed column tiles
    ],
)
def test_float_mm_layouts(m, k, n, layout_a, layout_b):
    a, b = exact_float((m, k), 50), exact_float((k, n), 51)
    xa, xb = laid_out(a, layout_a), laid_out(b, layout_b)
    check_exact(torch.mm(xa, xb), a.double() @ b.double())
    # the product writes its result and nothing else
    assert torch.equal(xa.cpu(), a) and torch.equal(xb.cpu(), b)


@pytest.mark.parametrize(
    "batch, m, k, n, layout_b",
    [
        (4, 1, 128, 33, "columns"),  # scores of one query against keys
        (32, 1, 1000, 128, "rows"),  # weights times values
        (3, 33, 300, 17, "rows"),
        (2, 9, 64, 130, "strided"),
        (3, 8, 96, 40, "broadcast"),
        (3, 40, 96, 40, "broadcast"),
    ],
)
def test_float_bmm(batch, m, k, n, layout_b):
    a, b = exact_float((batch, m, k), 52), exact_float((batch, k, n), 53)
    xb = laid_out(b, layout_b)
    if layout_b == "broadcast":
        b = b[:1].expand(b.shape)
    check_exact(torch.bmm(a.to("xpu"), xb), a.double() @ b.double())


@pytest.mark.parametrize(
    "m, k, n, bias_shape, beta, alpha, layout_b",
    [
        (1, 4096, 300, (300,), 1, 1, "columns"),
        (8, 256, 40, (8, 1), -1, 0.5, "rows"),
        (33, 4096, 136, (1, 136), 0.5, 2, "columns"),
        (33, 256, 40, (33, 40), 2, -1, "strided"),
        (8, 64, 16, (), 1, 1, "columns"),
    ],
)
def test_float_addmm(m, k, n, bias_shape, beta, alpha, layout_b):
    s, a, b = exact_float(bias_shape, 54), exact_float((m, k), 55), exact_float((k, n), 56)
    got = torch.addmm(s.to("xpu"), a.to("xpu"), laid_out(b, layout_b), beta=beta, alpha=alpha)
    check_exact(got, reference_addmm(s.expand(m, n), a, b, beta, alpha))


def negative(t):
    return torch._neg_view(t)


# Each case builds (self, mat1, mat2) on a device, the same on both: views with the
# negative bit, zero strides, storage offsets.
@pytest.mark.parametrize(
    "operands",
    [
        lambda d: (d(40), negative(d(8, 64)), d(64, 40)),
        lambda d: (negative(d(40)), d(40, 64), negative(d(40, 64).t())),
        lambda d: (d(1, 40).expand(8, 40), d(1, 64).expand(8, 64), d(64, 1).expand(64, 40)),
        lambda d: (d(40), d(64, 1).expand(64, 40).t(), d(1, 40).expand(64, 40)),
        lambda d: (d(50, 45)[3:43, 5:], d(50, 70)[2:42, 6:], d(70, 45)[6:, 5:]),
    ],
    ids=["negative mat1", "negative self and mat2", "zero strides", "zero strides transposed", "offsets"],
)
def test_float_addmm_of_views(operands):
    def on(device):
        seeds = itertools.count(57)
        return operands(lambda *shape: exact_float(shape, next(seeds)).to(device))

    got = torch.addmm(*on("xpu"), beta=0.5, alpha=2)
    s, a, b = (t.resolve_neg() for t in on("cpu"))
    check_exact(got, reference_addmm(s.expand(got.shape), a, b, 0.5, 2))


# With alpha == 0 (or K == 0) the product is not formed, and with beta == 0 self is not
# read, as with the CPU's BLAS: NaN and infinity there do not reach the result.
@pytest.mark.parametrize("m, n", [(4, 40), (40, 300)])
@pytest.mark.parametrize(
    "fill_self, fill_mats, beta, alpha, k",
    [(1.5, float("nan"), 2, 0, 64), (float("nan"), 0.5, 0, 2, 64), (float("inf"), float("inf"), 0, 0, 64),
     (1.5, 0.5, 2, 3, 0), (float("nan"), 0.5, 0, 3, 0)],
    ids=["alpha 0", "beta 0", "both 0", "no depth", "no depth beta 0"],
)
def test_float_addmm_reads_only_what_its_factors_need(m, n, fill_self, fill_mats, beta, alpha, k):
    s, a, b = torch.full((m, n), fill_self), torch.full((m, k), fill_mats), torch.full((k, n), fill_mats)
    a[0, :1] = -fill_mats  # infinities of both signs, so that a formed product would be NaN
    got = torch.addmm(s.to("xpu"), a.to("xpu"), laid_out(b, "columns"), beta=beta, alpha=alpha)
    expected = torch.addmm(s, a, b, beta=beta, alpha=alpha)
    assert got.is_xpu and torch.equal(got.cpu(), expected)


@pytest.mark.parametrize(
    "call",
    [
        lambda d: torch.mm(torch.ones(0, 5, **d), torch.ones(5, 3, **d)),
        lambda d: torch.mm(torch.ones(4, 5, **d), torch.ones(5, 0, **d)),
        lambda d: torch.mm(torch.ones(4, 0, **d), torch.ones(0, 3, **d)),
        lambda d: torch.bmm(torch.ones(0, 4, 5, **d), torch.ones(0, 5, 3, **d)),
        lambda d: torch.bmm(torch.ones(2, 4, 0, **d), torch.ones(2, 0, 3, **d)),
        lambda d: torch.addmm(torch.full((3,), 2.0, **d), torch.ones(4, 0, **d), torch.ones(0, 3, **d), beta=0.5),
    ],
    ids=["no rows", "no columns", "no depth", "no batches", "bmm no depth", "addmm no depth"],
)
def test_float_products_of_empty_sizes(call):
    got = call({"dtype": torch.float32, "device": "xpu"})
    expected = call({"dtype": torch.float32, "device": "cpu"})
    assert got.is_xpu and got.shape == expected.shape and torch.equal(got.cpu(), expected)


@pytest.mark.parametrize("m, k, n", [(8, 4096, 64), (64, 11008, 40), (33, 4096, 136)])
def test_float_products_of_unrounded_data(m, k, n):
    # The sums' order differs from any BLAS's, so results may differ in the last bits. A
    # float sum of K float products, in any order, errs by at most gamma = (K + 1) u /
    # (1 - (K + 1) u) of the sum of their magnitudes (u = 2^-24: K additions and one
    # rounding of each product, fused or not): that bound, against float64.
    g = torch.Generator().manual_seed(58)
    a, b = torch.randn(m, k, generator=g), torch.randn(k, n, generator=g)
    got = torch.mm(a.to("xpu"), laid_out(b, "columns")).cpu().double()
    u = 2.0**-24
    bound = (k + 1) * u / (1 - (k + 1) * u) * (a.double().abs() @ b.double().abs())
    assert ((got - a.double() @ b.double()).abs() <= bound).all()


def test_float_products_under_checked_execution():
    a, b = exact_float((33, 300), 59), exact_float((300, 70), 60)
    with sarvenkit.checked():
        got = torch.mm(a.to("xpu"), laid_out(b, "columns"))
        sarvenkit.synchronize()
    check_exact(got, a.double() @ b.double())
