"""Operators that run through the CPU fallback: Half operators the CPU has no Half kernel
for run in float and round once, what the CPU's refusal of a Half call teaches (and what
it must not), dtype arguments, convolutions, and the refusal of operands on the CPU."""

import re
import threading

import pytest
import torch
import torch.nn.functional as F

import sarvenkit

two_devices = pytest.mark.skipif(sarvenkit.device_count() < 2, reason="needs SARVENKIT_DEVICE_COUNT=2")


def inputs(*shapes, low=-1.0, high=1.0):
    """Reproducible float tensors with entries in [low, high) that Half holds exactly."""
    g = torch.Generator().manual_seed(sum(sum(s) for s in shapes))
    return [(torch.rand(s, generator=g) * (high - low) + low).half().float() for s in shapes]


def cumsum(x, dtype=None):
    return torch.cumsum(x, 1, dtype=dtype)


def cumprod(x, dtype=None):
    return torch.cumprod(x, 1, dtype=dtype)


def prod(x, dtype=None):
    return torch.prod(x, 1, dtype=dtype)


def half_dtype(op):
    return lambda x: op(x, dtype=torch.half)


# name: (operator, its float reference, input shapes, range of the entries). Each runs in
# Half on xpu against the reference on the CPU in float, rounded to Half.
HALF_CASES = {
    "silu": (F.silu, F.silu, [(1, 11008)], (-8, 8)),
    "exp": (torch.exp, torch.exp, [(1, 4096)], (-4, 4)),
    "cos": (torch.cos, torch.cos, [(1, 4096)], (-6, 6)),
    "softmax": (lambda x: torch.softmax(x, dim=-1), lambda x: torch.softmax(x, dim=-1), [(4, 33)], (-8, 8)),
    "cumsum": (cumsum, cumsum, [(3, 17)], (-1, 1)),
    "cumsum dtype=half": (half_dtype(cumsum), cumsum, [(3, 17)], (-1, 1)),
    "cumprod": (cumprod, cumprod, [(3, 9)], (0.5, 1.5)),
    "cumprod dtype=half": (half_dtype(cumprod), cumprod, [(3, 9)], (0.5, 1.5)),
    "prod": (prod, prod, [(3, 9)], (0.5, 1.5)),
    "prod dtype=half": (half_dtype(prod), prod, [(3, 9)], (0.5, 1.5)),
    "mm": (torch.mm, torch.mm, [(5, 64), (64, 7)], (-1, 1)),
    "addmm": (torch.addmm, torch.addmm, [(7,), (5, 64), (64, 7)], (-1, 1)),
    "bmm": (torch.bmm, torch.bmm, [(2, 5, 64), (2, 64, 7)], (-1, 1)),
}


@pytest.mark.parametrize("case", list(HALF_CASES))
def test_half_operators_match_the_cpu_in_float_rounded_to_half(case):
    op, reference, shapes, (low, high) = HALF_CASES[case]
    args = inputs(*shapes, low=low, high=high)
    expected = reference(*args).half()
    for _ in range(2):  # the first call learns whether the CPU refuses Half, the second uses it
        got = op(*[a.half().to("xpu") for a in args])
        assert got.is_xpu and got.dtype == torch.half
        torch.testing.assert_close(got.cpu(), expected, rtol=2e-3, atol=1e-3)


def test_a_float_input_with_a_half_dtype_argument_rounds_the_float_result():
    (x,) = inputs((3, 17))
    got = torch.cumsum(x.to("xpu"), 1, dtype=torch.half)
    assert got.dtype == torch.half
    torch.testing.assert_close(got.cpu(), torch.cumsum(x, 1).half(), rtol=2e-3, atol=1e-3)


def awkward_floats():
    """Floats whose rounding to Half is easy to get wrong: ties to even, the largest
    finite Half and what overflows it, subnormals and their ties, signed zeros,
    infinities and NaN; 27 of them, so both whole vectors and a tail are converted."""
    tie = 1 + 2.0 ** -11
    values = [tie, -tie, 1 + 3 * 2.0 ** -11, 65504.0, 65519.0, 65520.0, -7e4, 2.0 ** -24, 1.5 * 2.0 ** -24,
              2.5 * 2.0 ** -24, 2.0 ** -26, 6.1e-5, -0.0, 0.0, float("inf"), float("-inf"), float("nan"),
              1 / 3, -2 / 3, 1e-8, 3.14159265, 2049.0, 2051.0, -4097.0, 0.1, 1e4 + 0.5, 33.3]
    return torch.tensor(values, dtype=torch.float32)


