"""What operators that run through the CPU fallback write besides their result: arguments
the schema marks as written (in-place and out= variants, on views, strided tensors and
tensors with a storage offset) and arguments it does not mark (batch norm's running
statistics), in float and in Half, where a Half operator the CPU has no Half kernel for
runs on float copies of its arguments."""

import pytest
import torch
import torch.nn.functional as F

import sarvenkit  # noqa: F401 - registers the device


def values(*shape, seed=0, low=-1.0, high=1.0):
    """Reproducible float values that Half holds exactly."""
    g = torch.Generator().manual_seed(seed)
    return (torch.rand(shape, generator=g) * (high - low) + low).half().float()


def batch_norm(d, t):
    x, rm, rv = values(4, 3, 5).to(t).to(d), values(3, seed=1).to(t).to(d), values(3, seed=2, low=0.5).to(t).to(d)
    y = F.batch_norm(x, rm, rv, values(3, seed=3).to(t).to(d), values(3, seed=4).to(t).to(d), training=True,
                     momentum=0.3)
    return y, rm, rv


def batch_norm_eval(d, t):
    x, rm, rv = values(4, 3, 5).to(t).to(d), values(3, seed=1).to(t).to(d), values(3, seed=2, low=0.5).to(t).to(d)
    return F.batch_norm(x, rm, rv, training=False), rm, rv


def instance_norm(d, t):
    x, rm, rv = values(2, 3, 6).to(t).to(d), values(3, seed=1).to(t).to(d), values(3, seed=2, low=0.5).to(t).to(d)
    return F.instance_norm(x, rm, rv, use_input_stats=True, momentum=0.2), rm, rv


def batch_norm_module(d, t):
    m = torch.nn.BatchNorm1d(3, momentum=0.25).to(t).to(d)
    with torch.no_grad():
        m.weight.copy_(values(3, seed=5).to(t))
        m.bias.copy_(values(3, seed=6).to(t))
    outputs = [m(values(4, 3, seed=7).to(t).to(d)), m(values(6, 3, 2, seed=8).to(t).to(d))]
    return (*outputs, m.running_mean, m.running_var, m.num_batches_tracked)


def base(d, t):
    """A [6, 8] tensor that the cases below write through views of."""
    return values(6, 8, seed=9).to(t).to(d)


def write_through(view, op):
    """write_through() applies `op` to a view of a fresh base() and returns the base."""
    def case(d, t):
        b = base(d, t)
        op(view(b), d, t)
        return (b,)
    return case


def cumsum_out_resized(d, t):
    y = torch.empty(0, dtype=t, device=d)
    torch.cumsum(values(3, 4).to(t).to(d), 0, out=y)
    return (y,)


# name: case(device, dtype) -> the tensors to compare, among them what the call wrote.
CASES = {
    "batch_norm training updates the running statistics": batch_norm,
    "batch_norm evaluation leaves them": batch_norm_eval,
    "instance_norm updates the running statistics": instance_norm,
    "BatchNorm1d module": batch_norm_module,
    "add_ with alpha": write_through(lambda b: b, lambda v, d, t: v.add_(base(d, t).flip(0), alpha=0.5)),
    "add_ on a transposed slice with an offset": write_through(lambda b: b[2:, 1:].t(), lambda v, d, t: v.add_(
        0.25, alpha=3)),
    "mul_ on a strided slice": write_through(lambda b: b[1::2, ::3], lambda v, d, t: v.mul_(v)),
    "mul with out=": write_through(lambda b: b[1], lambda v, d, t: torch.mul(base(d, t)[2], 3.0, out=v)),
    "cumsum with out=": write_through(lambda b: b[2:5], lambda v, d, t: torch.cumsum(base(d, t)[:3], 0, out=v)),
    "cumsum with out= that grows": cumsum_out_resized,
    "cumsum with out= beside its input": write_through(lambda b: b, lambda v, d, t: torch.cumsum(v[:3], 0, out=v[3:])),
    "exp of an expanded row with out= beside it": write_through(lambda b: b, lambda v, d, t: torch.exp(
        v[0:1].expand(4, 8), out=v[2:])),
    "exp of a negative view with out= beside it": write_through(lambda b: b, lambda v, d, t: torch.exp(
        torch._neg_view(v[0]), out=v[1])),
    "cumsum_ on a transposed view": write_through(lambda b: b.t(), lambda v, d, t: v.cumsum_(1)),
    "exp_ on a strided slice with an offset": write_through(lambda b: b[1:, ::2], lambda v, d, t: v.exp_()),
    "exp with out= its own input": write_through(lambda b: b[3], lambda v, d, t: torch.exp(v, out=v)),
    "sigmoid with out= a column": write_through(lambda b: b[:, 5], lambda v, d, t: torch.sigmoid(base(d, t)[0, :6],
                                                                                              out=v)),
    "clamp_ on a transposed view": write_through(lambda b: b.t(), lambda v, d, t: v.clamp_(-0.5, 0.25)),
    "addcmul_ on an offset view": write_through(lambda b: b[2:], lambda v, d, t: v.addcmul_(v, v, value=0.5)),
    "lerp_ on a row": write_through(lambda b: b[4], lambda v, d, t: v.lerp_(base(d, t)[0], 0.3)),
    "index_add_ into rows": write_through(lambda b: b, lambda v, d, t: v.index_add_(
        0, torch.tensor([5, 0, 5], device=d), values(3, 8, seed=10).to(t).to(d), alpha=2.0)),
    "leaky_relu_ in place": write_through(lambda b: b[::2], lambda v, d, t: F.leaky_relu_(v, 0.2)),
}


def reference(case, dtype):
    """The case on the CPU and the tolerance to compare with: exactly in its own dtype
    where the CPU runs it, else in float with the floating results rounded to Half (a
    composite operator may round what it keeps between its steps, as running statistics)."""
    try:
        return CASES[case]("cpu", dtype), dict(rtol=0, atol=0)
    except RuntimeError:
        if dtype != torch.half:
            raise
    rounded = tuple(r.half() if r.dtype == torch.float else r for r in CASES[case]("cpu", torch.float))
    return rounded, dict(rtol=2e-3, atol=1e-3)


@pytest.mark.parametrize("dtype", [torch.float32, torch.half])
@pytest.mark.parametrize("case", list(CASES))
def test_what_an_operator_writes_reaches_the_device(case, dtype):
    expected, tolerance = reference(case, dtype)
    got = CASES[case]("xpu", dtype)
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert g.is_xpu and g.dtype == e.dtype
        torch.testing.assert_close(g.cpu(), e, **tolerance)