def test_widening_and_rounding_convert_exactly_as_pytorch_does():
    x = awkward_floats()

    def running_sum(t, dtype=None):  # along a dimension of one element: t itself, but +0 for -0
        return torch.cumsum(t.unsqueeze(1), 1, dtype=dtype).squeeze(1)

    # The widening of Half inputs, and the rounding of float results.
    cases = [(running_sum(x.half().to("xpu")), running_sum(x.half().float()).half()),
             (running_sum(x.to("xpu"), dtype=torch.half), running_sum(x).half())]
    for got, expected in cases:
        got = got.cpu()
        assert got.dtype == torch.half
        torch.testing.assert_close(got, expected, rtol=0, atol=0, equal_nan=True)
        assert torch.equal(torch.signbit(got), torch.signbit(expected))


@pytest.mark.parametrize("op", [torch.exp, torch.sigmoid, lambda t: t.clamp(-1, 1)], ids=["exp", "sigmoid", "clamp"])
def test_widened_results_round_nans_as_pytorch_does(op):
    # NaNs with payloads and signs, quiet and signalling, that a float operator passes on:
    # rounded to Half, each is the quiet NaN of its sign, bit for bit.
    bits = torch.tensor([0x7E01, 0x7D01, 0xFE03, 0xFD77, 0x3C00] * 4, dtype=torch.int32).to(torch.int16)
    x = bits.view(torch.half)
    got = op(x.to("xpu")).cpu()
    expected = op(x.float()).half()
    assert torch.equal(got.view(torch.int16), expected.view(torch.int16))


@pytest.mark.parametrize("replacement", [False, True])
def test_multinomial_samples_half_probabilities(replacement):
    probs = torch.rand(4, 8).half().to("xpu")
    probs[:, 3] = 0
    samples = torch.multinomial(probs, 5, replacement=replacement)
    assert samples.is_xpu and samples.dtype == torch.int64 and samples.shape == (4, 5)
    got = samples.cpu()
    assert ((got >= 0) & (got < 8) & (got != 3)).all()
    if not replacement:
        assert all(len(set(row.tolist())) == 5 for row in got)


def test_in_place_and_out_half_operators_write_their_xpu_tensors():
    (x,) = inputs((3, 5), low=-2, high=2)
    y = x.half().to("xpu")
    y.exp_()
    torch.testing.assert_close(y.cpu(), x.exp().half(), rtol=2e-3, atol=1e-3)
    out = torch.empty(0, dtype=torch.half, device="xpu")
    torch.cos(x.half().to("xpu"), out=out)
    assert out.shape == x.shape
    torch.testing.assert_close(out.cpu(), x.cos().half(), rtol=2e-3, atol=1e-3)


def test_errors_of_half_calls_stay_the_cpus():
    with pytest.raises(RuntimeError, match="Sizes of tensors must match"):
        torch.cat([torch.ones(2, 3, dtype=torch.half, device="xpu"), torch.ones(2, 4, dtype=torch.half, device="xpu")])
    # Half beside float is the caller's type error, not a Half kernel to stand in for.
    with pytest.raises(RuntimeError, match="dtypes match"):
        torch.zeros(4, dtype=torch.half, device="xpu").index_put_((torch.tensor([1], device="xpu"),),
                                                                  torch.ones(1, device="xpu"))


def test_a_half_call_past_what_half_holds_is_refused_as_on_the_cpu():
    # Float holds the permutation; rounded back to Half it would repeat values.
    with pytest.raises(RuntimeError, match="cannot be greater than 2049 for Half"):
        torch.randperm(3000, dtype=torch.half, device="xpu")
    p = torch.randperm(2049, dtype=torch.half, device="xpu").cpu().float()
    assert torch.equal(p.sort().values, torch.arange(2049.0))


def test_threads_learning_one_operator_at_once_agree():
    (x,) = inputs((8, 257), low=-0.9, high=0.9)
    expected = torch.special.erfinv(x).half()
    xpu = x.half().to("xpu")
    results, errors = [], []
    start = threading.Barrier(4)

    def work():
        try:
            start.wait()
            for _ in range(10):
                results.append(torch.special.erfinv(xpu).cpu())
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors and len(results) == 40
    for r in results:
        torch.testing.assert_close(r, expected, rtol=2e-3, atol=1e-3)


CONVOLUTIONS = {
    "conv1d": (F.conv1d, (2, 3, 17), (4, 3, 5), dict(padding=2, stride=2)),
    "conv2d": (F.conv2d, (2, 3, 9, 9), (4, 3, 3, 3), dict(padding=1, dilation=2)),
    "conv2d groups": (F.conv2d, (1, 4, 6, 6), (6, 2, 3, 3), dict(groups=2)),
    "conv_transpose2d": (F.conv_transpose2d, (1, 3, 5, 5), (3, 2, 3, 3), dict(stride=2, output_padding=1)),
}


@pytest.mark.parametrize("dtype", [torch.float32, torch.half])
@pytest.mark.parametrize("case", list(CONVOLUTIONS))
def test_convolutions_and_their_gradients_match_the_cpu(case, dtype):
    conv, x_shape, w_shape, kwargs = CONVOLUTIONS[case]
    x, w = inputs(x_shape, w_shape)
    bias = inputs((w_shape[1] * kwargs.get("groups", 1) if conv is F.conv_transpose2d else w_shape[0],))[0]
    ref = [t.double().requires_grad_() for t in (x, w, bias)]
    dev = [t.to(dtype).to("xpu").requires_grad_() for t in (x, w, bias)]
    expected = conv(*ref, **kwargs)
    got = conv(*dev, **kwargs)
    assert got.is_xpu and got.dtype == dtype
    tol = dict(rtol=1e-2, atol=1e-2) if dtype == torch.half else dict(rtol=1e-5, atol=1e-5)
    torch.testing.assert_close(got.detach().cpu().double(), expected.detach(), **tol)
    grad = inputs(tuple(expected.shape))[0]
    expected.backward(grad.double())
    got.backward(grad.to(dtype).to("xpu"))
    for d, r in zip(dev, ref):
        assert d.grad.is_xpu and d.grad.dtype == dtype
        torch.testing.assert_close(d.grad.cpu().double(), r.grad, **tol)


EIGVALS_CASES = {
    "float": ((5, 5), torch.float32),
    "double batch": ((2, 4, 4), torch.float64),
    "complex": ((3, 3), torch.complex64),
    "empty": ((0, 0), torch.float32),
}


@pytest.mark.parametrize("case", list(EIGVALS_CASES))
def test_eigenvalues_match_the_cpu_with_out_and_gradient(case):
    shape, dtype = EIGVALS_CASES[case]
    x = torch.randn(shape, dtype=dtype, generator=torch.Generator().manual_seed(len(shape)))
    expected = torch.linalg.eigvals(x)
    got = torch.linalg.eigvals(x.to("xpu"))
    assert got.is_xpu and got.dtype == expected.dtype
    torch.testing.assert_close(got.cpu(), expected)
    out = torch.empty(0, dtype=expected.dtype, device="xpu")
    torch.linalg.eigvals(x.to("xpu"), out=out)
    torch.testing.assert_close(out.cpu(), expected)
    if dtype == torch.float64:
        ref, dev = x.clone().requires_grad_(), x.to("xpu").requires_grad_()
        torch.linalg.eigvals(ref).abs().sum().backward()
        torch.linalg.eigvals(dev).abs().sum().backward()
        torch.testing.assert_close(dev.grad.cpu(), ref.grad)


@pytest.mark.parametrize(
    "op",
    [lambda x, c: torch.cat([x, c]), lambda x, c: torch.where(x > 0, x, c), lambda x, c: x + c,
     lambda x, c: torch.index_select(x, 0, c.long()), lambda x, c: x.index_add_(0, c.long()[:1], torch.ones(1, device="xpu"))],
    ids=["cat", "where", "add", "index_select", "index_add_"],
)
def test_cpu_operands_beside_xpu_ones_are_refused(op):
    x = torch.ones(3, device="xpu")
    with pytest.raises(RuntimeError, match="Expected all tensors to be on the same device, but found at least two "
                                           "devices, xpu:0 and cpu!"):
        op(x, torch.zeros(3))
    torch.testing.assert_close(x.cpu(), torch.ones(3))


def test_zero_dimensional_cpu_tensors_and_cpu_indices_are_accepted():
    x = torch.arange(6.0).to("xpu")
    assert (x + torch.tensor(2.0)).cpu().tolist() == [2.0, 3.0, 4.0, 5.0, 6.0, 7.0]
    assert torch.where(x > 2, x, torch.tensor(-1.0)).cpu().tolist() == [-1.0, -1.0, -1.0, 3.0, 4.0, 5.0]
    assert x[torch.tensor([4, 1])].cpu().tolist() == [4.0, 1.0]
    assert x[torch.tensor([True, False] * 3)].cpu().tolist() == [0.0, 2.0, 4.0]
    x[torch.tensor([0, 5])] = torch.tensor([-7.0, -8.0], device="xpu")
    assert x.cpu().tolist() == [-7.0, 1.0, 2.0, 3.0, 4.0, -8.0]


def on_the_cpu(op, *args):
    """on_the_cpu() is op(*args) on the CPU and the tolerance to compare with: exactly
    where the CPU runs it, else in float with float results rounded to Half, which is
    what the device computes for an operator the CPU has no Half kernel for."""
    try:
        return op(*args), dict(rtol=0, atol=0)
    except RuntimeError:
        pass
    widened = [a.float() if a.dtype == torch.half else a for a in args]
    result = op(*widened)
    return (result.half() if result.dtype == torch.float else result), dict(rtol=0, atol=0)


def overlapping_add():
    """An out= that overlaps its input: the CPU refuses it whatever the element type."""
    z = torch.arange(6.0).half()
    with pytest.raises(RuntimeError) as cpu:
        torch.add(z[:-1], 1, out=z[1:])
    return str(cpu.value).splitlines()[0]


def test_a_call_refused_for_overlap_stays_refused_and_writes_nothing():
    message = overlapping_add()
    z = torch.arange(6.0).half().to("xpu")
    for _ in range(2):
        with pytest.raises(RuntimeError, match=re.escape(message)):
            torch.add(z[:-1], 1, out=z[1:])
        assert z.cpu().tolist() == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]


# Half arithmetic with Python scalars: where the CPU has a Half kernel, the device gives
# its results exactly (with the scalar rounded as that kernel rounds it), else the float
# results rounded.
SCALAR_CASES = {
    "add a scalar": lambda x, y: torch.add(x, 0.1),
    "add with alpha": lambda x, y: torch.add(x, y, alpha=0.3),
    "add_ with alpha": lambda x, y: x.clone().add_(y, alpha=1 / 3),
    "sub with alpha": lambda x, y: torch.sub(x, y, alpha=0.7),
    "rsub": lambda x, y: torch.rsub(x, 0.3),
    "mul by a scalar": lambda x, y: x * 0.3,
    "div by a scalar": lambda x, y: x / 0.3,
    "remainder": lambda x, y: torch.remainder(x, 0.3),
    "pow": lambda x, y: torch.pow(x.abs(), 2.5),
    "clamp": lambda x, y: torch.clamp(x, -0.3, 0.7),
    "lerp": lambda x, y: torch.lerp(x, y, 0.3),
    "addcmul": lambda x, y: torch.addcmul(x, x, y, value=0.3),
    "addcdiv": lambda x, y: torch.addcdiv(x, y, x.abs(), value=0.3),
    "leaky_relu": lambda x, y: F.leaky_relu(x, 0.3),
    "hardtanh": lambda x, y: F.hardtanh(x, -0.3, 0.7),
    "threshold": lambda x, y: F.threshold(x, 0.1, 0.3),
    "elu": lambda x, y: F.elu(x, 0.3),
    "softplus": lambda x, y: F.softplus(x, 0.3),
    "hardshrink": lambda x, y: F.hardshrink(x, 0.3),
}


@pytest.mark.parametrize("case", list(SCALAR_CASES))
def test_half_arithmetic_with_scalars_matches_the_cpu_after_a_refused_call(case):
    z = torch.arange(6.0).half().to("xpu")
    with pytest.raises(RuntimeError, match=re.escape(overlapping_add())):  # what it refuses teaches nothing
        torch.add(z[:-1], 1, out=z[1:])
    x, y = [t.half() for t in inputs((5, 33), (5, 33), low=-2, high=2)]
    expected, tolerance = on_the_cpu(SCALAR_CASES[case], x, y)
    for _ in range(2):
        got = SCALAR_CASES[case](x.to("xpu"), y.to("xpu"))
        assert got.is_xpu and got.dtype == expected.dtype
        torch.testing.assert_close(got.cpu(), expected, **tolerance)


# name: (a Half call the CPU refuses, the same operator asked for float results).
FLOAT_REQUESTS = {
    "prod": (lambda x: torch.prod(x), lambda x: torch.prod(x, dtype=torch.float32)),
    "prod over a dimension": (lambda x: torch.prod(x, 1), lambda x: torch.prod(x, 1, dtype=torch.float32)),
    "cumsum": (lambda x: torch.cumsum(x, 1), lambda x: torch.cumsum(x, 1, dtype=torch.float32)),
    "cumprod": (lambda x: torch.cumprod(x, 1), lambda x: torch.cumprod(x, 1, dtype=torch.float32)),
    "softmax": (lambda x: torch.softmax(x, 1), lambda x: torch.softmax(x, 1, dtype=torch.float32)),
    "log_softmax": (lambda x: torch.log_softmax(x, 1), lambda x: torch.log_softmax(x, 1, dtype=torch.float32)),
}


@pytest.mark.parametrize("case", list(FLOAT_REQUESTS))
def test_what_a_half_refusal_teaches_leaves_calls_that_ask_for_float(case):
    refused, asks_for_float = FLOAT_REQUESTS[case]
    x = inputs((3, 9), low=0.5, high=1.5)[0].half()
    with pytest.raises(RuntimeError):
        refused(x)
    refused(x.to("xpu"))
    expected = asks_for_float(x)
    got = asks_for_float(x.to("xpu"))
    assert got.is_xpu and got.dtype == torch.float32
    torch.testing.assert_close(got.cpu(), expected, rtol=0, atol=0)


# Operators whose dtype argument casts their input before they compute: a float input
# with dtype=torch.half is rounded to Half first. name: (the call, the operator without
# the dtype).
HALF_DTYPE_CASES = {
    "cumsum": (lambda x: torch.cumsum(x, 1, dtype=torch.half), lambda x: torch.cumsum(x, 1)),
    "cumprod": (lambda x: torch.cumprod(x, 1, dtype=torch.half), lambda x: torch.cumprod(x, 1)),
    "prod": (lambda x: torch.prod(x, dtype=torch.half), lambda x: torch.prod(x)),
    "prod over a dimension": (lambda x: torch.prod(x, 1, dtype=torch.half), lambda x: torch.prod(x, 1)),
    "sum": (lambda x: torch.sum(x, 1, dtype=torch.half), lambda x: torch.sum(x, 1)),
    "mean": (lambda x: torch.mean(x, 1, dtype=torch.half), lambda x: torch.mean(x, 1)),
    "nansum": (lambda x: torch.nansum(x, 1, dtype=torch.half), lambda x: torch.nansum(x, 1)),
    "softmax": (lambda x: torch.softmax(x, 1, dtype=torch.half), lambda x: torch.softmax(x, 1)),
    "log_softmax": (lambda x: torch.log_softmax(x, 1, dtype=torch.half), lambda x: torch.log_softmax(x, 1)),
}


@pytest.mark.parametrize("case", list(HALF_DTYPE_CASES))
def test_a_half_dtype_argument_rounds_a_float_input_first(case):
    op, plain = HALF_DTYPE_CASES[case]
    x = torch.rand(3, 40, generator=torch.Generator().manual_seed(7)) + 0.5  # most of these are not Half values
    try:
        expected = op(x)
    except RuntimeError:  # no Half kernel on the CPU: in float, on the input rounded to Half
        expected = plain(x.half().float()).half()
    got = op(x.to("xpu"))
    assert got.is_xpu and got.dtype == torch.half
    torch.testing.assert_close(got.cpu(), expected, rtol=0, atol=0)
